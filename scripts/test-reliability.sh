#!/usr/bin/env bash
# Runs the unit and end-to-end tests under AddressSanitizer with UndefinedBehaviorSanitizer and,
# in a second build, under ThreadSanitizer, then fuzzes the command-line and number parsers and
# the -x matcher from the seed corpus in tests/fuzz/corpus. Any sanitizer report, fuzzer crash,
# input slower than the time-out or failing test fails the stage.
#
# The fuzzing run tries the same inputs on every run: a fixed seed, a fixed number of inputs (with
# a time bound that a slow machine reaches first only by running fewer of the same inputs), fixed
# addresses and a fixed working directory, so that what it fails on is a fault of the commit,
# found again by the next run, and never chance.
# Setting UPTREE_FUZZ_SECONDS makes it a search of that many seconds from a random seed instead,
# which is how new inputs are looked for; an input it fails on goes into the corpus with its fix.
# tests/fuzz/corpus holds the seeds written by hand and, in found/, the inputs of such searches
# that reach code or paths the others do not (kept with the fuzzer's -merge=1).
#
#   bash scripts/test-reliability.sh [address] [thread] [fuzz]   the stages to run (default: all)
#
# Every stage named runs, even when an earlier one failed; the status is non-zero when any did.
#
#   UPTREE_SANITIZER_BUILD_DIR  where the builds go (default: build-sanitize in the project)
#   UPTREE_FUZZ_RUNS            inputs the fixed run tries (default: 500000)
#   UPTREE_FUZZ_SECONDS         search for this long from a random seed instead
#   UPTREE_CTEST_JOBS           tests run at once (default: the number of processors)
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/setup.sh"
uptree_install "${UPTREE_BUILD_PACKAGES[@]}" clang libclang-rt-14-dev || exit 1

base="${UPTREE_SANITIZER_BUILD_DIR:-$here/build-sanitize}"
fuzz_runs="${UPTREE_FUZZ_RUNS:-500000}"
fuzz_seconds="${UPTREE_FUZZ_SECONDS:-}"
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
    local fuzz_build="$base/fuzz" scratch status bounds
    if [ -n "$fuzz_seconds" ]; then
        echo "== fuzzing the command-line and number parsers for ${fuzz_seconds}s, random seed"
        bounds=(-max_total_time="$fuzz_seconds")
    else
        echo "== fuzzing the command-line and number parsers: $fuzz_runs inputs from seed 1"
        bounds=(-seed=1 -runs="$fuzz_runs" -max_total_time=300 -reload=0)
    fi
    # The fuzzer learns values from the comparisons it sees, addresses among them; with the
    # addresses laid out at random they differ from run to run, and so would the inputs tried.
    local fixed_layout=()
    if setarch "$(uname -m)" -R true 2>/dev/null; then
        fixed_layout=(setarch "$(uname -m)" -R)
    else
        echo "== fuzzing: addresses cannot be fixed here (setarch -R); inputs may vary by run"
    fi
    CC=clang CXX=clang++ cmake -S "$here" -B "$fuzz_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DUPTREE_FUZZ=ON -DUPTREE_TESTS=OFF >/dev/null &&
        cmake --build "$fuzz_build" -j"$jobs" --target uptree_cmdline_fuzz >/dev/null || return 1
    # New inputs go to a scratch directory, emptied first; the seed corpus in the repository is
    # only read. The parser makes the roots full paths from the working directory, the scratch
    # directory, which is why it has the same name on every run.
    scratch="$fuzz_build/scratch"
    rm -rf "$scratch" && mkdir -p "$scratch" || return 1
    (cd "$scratch" && "${fixed_layout[@]}" "$fuzz_build/uptree_cmdline_fuzz" "${bounds[@]}" \
        -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$scratch" "$here/tests/fuzz/corpus")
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
