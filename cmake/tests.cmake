# Unit tests call the core and the platform layer directly; the end-to-end tests run the built
# binary on temporary trees (through an optional launcher, see tests/e2e/runner.h).
find_package(GTest REQUIRED)
include(GoogleTest)

add_executable(uptree_unit_tests
  tests/cmdline_test.cpp
  tests/walk_test.cpp
  tests/compare_test.cpp
  tests/claims_test.cpp
  tests/posix/find_test.cpp
  tests/posix/file_test.cpp
  tests/posix/guard_test.cpp
  tests/posix/copy_test.cpp
  tests/posix/attributes_test.cpp
  tests/posix/delete_test.cpp
  tests/posix/thread_test.cpp
  tests/posix/refused_test.cpp
  tests/posix/stamp_test.cpp
  tests/posix/gate_test.cpp
  tests/fixture.cpp
)
target_link_libraries(uptree_unit_tests PRIVATE uptree_core GTest::gtest GTest::gtest_main)
# Each test has a time-out close to what it needs, so that a hang fails fast and names itself;
# the sanitizer builds run several times slower, which the margins allow for.
gtest_discover_tests(uptree_unit_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

add_executable(uptree_e2e_tests
  tests/e2e/runner.cpp
  tests/e2e/options_test.cpp
  tests/e2e/cmdline_e2e_test.cpp
  tests/e2e/mended_test.cpp
  tests/e2e/attributes_test.cpp
  tests/e2e/extras_test.cpp
  tests/e2e/report_test.cpp
  tests/e2e/quick_test.cpp
  tests/e2e/dryrun_test.cpp
  tests/fixture.cpp
)
target_include_directories(uptree_e2e_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(uptree_e2e_tests PRIVATE GTest::gtest GTest::gtest_main)
target_compile_definitions(uptree_e2e_tests PRIVATE
  UPTREE_BINARY="$<TARGET_FILE:uptree>"
  UPTREE_USAGE_FILE="${CMAKE_CURRENT_SOURCE_DIR}/usage.txt")
add_dependencies(uptree_e2e_tests uptree)
gtest_discover_tests(uptree_e2e_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180)
