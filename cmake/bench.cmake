# Benchmarks (bench/README.md): the workload generator, the floor programs that show what the
# machine can do, and the micro-benchmarks of the hot pieces (Google Benchmark). POSIX only.
option(UPTREE_BENCH "Build the benchmark programs" OFF)

if(UPTREE_BENCH)
  if(WIN32)
    message(FATAL_ERROR "The benchmarks run on Linux only")
  endif()
  find_package(benchmark REQUIRED)

  add_executable(uptree_make_tree bench/make_tree.cpp)

  add_executable(uptree_floor bench/floor.cpp)
  target_link_libraries(uptree_floor PRIVATE Threads::Threads)

  add_executable(uptree_micro_bench bench/micro_bench.cpp)
  target_link_libraries(uptree_micro_bench PRIVATE uptree_core benchmark::benchmark)
endif()
