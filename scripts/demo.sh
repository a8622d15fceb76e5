#!/usr/bin/env bash
# Builds uptree and runs it on a small pair of trees that it makes in a temporary directory:
# first a comparison, then an update, then a statistics run that finds nothing left to do.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/setup.sh"
uptree_install "${UPTREE_BUILD_PACKAGES[@]}"

# A build directory of its own, so that the demo and the tests (scripts/test.sh, in build/)
# never share a configuration that they disagree on.
build="${UPTREE_DEMO_BUILD_DIR:-$here/build-demo}"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPTREE_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target uptree >/dev/null

demo="$(mktemp -d)"
trap 'rm -rf "$demo"' EXIT
cd "$demo"
cp "$here/usage.txt" .
mkdir -p src/docs src/photos dst/docs
echo "meeting at noon" >src/docs/notes.txt
echo "meeting at ten" >dst/docs/notes.txt
echo "unchanged" >src/docs/readme.txt
echo "unchanged" >dst/docs/readme.txt
head -c 5000 /dev/zero >src/photos/cat.raw

run() {
    echo "\$ uptree $*"
    set +e
    "$build/uptree" "$@"
    echo "(exit status $?)"
    set -e
    echo
}
run -s src -d dst -t 1 -v
run -s src -d dst -u -m -v
run -s src -d dst -v
