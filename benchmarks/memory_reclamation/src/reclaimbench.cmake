# reclaimbench: the benchmark program. The reference-counting library, the
# trackers and the maps are header-only and compiled into it.

# The workloads and the run, shared with the peer program.
add_library(reclaim_driver STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CustomTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BenchmarkMain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BuildInfo.cpp)
target_link_libraries(reclaim_driver PUBLIC rideables reclaim_zipf)

# What the programs report about their build (-v): the compiler, the build
# type and the flags every source gets, the project's options included.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _build_type)
get_property(_project_options DIRECTORY PROPERTY COMPILE_OPTIONS)
string(JOIN " " _build_flags ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_build_type}} ${_project_options})
string(STRIP "${_build_flags}" _build_flags)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/BuildInfo.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  "ORBEL_BUILD_COMPILER=\"${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}\""
  "ORBEL_BUILD_TYPE=\"${CMAKE_BUILD_TYPE}\""
  "ORBEL_BUILD_FLAGS=\"${_build_flags}\"")

# The program's maps and their registration, one source per family of maps
# (the costliest sources of the tree, so that they compile side by side);
# the tests that run the registered maps link it too.
add_library(reclaim_maps STATIC
  ${CMAKE_CURRENT_LIST_DIR}/MapRegistry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry/HashMapsAndLists.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry/NatarajanTrees.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry/OrderedMaps.cpp)
target_include_directories(reclaim_maps PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(reclaim_maps PUBLIC reclaim_driver)

add_executable(reclaimbench ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(reclaimbench PRIVATE reclaim_maps)


if(ORBEL_BUILD_TESTS)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests ${CMAKE_CURRENT_BINARY_DIR}/tests)
endif()
