# Microbenchmarks of the epoch, interval and Hyaline managers next to the
# default one: guard, protected read, replacement with retirement.
add_executable(orbel_managers_bench ${CMAKE_CURRENT_SOURCE_DIR}/managers_bench.cpp)
target_link_libraries(orbel_managers_bench PRIVATE orbel::orbel benchmark::benchmark Threads::Threads)
