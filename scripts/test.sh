#!/usr/bin/env bash
# Installs what the tests need, builds uptree and its tests, and runs every test stage:
#
#   linux      the unit, end-to-end and reliability tests of the Linux build (ctest)
#   windows    uptree.exe's unit and end-to-end tests under Wine (scripts/test-windows.sh;
#              UPTREE_TEST_WINDOWS=0 leaves it out)
#   package    the Debian package, the .tar.gz and the Windows .zip, built and checked: the
#              binary and manual page unpacked from the .deb run in a scratch root
#              (scripts/test-package.sh)
#   address    the tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   thread     the tests under ThreadSanitizer
#   fuzz       a fixed fuzzing run of the command-line parser and the -x matcher
#
# Every stage runs even when an earlier one failed. The run ends with one line per stage
# (passed, FAILED, or skipped and why) and a non-zero status when any stage failed.
#
#   UPTREE_BUILD_DIR   the Linux build with its tests (default: build in the project); configured
#                      here with the tests on, whatever an earlier configuration said
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/setup.sh"

summary=()
failed=0
started=$SECONDS

# Runs one stage: stage NAME COMMAND...
stage() {
    local name="$1" start=$SECONDS result
    shift
    echo "== stage $name"
    if "$@"; then
        result="passed"
    else
        result="FAILED (status $?)"
        failed=1
    fi
    summary+=("$(printf '%-10s %s (%d s)' "$name" "$result" $((SECONDS - start)))")
}
skip() { summary+=("$(printf '%-10s skipped: %s' "$1" "$2")"); }

if ! uptree_install "${UPTREE_BUILD_PACKAGES[@]}"; then
    echo "test.sh: the packages needed to build cannot be installed" >&2
    exit 1
fi
# For the case-insensitive destination test (an exFAT image through FUSE) and the tests of a
# destination that is the source through a second mount and of trees that overlap through one
# (bindfs), and for the tests of -a (see UPTREE_ATTRIBUTE_PACKAGES), which skip, saying why,
# where they cannot be had; a failed install is named in the summary.
optional=(exfat-fuse exfatprogs fuse3 bindfs "${UPTREE_ATTRIBUTE_PACKAGES[@]}")
if ! uptree_install "${optional[@]}"; then
    skip packages "${optional[*]} could not be installed; the tests that need them skip"
fi

build="${UPTREE_BUILD_DIR:-$here/build}"
linux() {
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPTREE_TESTS=ON \
        -DUPTREE_RELIABILITY_TESTS=ON &&
        cmake --build "$build" -j"$(nproc)" &&
        ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$(nproc)"
}
stage linux linux

if [ "${UPTREE_TEST_WINDOWS:-1}" != 0 ]; then
    stage windows env UPTREE_BUILD_DIR="$build" bash "$here/scripts/test-windows.sh"
else
    skip windows "UPTREE_TEST_WINDOWS=0"
fi

stage package env UPTREE_WINDOWS_BUILD_DIR="${UPTREE_WINDOWS_BUILD_DIR:-$here/build-windows}" \
    bash "$here/scripts/test-package.sh"

stage address bash "$here/scripts/test-reliability.sh" address
stage thread bash "$here/scripts/test-reliability.sh" thread
stage fuzz bash "$here/scripts/test-reliability.sh" fuzz

echo
echo "== summary ($((SECONDS - started)) s)"
printf '%s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
    echo "test.sh: some stages FAILED"
    exit 1
fi
echo "test.sh: every stage passed"
