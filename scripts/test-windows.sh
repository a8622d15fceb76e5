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
export WINEDEBUG=-all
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

# The launcher runs a Windows program under Wine. Wine's own messages on standard error ("wine:
# ..." and the "0123:fixme:..." kind, rare with WINEDEBUG=-all) are dropped; anything else that
# reaches standard error is passed on, so a test that expects none still sees it.
launcher="$scratch/wine-launcher"
cat >"$launcher" <<EOF
#!/usr/bin/env bash
{ "$wine" "\$@" 2>&1 1>&3 3>&- |
    grep -v -E '^(wine: |wine client error|[0-9a-f]{4}:(fixme|err|warn|trace):)' >&2
  exit "\${PIPESTATUS[0]}"; } 3>&1
EOF
chmod +x "$launcher"

status=0
echo "== Windows unit tests (under Wine)"
(cd "$scratch" && "$launcher" "$windows_build/uptree_windows_tests.exe") || status=1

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
    fi
done
count() { cat "$scratch"/e2e-*.log | grep -c -E "^\[ +$1 +\] .* \([0-9]+ ms\)\$" || true; }
echo "End-to-end tests: $(count OK) passed, $(count SKIPPED) skipped, $(count FAILED) failed"
cat "$scratch"/e2e-*.log | grep -E '^\[  SKIPPED \] .* \([0-9]+ ms\)$' | sort || true

if [ "$status" -ne 0 ]; then
    echo "Windows tests FAILED"
    exit 1
fi
echo "Windows tests passed"
