# What only the Windows build has, included by CMakeLists.txt after the targets are defined.
#
# On Windows (native MSVC or MinGW, or cross-compiled with cmake/mingw-w64-x86_64.cmake):
# - the application manifest (platform/win32/uptree.manifest) is embedded in uptree.exe; it
#   makes the A calls use UTF-8, so that every file name can be named;
# - the run-time is linked statically, so uptree.exe needs no DLL beyond the system's own;
# - with UPTREE_TESTS, uptree_windows_tests: the core's unit tests and the Windows platform
#   tests, on a GoogleTest package when one is found, else on GoogleTest built from its sources
#   (UPTREE_GTEST_SOURCE, by default where Debian's googletest package puts them).
# Elsewhere: the end-to-end tests that only a Windows build runs (under an emulator, see
# scripts/test-windows.sh) are added to the end-to-end test program.

if(NOT WIN32)
  if(TARGET uptree_e2e_tests)
    target_sources(uptree_e2e_tests PRIVATE tests/e2e/windows_e2e_test.cpp)
  endif()
  return()
endif()

# Adds the manifest and the static run-time to a Windows executable.
function(uptree_windows_executable target)
  if(MSVC)
    # The linker merges .manifest sources into the manifest it embeds.
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/win32/uptree.manifest)
  else()
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/win32/uptree.rc)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

if(NOT MSVC)
  enable_language(RC)
endif()
if(MSVC)
  # The static run-time (/MT); set on the targets, which exist already.
  set(CMAKE_MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
  set_property(TARGET uptree uptree_core PROPERTY MSVC_RUNTIME_LIBRARY
               "MultiThreaded$<$<CONFIG:Debug>:Debug>")
endif()

uptree_windows_executable(uptree)

if(NOT UPTREE_WINDOWS_TESTS)
  return()
endif()

find_package(GTest QUIET)
if(NOT GTest_FOUND)
  set(UPTREE_GTEST_SOURCE "/usr/src/googletest" CACHE PATH
      "GoogleTest sources, built for the Windows tests when no GoogleTest package is found")
  if(NOT EXISTS "${UPTREE_GTEST_SOURCE}/CMakeLists.txt")
    message(FATAL_ERROR "No GoogleTest for the Windows tests: install a GoogleTest package, set "
                        "UPTREE_GTEST_SOURCE to its sources, or configure with -DUPTREE_TESTS=OFF")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${UPTREE_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(MSVC)
    set_property(TARGET gtest gtest_main PROPERTY MSVC_RUNTIME_LIBRARY
                 "MultiThreaded$<$<CONFIG:Debug>:Debug>")
  endif()
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()

# The core's unit tests that build on any platform, and the tests of platform/win32/. The
# comparison tests of tests/compare_test.cpp make their files with POSIX calls (truncate, link,
# open); tests/win32/compare_test.cpp checks the same outcomes with Win32 calls.
add_executable(uptree_windows_tests
  tests/cmdline_test.cpp
  tests/walk_test.cpp
  tests/claims_test.cpp
  tests/win32/tree.cpp
  tests/win32/compare_test.cpp
  tests/win32/copy_test.cpp
  tests/win32/find_test.cpp
  tests/win32/file_test.cpp
  tests/win32/stamp_test.cpp
  tests/win32/names_test.cpp
  tests/win32/output_test.cpp
  tests/win32/gate_test.cpp
)
target_include_directories(uptree_windows_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(uptree_windows_tests PRIVATE uptree_core GTest::gtest GTest::gtest_main)
uptree_windows_executable(uptree_windows_tests)

enable_testing()
if(CMAKE_CROSSCOMPILING)
  # Run through CMAKE_CROSSCOMPILING_EMULATOR when one is set (scripts/test-windows.sh runs the
  # program under Wine itself).
  add_test(NAME uptree_windows_tests COMMAND uptree_windows_tests)
else()
  include(GoogleTest)
  gtest_discover_tests(uptree_windows_tests DISCOVERY_TIMEOUT 60)
endif()
