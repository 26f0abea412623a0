# The reference-counted maps (SortedUnorderedMapRC, SortedUnorderedMapRCSS with
# their hash-map and list factories; NatarajanTreeRC, NatarajanTreeRCSS) are
# header-only; this file adds their tests.
#
# Every map leaves its nodes (or, for the trees, its seek records and counters)
# allocated when it is destroyed, as the benchmark's maps do by design, so the
# AddressSanitizer runs switch leak detection off; the tests check instead that
# the allocation count of each node type falls back as the managers eject.
if(ORBEL_BUILD_TESTS)
  # orbel_add_gtest hands the environment to gtest_discover_tests, whose
  # generated script passes only the first variable of a list-valued property.
  # Register the test the same way, then set the whole environment again from
  # a script that CTest runs after discovery.
  function(rc_maps_gtest)
    cmake_parse_arguments(P "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    orbel_add_gtest(${ARGN})
    set(_env ${ORBEL_SANITIZER_ENV} ${P_ENV})
    foreach(_e IN LISTS P_ENV)
      if(_e MATCHES "^ASAN_OPTIONS=")
        list(FILTER _env EXCLUDE REGEX "^ASAN_OPTIONS=")
        list(APPEND _env ${_e})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES _env)
    set(_script ${CMAKE_CURRENT_BINARY_DIR}/${P_NAME}_environment.cmake)
    file(WRITE ${_script}
      "if(DEFINED ${P_NAME}_TESTS)\n"
      "  set_tests_properties(\${${P_NAME}_TESTS} PROPERTIES ENVIRONMENT [==[${_env}]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
  endfunction()

  set(RC_MAPS_ASAN_OPTIONS
    "ASAN_OPTIONS=quarantine_size_mb=1024:abort_on_error=0:detect_stack_use_after_return=0:strict_string_checks=1:detect_leaks=0")

  # Sequential semantics, deterministic interleavings and allocation counts.
  # NUM_THREADS=2 (a library capacity of 3: the main thread and two removers)
  # keeps the managers' thresholds small, so the allocation bounds are tight.
  rc_maps_gtest(NAME rc_maps_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/rc_maps_test.cpp
    LIBS map_test_support
    LABELS unit
    ENV NUM_THREADS=2 ${RC_MAPS_ASAN_OPTIONS}
    TIMEOUT 300)

  # Concurrent stress with per-key accounting, more threads than cores.
  # NUM_THREADS=32: room for the oversubscribed workers, the extra thread and
  # the main thread.
  rc_maps_gtest(NAME rc_maps_stress_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/rc_maps_stress_test.cpp
    LIBS map_test_support
    LABELS stress
    ENV NUM_THREADS=32 ${RC_MAPS_ASAN_OPTIONS}
    TIMEOUT 600)
endif()
