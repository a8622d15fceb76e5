#!/usr/bin/env bash
# Runs the unit and end-to-end tests under AddressSanitizer with UndefinedBehaviorSanitizer and,
# in a second build, under ThreadSanitizer, then fuzzes the command-line and number parsers for
# a bounded time from the seed corpus in tests/fuzz/corpus. Any sanitizer report, fuzzer crash
# or failing test fails the stage.
#
#   bash scripts/test-reliability.sh [address] [thread] [fuzz]   the stages to run (default: all)
#
# Every stage named runs, even when an earlier one failed; the status is non-zero when any did.
#
#   UPTREE_SANITIZER_BUILD_DIR  where the builds go (default: build-sanitize in the project)
#   UPTREE_FUZZ_SECONDS         how long the fuzzer runs (default: 60)
#   UPTREE_CTEST_JOBS           tests run at once (default: the number of processors)
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/setup.sh"
uptree_install "${UPTREE_BUILD_PACKAGES[@]}" clang libclang-rt-14-dev || exit 1

base="${UPTREE_SANITIZER_BUILD_DIR:-$here/build-sanitize}"
fuzz_seconds="${UPTREE_FUZZ_SECONDS:-60}"
jobs="$(nproc)"
ctest_jobs="${UPTREE_CTEST_JOBS:-$jobs}"

# Every report ends the process with a failure status, so that no test passes over one.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

sanitized() {
    local sanitizer="$1" build="$base/$1"
    echo "== $sanitizer sanitizer: $build"
    CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DUPTREE_TESTS=ON -DUPTREE_SANITIZE="$sanitizer" -DUPTREE_RELIABILITY_TESTS=ON >/dev/null &&
        cmake --build "$build" -j"$jobs" >/dev/null || return 1
    # Each test has its own time-out (cmake/tests.cmake), so a hang fails fast and names itself.
    local status=0
    ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$ctest_jobs" -LE reliability ||
        status=1
    # Of the reliability tests, the hostile trees and the second mount of the source: the others
    # preload the fault library, whose malloc and I/O hooks the sanitizers' run-times do not
    # allow, and the 200,000-entry directory only takes long here.
    ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$ctest_jobs" -L reliability \
        -R '^(Hostile|SecondMount)[.]' -E 'TwoHundredThousand' || status=1
    return "$status"
}

fuzz() {
    echo "== fuzzing the command-line and number parsers for ${fuzz_seconds}s"
    local fuzz_build="$base/fuzz" scratch status
    CC=clang CXX=clang++ cmake -S "$here" -B "$fuzz_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DUPTREE_FUZZ=ON -DUPTREE_TESTS=OFF >/dev/null &&
        cmake --build "$fuzz_build" -j"$jobs" --target uptree_cmdline_fuzz >/dev/null || return 1
    # New inputs go to a scratch directory; the seed corpus in the repository is only read.
    scratch="$(mktemp -d)"
    (cd "$scratch" && "$fuzz_build/uptree_cmdline_fuzz" -max_total_time="$fuzz_seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 "$scratch" "$here/tests/fuzz/corpus")
    status=$?
    rm -rf "$scratch"
    return "$status"
}

status=0
for stage in "${@:-address thread fuzz}"; do
    for name in $stage; do
        case "$name" in
        address | thread) sanitized "$name" || { echo "== $name sanitizer: FAILED"; status=1; } ;;
        fuzz) fuzz || { echo "== fuzzing: FAILED"; status=1; } ;;
        *) echo "unknown stage: $name" >&2; exit 2 ;;
        esac
    done
done
exit "$status"
