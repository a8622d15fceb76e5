#!/usr/bin/env bash
# Builds uptree.exe for 64-bit Windows with mingw-w64 and runs its tests under Wine:
#   - uptree_windows_tests.exe: the core's unit tests and the tests of platform/win32/;
#   - the end-to-end tests: the Linux test program (tests/e2e/) running uptree.exe through Wine,
#     expecting '\' in report lines.
# Installs what is missing (as root): mingw-w64, Wine and GoogleTest's sources, all Debian
# packages. Wine runs without a display, on a prefix of its own in a temporary directory that
# is removed at the end; its first start (creating the prefix) happens here, not inside a test.
# Build directories: $UPTREE_WINDOWS_BUILD_DIR (default build-windows) for the Windows build,
# $UPTREE_BUILD_DIR (default build) for the Linux end-to-end test program.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/setup.sh"
uptree_install "${UPTREE_BUILD_PACKAGES[@]}" g++-mingw-w64-x86-64 wine64 googletest

windows_build="${UPTREE_WINDOWS_BUILD_DIR:-$here/build-windows}"
linux_build="${UPTREE_BUILD_DIR:-$here/build}"
jobs="$(nproc)"

# Both builds are configured with their tests on, whatever an earlier configuration said.
cmake -S "$here" -B "$windows_build" -DCMAKE_BUILD_TYPE=Release -DUPTREE_TESTS=ON \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake"
cmake --build "$windows_build" -j"$jobs"
cmake -S "$here" -B "$linux_build" -DCMAKE_BUILD_TYPE=Release -DUPTREE_TESTS=ON
cmake --build "$linux_build" -j"$jobs" --target uptree_e2e_tests

# Wine: Debian's wine64 package puts its loader outside PATH; the wine package adds a wrapper.
wine="$(command -v wine64 || command -v wine || true)"
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver="$(command -v wineserver || true)"
[ -n "$wineserver" ] || wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver="$(dirname "$wine")/wineserver64"

scratch="$(mktemp -d)"
export WINEPREFIX="$scratch/prefix"
# Every debug channel off but the one that says which modules a process loaded, and errors.
# With every channel off (-all), about one run in two hundred under load ended with status 1
# before the program did anything, and nothing said why; with the module loads traced, that
# did not happen in close to a thousand runs, and the trace tells whether Wine started the
# program at all. These lines go to a log per run (scripts/wine-run.sh), never to the tests.
export WINEDEBUG=-all,+loaddll,err+all
export WINEDLLOVERRIDES="mscoree,mshtml=" # no offer to install Mono or Gecko
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
    "$wineserver" -k >/dev/null 2>&1 || true # the server of this prefix only
    rm -rf "$scratch"
}
trap cleanup EXIT

# One server for the whole run, started here so that no test's process group holds it.
mkdir -p "$WINEPREFIX"
"$wineserver" -p
"$wine" wineboot --init >/dev/null 2>&1
# Wine reports every name that starts with a dot as hidden unless ShowDotFiles is set, and the
# update copy keeps hidden destinations as CopyFileA does: the tests run with dot files shown,
# as Windows shows them.
"$wine" reg add 'HKCU\Software\Wine' /v ShowDotFiles /d Y /f >/dev/null 2>&1

export UPTREE_WINE="$wine"
export UPTREE_WINE_LOGS="$scratch/wine-logs"
mkdir -p "$UPTREE_WINE_LOGS"
launcher="$here/scripts/wine-run.sh"

# Wine's messages of a failed shard: every run log that holds more than the module loads.
show_wine_messages() {
    local name="$1" file
    echo "-- Wine's own messages in $name (the runs whose log holds more than module loads):"
    for file in "$UPTREE_WINE_LOGS/$name".*; do
        [ -e "$file" ] || continue
        if grep -q -v -E '^(run|status): |^[0-9a-f]{4}:trace:loaddll:' "$file"; then
            sed "s|^|  $(basename "$file"): |" "$file"
        fi
    done
}

# The launcher itself, on a stand-in for Wine that fails to start the program the first time
# (as Wine does, now and then, before the program's thread exists: "err:virtual:...") and then
# starts it: the failed start is retried and none of its lines reaches the run's standard error,
# and the program's own standard error and status come through.
check_launcher() {
    local fake="$scratch/fake-wine" logs="$scratch/launcher-logs" err
    mkdir -p "$logs"
    cat >"$fake" <<'FAKE'
#!/usr/bin/env bash
count="$UPTREE_WINE_LOGS/starts"
echo x >>"$count"
if [ "$(wc -l <"$count")" -eq 1 ]; then
    echo "err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018" >&2
    exit 1
fi
echo '0024:trace:loaddll:build_module Loaded L"Z:\\t\\prog.exe" at 0000000140000000: native' >&2
echo "0024:err:module:x an error of Wine's own" >&2
echo "the program's own line" >&2
echo "out"
exit 7
FAKE
    chmod +x "$fake"
    err="$(UPTREE_WINE="$fake" UPTREE_WINE_LOGS="$logs" UPTREE_WINE_LOG_NAME=check \
        "$launcher" prog.exe 2>&1 >/dev/null)"
    local code=$?
    if [ "$err" != "the program's own line" ] || [ "$code" != 7 ] ||
        [ "$(wc -l <"$logs/retries")" != 1 ]; then
        echo "wine-run.sh: a failed start was not retried cleanly (status $code, standard error: $err)"
        return 1
    fi
    echo "wine-run.sh: a start that Wine failed is retried, and only the counted run speaks"
}

status=0
echo "== The Wine launcher"
check_launcher || status=1
echo "== Windows unit tests (under Wine)"
(cd "$scratch" && UPTREE_WINE_LOG_NAME=unit "$launcher" "$windows_build/uptree_windows_tests.exe") || {
    status=1
    show_wine_messages unit
}

# The end-to-end tests run in several shards at once; each shard's output is shown when it ends.
echo "== End-to-end tests of uptree.exe (under Wine)"
export UPTREE_BINARY="$windows_build/uptree.exe"
export UPTREE_LAUNCHER="$launcher"
export UPTREE_SEPARATOR='\'
shards=$((jobs < 8 ? jobs : 8)) # each shard runs one Wine process at a time
export GTEST_TOTAL_SHARDS="$shards"
pids=()
for ((shard = 0; shard < shards; shard++)); do
    GTEST_SHARD_INDEX=$shard "$linux_build/uptree_e2e_tests" >"$scratch/e2e-$shard.log" 2>&1 &
    pids+=($!)
done
for ((shard = 0; shard < shards; shard++)); do
    if ! wait "${pids[$shard]}"; then
        status=1
        cat "$scratch/e2e-$shard.log"
        show_wine_messages "shard$shard"
    fi
done
if [ -s "$UPTREE_WINE_LOGS/retries" ]; then
    echo "Runs started again because Wine never loaded the program:"
    cat "$UPTREE_WINE_LOGS/retries"
fi
count() { cat "$scratch"/e2e-*.log | grep -c -E "^\[ +$1 +\] .* \([0-9]+ ms\)\$" || true; }
echo "End-to-end tests: $(count OK) passed, $(count SKIPPED) skipped, $(count FAILED) failed"
cat "$scratch"/e2e-*.log | grep -E '^\[  SKIPPED \] .* \([0-9]+ ms\)$' | sort || true

if [ "$status" -ne 0 ]; then
    echo "Windows tests FAILED"
    exit 1
fi
echo "Windows tests passed"
