# Microbenchmarks of the epoch, interval and Hyaline managers next to the
# default one: guard, protected read, replacement with retirement.
add_executable(orbel_managers_bench ${CMAKE_CURRENT_SOURCE_DIR}/managers_bench.cpp)
target_link_libraries(orbel_managers_bench PRIVATE orbel::orbel benchmark::benchmark Threads::Threads)

# A reader stalled inside its guard while the main thread replaces a location
# N times, for several N: the time per replacement should not grow with N.
add_executable(orbel_stalled_reader_bench ${CMAKE_CURRENT_SOURCE_DIR}/stalled_reader_bench.cpp)
target_link_libraries(orbel_stalled_reader_bench PRIVATE orbel::orbel Threads::Threads)
