#!/usr/bin/env bash
# Runs the unit and end-to-end tests under AddressSanitizer with UndefinedBehaviorSanitizer and,
# in a second build, under ThreadSanitizer, then fuzzes the command-line and number parsers for
# a bounded time from the seed corpus in tests/fuzz/corpus. Any sanitizer report, fuzzer crash
# or failing test fails the script.
#
#   UPTREE_SANITIZER_BUILD_DIR  where the builds go (default: build-sanitize in the project)
#   UPTREE_FUZZ_SECONDS         how long the fuzzer runs (default: 60)
#   UPTREE_SANITIZERS           which builds to run (default: "address thread")
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/setup.sh"
uptree_install "${UPTREE_BUILD_PACKAGES[@]}" clang libclang-rt-14-dev

base="${UPTREE_SANITIZER_BUILD_DIR:-$here/build-sanitize}"
fuzz_seconds="${UPTREE_FUZZ_SECONDS:-60}"
jobs="$(nproc)"

# Every report ends the process with a failure status, so that no test passes over one.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

for sanitizer in ${UPTREE_SANITIZERS:-address thread}; do
    build="$base/$sanitizer"
    echo "== $sanitizer sanitizer: $build"
    CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DUPTREE_SANITIZE="$sanitizer" -DUPTREE_RELIABILITY_TESTS=ON >/dev/null
    cmake --build "$build" -j"$jobs" >/dev/null
    ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 900 -LE reliability
    # Of the reliability tests, the hostile trees and the second mount of the source: the others
    # preload the fault library, whose malloc and I/O hooks the sanitizers' run-times do not
    # allow, and the 200,000-entry directory only takes long here.
    ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 900 -L reliability \
        -R '^(Hostile|SecondMount)[.]' -E 'TwoHundredThousand'
done

echo "== fuzzing the command-line and number parsers for ${fuzz_seconds}s"
fuzz_build="$base/fuzz"
CC=clang CXX=clang++ cmake -S "$here" -B "$fuzz_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DUPTREE_FUZZ=ON -DUPTREE_TESTS=OFF >/dev/null
cmake --build "$fuzz_build" -j"$jobs" --target uptree_cmdline_fuzz >/dev/null
# New inputs go to a scratch directory; the seed corpus in the repository is only read.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
"$fuzz_build/uptree_cmdline_fuzz" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$scratch" "$here/tests/fuzz/corpus"
