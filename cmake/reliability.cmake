# Reliability tests: a fault-injection library preloaded into the tool, scenario tests that
# kill, starve and disturb it, hostile trees, a case-insensitive destination, and a destination
# that is the source through a second mount. Also the
# libFuzzer target for the command-line and number parsers (clang only, UPTREE_FUZZ=ON).
# The fault library replaces malloc and the I/O calls by LD_PRELOAD, which the sanitizers'
# run-times do not allow, so sanitizer builds leave these tests out unless asked.
if(UPTREE_SANITIZE)
  set(UPTREE_RELIABILITY_DEFAULT OFF)
else()
  set(UPTREE_RELIABILITY_DEFAULT ON)
endif()
option(UPTREE_RELIABILITY_TESTS "Build the fault-injection and scenario tests"
       ${UPTREE_RELIABILITY_DEFAULT})
option(UPTREE_FUZZ "Build the libFuzzer target for the command-line parser (clang)" OFF)

if(UPTREE_TESTS AND UPTREE_RELIABILITY_TESTS AND NOT WIN32)
  find_package(GTest REQUIRED)
  include(GoogleTest)

  # The library must stay free of sanitizers: it replaces malloc and is loaded before them.
  add_library(uptree_faultinject SHARED tests/reliability/faultinject.c)
  set_target_properties(uptree_faultinject PROPERTIES C_STANDARD 11 PREFIX "lib")
  target_compile_options(uptree_faultinject PRIVATE -fno-sanitize=all)
  target_link_options(uptree_faultinject PRIVATE -fno-sanitize=all)
  target_link_libraries(uptree_faultinject PRIVATE ${CMAKE_DL_LIBS})

  add_executable(uptree_reliability_tests
    tests/reliability/harness.cpp
    tests/reliability/fault_test.cpp
    tests/reliability/change_test.cpp
    tests/reliability/prune_test.cpp
    tests/reliability/hostile_test.cpp
    tests/reliability/interrupt_test.cpp
    tests/reliability/signal_test.cpp
    tests/reliability/exfat_test.cpp
    tests/reliability/attributes_test.cpp
    tests/reliability/mount_test.cpp
    tests/reliability/mounts_test.cpp
    tests/reliability/report_test.cpp
    tests/fixture.cpp
  )
  target_include_directories(uptree_reliability_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(uptree_reliability_tests PRIVATE GTest::gtest GTest::gtest_main)
  target_compile_definitions(uptree_reliability_tests PRIVATE
    UPTREE_BINARY="$<TARGET_FILE:uptree>"
    UPTREE_FAULT_LIBRARY="$<TARGET_FILE:uptree_faultinject>")
  add_dependencies(uptree_reliability_tests uptree uptree_faultinject)
  # Each test gets its own time-out: a hang is a failure.
  gtest_discover_tests(uptree_reliability_tests
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS reliability)

  # The copy's unit tests once more where no unnamed file (O_TMPFILE) can be made, as on file
  # systems without it, so that every copy, refused ones included, goes through a named
  # temporary and must leave none behind.
  add_test(NAME CopyTestWithoutUnnamedFiles
    COMMAND ${CMAKE_COMMAND} -E env "LD_PRELOAD=$<TARGET_FILE:uptree_faultinject>"
            "UPTREE_FAULTS=open:*:EOPNOTSUPP:tmpfile"
            $<TARGET_FILE:uptree_unit_tests> "--gtest_filter=CopyTest.*")
  set_tests_properties(CopyTestWithoutUnnamedFiles PROPERTIES TIMEOUT 120 LABELS reliability)
endif()

if(UPTREE_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(WARNING "UPTREE_FUZZ needs clang (CC=clang CXX=clang++); the fuzz target is left out")
elseif(UPTREE_FUZZ)
  # The parsers and the settings they fill, built with coverage for the fuzzer; nothing else
  # of the tool is needed.
  add_executable(uptree_cmdline_fuzz
    tests/fuzz/cmdline_fuzz.cpp
    frontend/cmdline.cpp
    common/globals.cpp
    common/exclude.cpp
  )
  target_include_directories(uptree_cmdline_fuzz PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(uptree_cmdline_fuzz PRIVATE
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_link_options(uptree_cmdline_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
endif()
