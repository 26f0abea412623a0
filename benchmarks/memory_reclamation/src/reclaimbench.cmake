# reclaimbench: the benchmark program. The reference-counting library, the
# trackers and the maps are header-only and compiled into it.

# The workloads and the run, shared with the peer program.
add_library(reclaim_driver STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CustomTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BenchmarkMain.cpp)
target_link_libraries(reclaim_driver PUBLIC reclaim_headers)

add_executable(reclaimbench ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(reclaimbench PRIVATE reclaim_driver)

# Microbenchmarks, in the builds without sanitizers that have Google Benchmark.
if(ORBEL_BUILD_BENCH AND ORBEL_SANITIZE STREQUAL "" AND TARGET benchmark::benchmark)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/bench ${CMAKE_CURRENT_BINARY_DIR}/bench)
endif()

if(ORBEL_BUILD_TESTS)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests ${CMAKE_CURRENT_BINARY_DIR}/tests)
endif()
