# Microbenchmarks of the pointer types over the deferred-decrement manager.
add_executable(orbel_pointers_bench ${CMAKE_CURRENT_SOURCE_DIR}/pointers_bench.cpp)
target_link_libraries(orbel_pointers_bench PRIVATE orbel::orbel benchmark::benchmark Threads::Threads)
