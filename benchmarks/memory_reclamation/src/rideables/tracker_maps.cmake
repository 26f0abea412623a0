# The tracker-based maps (SortedUnorderedMap with its hash-map and list
# factories, NatarajanTree) are header-only; this file adds their tests and the
# map test support that the tests of every map family use.
if(ORBEL_BUILD_TESTS)
  # map_test_support.hpp: configuration, value canaries, sequential semantics
  # and the concurrent per-key accounting stress.
  add_library(map_test_support INTERFACE)
  target_include_directories(map_test_support INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(map_test_support INTERFACE reclaim_headers orbel_test_support)

  orbel_add_gtest(NAME map_test_support_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/map_test_support_test.cpp
    LIBS map_test_support
    LABELS unit
    TIMEOUT 120)

  # Every test executable below carries its process settings in
  # tests/tracker_maps_process_setup.cpp: no leak checks (the maps are never
  # destroyed and "NIL" never frees) and a default NUM_THREADS for the orbel
  # queue of "RCUShared"; the project's sanitizer options stay as they are.
  set(TMAPS_SETUP ${CMAKE_CURRENT_SOURCE_DIR}/tests/tracker_maps_process_setup.cpp)

  orbel_add_gtest(NAME tmaps_hash_map_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/SortedUnorderedMapTest.cpp ${TMAPS_SETUP}
    LIBS map_test_support
    LABELS unit
    TIMEOUT 300)

  orbel_add_gtest(NAME tmaps_tree_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/NatarajanTreeTest.cpp ${TMAPS_SETUP}
    LIBS map_test_support
    LABELS unit
    TIMEOUT 300)

  orbel_add_gtest(NAME tmaps_hash_map_stress
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/SortedUnorderedMapStressTest.cpp ${TMAPS_SETUP}
    LIBS map_test_support
    LABELS stress
    TIMEOUT 300)

  orbel_add_gtest(NAME tmaps_tree_stress
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/NatarajanTreeStressTest.cpp ${TMAPS_SETUP}
    LIBS map_test_support
    LABELS stress
    TIMEOUT 300)
endif()
