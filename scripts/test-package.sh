#!/usr/bin/env bash
# Builds the packages that CPack makes and checks what a user would get from them:
#   - the Debian package: its control fields and files, unpacked into a scratch root (never
#     installed on this system); the binary from it runs on a small pair of trees, and the
#     manual page from it renders without a warning;
#   - the .tar.gz: the same files;
#   - the Windows .zip from the mingw-w64 build: uptree.exe beside usage.txt. It is skipped,
#     saying why, when the mingw-w64 compiler is not installed and cannot be.
# Installs what is missing (as root), all Debian packages. Build directories:
# $UPTREE_PACKAGE_BUILD_DIR (default build-package) for Linux, configured here as a Release
# build without tests, and $UPTREE_WINDOWS_BUILD_DIR (default build-windows) for Windows,
# configured without tests when it does not exist yet and reused as it is when it does.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/setup.sh"
# dpkg-dev gives dpkg-shlibdeps, from which the Debian package takes its dependencies.
uptree_install cmake make g++ dpkg-dev man-db groff-base mandoc unzip

build="${UPTREE_PACKAGE_BUILD_DIR:-$here/build-package}"
windows_build="${UPTREE_WINDOWS_BUILD_DIR:-$here/build-windows}"
jobs="$(nproc)"
jobs=$((jobs < 8 ? jobs : 8))

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
log="$scratch/log"

fail() {
    echo "Package tests FAILED: $*" >&2
    exit 1
}
# Runs a build step with its output in the log, shown only when the step fails.
quietly() {
    "$@" >"$log" 2>&1 || {
        cat "$log" >&2
        fail "$*"
    }
}
# Whether the file listing on standard input holds exactly the lines given, in any order.
holds_exactly() {
    diff <(sort) <(printf '%s\n' "$@" | sort) >"$log" || {
        cat "$log" >&2
        return 1
    }
}

