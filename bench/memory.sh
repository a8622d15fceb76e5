#!/usr/bin/env bash
# bench/memory.sh: peak memory of `uptree -u -m` into an empty destination as the tree grows.
#
#   bash bench/memory.sh [FILES ...]     (default: 100000 1000000)
#
# For each count, makes a tree of that many small files (1 to 64 bytes) in 1,000 directories
# with bench/make_tree, runs uptree once on it with GNU time, and prints the maximum resident
# set size; the ratio of the largest to the smallest shows whether memory grows with the number
# of files. Peak memory must not grow with the files handled: the run keeps records only for
# directories on the walk's way down and for files whose names could fold together.
#   UPTREE_BENCH_DIR    where the trees go (default /dev/shm/uptree-memory); removed at the end
#   UPTREE_BENCH_BUILD  the build directory (default build/bench under the project)
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PROJECT=$(cd "$HERE/.." && pwd)
BUILD=${UPTREE_BENCH_BUILD:-$PROJECT/build/bench}
WORK=${UPTREE_BENCH_DIR:-/dev/shm/uptree-memory}
COUNTS=("$@")
[ ${#COUNTS[@]} -gt 0 ] || COUNTS=(100000 1000000)

. "$PROJECT/scripts/setup.sh"
uptree_install "${UPTREE_BUILD_PACKAGES[@]}" time libbenchmark-dev
[ ! -e "$WORK" ] || { echo "memory.sh: $WORK exists; remove it or set UPTREE_BENCH_DIR" >&2; exit 1; }
cmake -S "$PROJECT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DUPTREE_TESTS=OFF -DUPTREE_BENCH=ON >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target uptree uptree_make_tree >/dev/null
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK"
cp "$PROJECT/usage.txt" "$WORK/"

printf '%-10s %12s\n' files "peak KiB"
first=""
for count in "${COUNTS[@]}"; do
    rm -rf "$WORK/src" "$WORK/dst"
    "$BUILD/uptree_make_tree" small "$WORK/src" 1000 $((count / 1000)) 1 64
    mkdir "$WORK/dst"
    # uptree ends a completed run with status 1, which GNU time passes on.
    peak=$(cd "$WORK" && { /usr/bin/time -f '%M' "$BUILD/uptree" -s src -d dst -u -m -n 2>&1 >/dev/null || true; } | tail -1)
    printf '%-10s %12s\n' "$count" "$peak"
    [ -n "$first" ] || first=$peak
done
awk -v a="$first" -v b="$peak" 'BEGIN { printf "largest / smallest: %.2f\n", b / a }'
