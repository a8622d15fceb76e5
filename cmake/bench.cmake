# Benchmarks (bench/README.md): the workload generator, the floor programs that show what the
# machine can do, the micro-benchmarks of the hot pieces (Google Benchmark) and, where libfuse3
# is found, the pass-through file system that adds a delay to every request. POSIX only.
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

  # The latency benchmark needs libfuse3 (Debian: libfuse3-dev to build, fuse3 to mount); without
  # it bench/run.sh skips that part and says why.
  find_package(PkgConfig)
  if(PkgConfig_FOUND)
    pkg_check_modules(FUSE3 IMPORTED_TARGET fuse3)
  endif()
  if(FUSE3_FOUND)
    add_executable(uptree_latencyfs bench/latencyfs.c)
    target_link_libraries(uptree_latencyfs PRIVATE PkgConfig::FUSE3 Threads::Threads)
  else()
    message(STATUS "libfuse3 not found: the latency benchmark is not built")
  endif()
endif()
