#!/usr/bin/env bash
# Installs what the tests need, builds uptree and its tests, and runs every test.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/setup.sh"
uptree_install "${UPTREE_BUILD_PACKAGES[@]}"
# For the case-insensitive destination test (an exFAT image through FUSE) and the test of a
# destination that is the source through a second mount (bindfs); they skip, saying why, where
# these cannot be had.
uptree_install exfat-fuse exfatprogs fuse3 bindfs || true

build="${UPTREE_BUILD_DIR:-$here/build}"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

# The Windows build, its unit tests and the end-to-end tests of uptree.exe, under Wine
# (UPTREE_TEST_WINDOWS=0 leaves them out).
if [ "${UPTREE_TEST_WINDOWS:-1}" != 0 ]; then
    UPTREE_BUILD_DIR="$build" bash "$here/scripts/test-windows.sh"
fi

# The tests again under AddressSanitizer with UndefinedBehaviorSanitizer and under
# ThreadSanitizer, and a bounded fuzzing run of the command-line parser.
bash "$here/scripts/test-reliability.sh"
