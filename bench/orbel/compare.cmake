# orbel's pointers against std::atomic<std::shared_ptr> and
# boost::atomic_shared_ptr (header-only, from libboost-dev). A benchmark to run
# by hand; no test runs it.
find_package(Boost 1.74 REQUIRED)
add_executable(orbel_compare_bench ${CMAKE_CURRENT_SOURCE_DIR}/compare_bench.cpp)
target_link_libraries(orbel_compare_bench PRIVATE orbel::orbel Boost::headers benchmark::benchmark Threads::Threads)
