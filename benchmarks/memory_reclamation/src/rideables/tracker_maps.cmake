# The tracker-based maps (SortedUnorderedMap with its hash-map and list
# factories, NatarajanTree, HarrisList) are header-only; this file adds their tests and the
# map test support that the tests of every map family use.
if(ORBEL_BUILD_TESTS)
  # MapTestSupport.hpp: configuration, value canaries, sequential semantics
  # and the concurrent per-key accounting stress.
  add_library(map_test_support INTERFACE)
  target_include_directories(map_test_support INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(map_test_support INTERFACE rideables orbel_test_support)

  orbel_add_gtest(NAME map_test_support_test SEQUENTIAL
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/MapTestSupportTest.cpp
    LIBS map_test_support
    LABELS unit
    TIMEOUT 120)

  # The maps are never destroyed and "NIL" never frees a retired node: no
  # leak checks (the large quarantine stays). NUM_THREADS: the orbel queue of
  # "RCUShared" sizes its thread table from it, and these tests run up to 33
  # threads at once.
  set(TMAPS_ENV NUM_THREADS=64)

  orbel_add_gtest(NAME tmaps_hash_map_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/SortedUnorderedMapTest.cpp
    LIBS map_test_support
    LABELS unit
    ENV ${TMAPS_ENV}
    NO_LEAK_CHECK
    TIMEOUT 300)

  orbel_add_gtest(NAME tmaps_tree_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/NatarajanTreeTest.cpp
    LIBS map_test_support
    LABELS unit
    ENV ${TMAPS_ENV}
    NO_LEAK_CHECK
    TIMEOUT 300)

  orbel_add_gtest(NAME tmaps_hash_map_stress
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/SortedUnorderedMapStressTest.cpp
    LIBS map_test_support
    LABELS stress
    ENV ${TMAPS_ENV}
    NO_LEAK_CHECK
    TIMEOUT 300)

  # Harris's list, under the schemes that let a reader walk marked chains.
  orbel_add_gtest(NAME tmaps_harris_list_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/HarrisListTest.cpp
    LIBS map_test_support
    LABELS unit
    ENV ${TMAPS_ENV}
    NO_LEAK_CHECK
    TIMEOUT 300)

  orbel_add_gtest(NAME tmaps_harris_list_stress
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/HarrisListStressTest.cpp
    LIBS map_test_support
    LABELS stress
    ENV ${TMAPS_ENV}
    NO_LEAK_CHECK
    TIMEOUT 300)

  orbel_add_gtest(NAME tmaps_tree_stress
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/NatarajanTreeStressTest.cpp
    LIBS map_test_support
    LABELS stress
    ENV ${TMAPS_ENV}
    NO_LEAK_CHECK
    TIMEOUT 300)

  # The Ellen-Fatourou-Ruppert-van Breugel tree on the trackers.
  orbel_add_gtest(NAME tmaps_ellen_tree_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/EllenTreeTest.cpp
    LIBS map_test_support
    LABELS unit
    ENV ${TMAPS_ENV}
    NO_LEAK_CHECK
    TIMEOUT 300)

  orbel_add_gtest(NAME tmaps_ellen_tree_stress
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/EllenTreeStressTest.cpp
    LIBS map_test_support
    LABELS stress
    ENV ${TMAPS_ENV}
    NO_LEAK_CHECK
    TIMEOUT 300)
endif()

# Stalled lookups: a reader held still mid-search keeps its node, and the
# memory each scheme holds back meanwhile.
if(ORBEL_BUILD_TESTS)
  orbel_add_gtest(NAME tmaps_stall_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/TrackerMapsStallTest.cpp
    LIBS map_test_support
    LABELS unit
    ENV ${TMAPS_ENV}
    NO_LEAK_CHECK
    TIMEOUT 300)
endif()

# The skip list: unit tests with staged interleavings, and the stress with
# per-key accounting, canaries and the per-key check of short histories.
if(ORBEL_BUILD_TESTS)
  orbel_add_gtest(NAME tmaps_skip_list_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/SkipListTest.cpp
    LIBS map_test_support
    LABELS unit
    ENV ${TMAPS_ENV}
    NO_LEAK_CHECK
    TIMEOUT 300)

  orbel_add_gtest(NAME tmaps_skip_list_stress
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/SkipListStressTest.cpp
    LIBS map_test_support
    LABELS stress
    ENV ${TMAPS_ENV}
    NO_LEAK_CHECK
    TIMEOUT 300)
endif()