# Linux: the Debian package and the .tar.gz.
quietly cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPTREE_TESTS=OFF
quietly cmake --build "$build" -j"$jobs"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
rm -f "$build"/uptree*.deb "$build"/uptree*.tar.gz "$build"/uptree*.sha256
(cd "$build" && quietly cpack -G "DEB;TGZ")
debs=("$build"/uptree_*.deb)
tarballs=("$build"/uptree-*.tar.gz)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || fail "cpack made no single .deb"
[[ ${#tarballs[@]} -eq 1 && -f "${tarballs[0]}" ]] || fail "cpack made no single .tar.gz"
deb="${debs[0]}"
tarball="${tarballs[0]}"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = uptree ] || fail "Package field: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version field $(field Version), not $version"
[ "$(field Section)" = utils ] || fail "Section field: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer field"
depends="$(field Depends)"
[[ ", $depends" == *", libc6"* ]] || fail "Depends field without libc6: $depends"
description="$(field Description)"
[[ "${description%%$'\n'*}" == *"source tree"* ]] || fail "Description field: $description"

# The package's files, unpacked into a scratch root.
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
man_page="$root/usr/share/man/man1/uptree.1"
[ -f "$man_page" ] || man_page="$man_page.gz"
(cd "$root" && find . ! -type d | sed 's|^\./||') | holds_exactly usr/bin/uptree \
    "usr/share/man/man1/$(basename "$man_page")" usr/share/doc/uptree/usage.txt \
    usr/share/doc/uptree/README.md || fail "the .deb holds other files than expected"
[ -x "$root/usr/bin/uptree" ] || fail "usr/bin/uptree is not executable"
cmp -s "$root/usr/share/doc/uptree/usage.txt" "$here/usage.txt" ||
    fail "the packaged usage.txt is not the repository's"

# The .tar.gz holds the same files below one top folder.
top="$(basename "$tarball" .tar.gz)"
tar -tzf "$tarball" | grep -v '/$' | holds_exactly "$top/bin/uptree" \
    "$top/share/man/man1/uptree.1" "$top/share/doc/uptree/usage.txt" \
    "$top/share/doc/uptree/README.md" || fail "the .tar.gz holds other files than expected"

# The packaged binary on a pair of trees: one file that differs, one that is equal.
uptree="$root/usr/bin/uptree"
run="$scratch/run"
mkdir -p "$run/src/sub" "$run/dst/sub"
echo "new text" >"$run/src/sub/changed.txt"
echo "old text" >"$run/dst/sub/changed.txt"
echo "same text" >"$run/src/equal.txt"
echo "same text" >"$run/dst/equal.txt"
# Runs the packaged binary in the scratch pair's directory; sets out, err and status, and
# leaves the output in $scratch/stdout as well.
run_uptree() {
    status=0
    (cd "$run" && "$uptree" "$@") >"$scratch/stdout" 2>"$scratch/stderr" || status=$?
    out="$(cat "$scratch/stdout")"
    err="$(cat "$scratch/stderr")"
    [ -z "$err" ] || fail "uptree $* wrote to standard error: $err"
}
expect() { # expected status, expected output (lines in any order), arguments
    local want_status="$1" want_out="$2"
    shift 2
    run_uptree "$@"
    [ "$status" -eq "$want_status" ] || fail "uptree $*: exit status $status, not $want_status"
    [ "$(sort <<<"$out")" = "$(sort <<<"$want_out")" ] ||
        fail "uptree $*: printed"$'\n'"$out"$'\n'"not"$'\n'"$want_out"
}
expect 1 $'+sub/changed.txt\n-equal.txt' -s src -d dst
expect 1 $'+sub/changed.txt\n-equal.txt' -s src -d dst -u
cmp -s "$run/src/sub/changed.txt" "$run/dst/sub/changed.txt" || fail "-u did not update the file"
run_uptree -s src -d dst -nv
[ "$status" -eq 1 ] || fail "uptree -nv: exit status $status"
grep -qx 'Number of files with change: 0' <<<"$out" || fail "uptree -nv printed"$'\n'"$out"
# A refused command line prints usage.txt from the current directory, or says it is missing.
expect 0 "Usage.txt is not found. It shut down this program." -s src
cp "$root/usr/share/doc/uptree/usage.txt" "$run/"
run_uptree -s src
[ "$status" -eq 0 ] || fail "a refused command line: exit status $status, not 0"
cmp -s "$scratch/stdout" "$here/usage.txt" || fail "a refused command line did not print usage.txt"

# The manual page renders without a warning and carries the project's version.
man_errors="$scratch/man-errors"
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man_page" >"$scratch/man.txt" 2>"$man_errors" ||
    fail "man -l failed: $(cat "$man_errors")"
[ ! -s "$man_errors" ] || fail "man --warnings: $(cat "$man_errors")"
grep -q '^EXIT STATUS' "$scratch/man.txt" || fail "the manual page rendered without its sections"
grep -q "uptree $version" "$scratch/man.txt" || fail "the manual page does not say version $version"
mandoc -T lint -W warning "$man_page" >"$man_errors" 2>&1 || fail "mandoc -T lint: $(cat "$man_errors")"
passed="deb (fields, files, run, manual page), tgz"

# Windows: the .zip from the mingw-w64 build.
mingw_missing=""
if ! uptree_install g++-mingw-w64-x86-64 >"$log" 2>&1; then
    mingw_missing="$(tail -n 1 "$log")"
elif ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
    mingw_missing="no x86_64-w64-mingw32-g++-posix after installing g++-mingw-w64-x86-64"
fi
if [ -n "$mingw_missing" ]; then
    passed="$passed; zip skipped: the mingw-w64 compiler is not installed and cannot be"
    passed="$passed ($mingw_missing)"
else
    if [ -f "$windows_build/CMakeCache.txt" ]; then
        quietly cmake -S "$here" -B "$windows_build"
    else
        quietly cmake -S "$here" -B "$windows_build" -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DUPTREE_TESTS=OFF
    fi
    quietly cmake --build "$windows_build" -j"$jobs"
    rm -f "$windows_build"/uptree*.zip "$windows_build"/uptree*.zip.sha256
    (cd "$windows_build" && quietly cpack -G ZIP)
    zips=("$windows_build"/uptree-*.zip)
    [[ ${#zips[@]} -eq 1 && -f "${zips[0]}" ]] || fail "cpack made no single .zip"
    zip="${zips[0]}"
    top="$(basename "$zip" .zip)"
    unzip -Z1 "$zip" | grep -v '/$' | holds_exactly "$top/uptree.exe" "$top/usage.txt" ||
        fail "the .zip holds other files than uptree.exe and usage.txt"
    unzip -l "$zip" "$top/uptree.exe" "$top/usage.txt" >/dev/null || fail "unzip -l $zip"
    [ "$(unzip -p "$zip" "$top/uptree.exe" | head -c 2)" = MZ ] ||
        fail "uptree.exe in the .zip is not a Windows program"
    passed="$passed, zip"
fi

echo "Package tests passed: $passed"
