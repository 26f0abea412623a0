# reclaimbench: the benchmark program. The reference-counting library, the
# trackers and the maps are header-only and compiled into it.
add_executable(reclaimbench
  ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CustomTests.cpp)
target_link_libraries(reclaimbench PRIVATE reclaim_headers)

if(ORBEL_BUILD_TESTS)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests ${CMAKE_CURRENT_BINARY_DIR}/tests)
endif()
