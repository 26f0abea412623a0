# The contenders of the comparison benchmark (bench/orbel/compare_contenders.hpp):
# orbel's pointers, std::atomic<std::shared_ptr> and boost::atomic_shared_ptr
# behind one interface, as shared locations and as Treiber stacks.

find_package(Boost 1.74 REQUIRED)

# NUM_THREADS=4: a capacity of 5, four workers and the main thread; it fixes the
# announcement-slot manager's pass period (30 retirements) the peak bound
# relies on.
orbel_add_gtest(NAME orbel_compare_contenders_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/compare_contenders_test.cpp
  LIBS orbel::orbel Boost::headers
  LABELS unit
  ENV NUM_THREADS=4
  TIMEOUT 120)
if(TARGET orbel_compare_contenders_test)  # a unit test: not in every build (OrbelTesting.cmake)
  target_include_directories(orbel_compare_contenders_test PRIVATE ${PROJECT_SOURCE_DIR}/bench/orbel)
endif()
