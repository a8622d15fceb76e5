#!/usr/bin/env bash
# bench/run.sh: times uptree beside the programs its users would otherwise run, and beside floor
# programs that show what the machine itself can do, on deterministic workloads; prints a table
# of medians and ratios and writes it into bench/README.md.
#
#   bash bench/run.sh [--no-readme] [small] [large] [real] [wide] [scale] [million] [cold]
#                     [latency] [micro] [progress] [quick]
#
# With no workload names it runs them all but million and latency. wide is one directory of
# 200,000 files. scale times uptree, diff -rq,
# rsync and the read floor on 10,000 and 100,000 files and plots time and memory against the
# file count (bench/scale.png, from bench/scale.dat); million adds 1,000,000 files to it (about
# 10 GiB on the work directory's file system, and several minutes). cold compares trees on a
# disk with the page cache dropped before every run (as root; skipped, with the reason, where
# that cannot be done). latency compares 10,000 pairs through a FUSE pass-through that delays
# every request (bench/latencyfs.c; needs libfuse3 and /dev/fuse; several minutes, for diff -rq
# waits out every delay in turn). progress times the small workload's comparison with and
# without -g, both with a pseudo-terminal as standard error (script(1)), so that -g draws its
# line. quick times the quick check (-q) against the byte-exact compare on unchanged trees of
# 100,000 files (1-8 KiB and 1-64 KiB) that the update copy made. Settings, from the environment:
#   UPTREE_BENCH_DIR    where the workloads go (default /dev/shm/uptree-bench, a tmpfs); it must
#                       not exist yet or be one this script made, and is removed at the end
#   UPTREE_BENCH_DISK_DIR  where the cold-cache workload goes (default bench-disk in the build
#                       directory); it must be on a disk file system, and is removed at the end
#   UPTREE_BENCH_DELAY_US  the delay of each request of the latency pass-through (default 500)
#   UPTREE_BENCH_BUILD  the build directory (default build/bench under the project)
#   UPTREE_BENCH_RUNS   timed runs (rounds) per command (default 5), after one warm-up run
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PROJECT=$(cd "$HERE/.." && pwd)
BUILD=${UPTREE_BENCH_BUILD:-$PROJECT/build/bench}
WORK=${UPTREE_BENCH_DIR:-/dev/shm/uptree-bench}
RUNS=${UPTREE_BENCH_RUNS:-5}
THREADS=8
WRITE_README=1
SCALE_MILLION=0
GROUPS_WANTED=()

for argument in "$@"; do
    case $argument in
    --no-readme) WRITE_README=0 ;;
    small | large | real | wide | scale | cold | latency | micro | progress | quick) GROUPS_WANTED+=("$argument") ;;
    million)
        SCALE_MILLION=1
        GROUPS_WANTED+=(scale)
        ;;
    -h | --help)
        sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *)
        echo "run.sh: unknown argument: $argument" >&2
        exit 2
        ;;
    esac
done
[ ${#GROUPS_WANTED[@]} -gt 0 ] || GROUPS_WANTED=(small large real wide scale cold micro progress quick)
wanted() {
    local group
    for group in "${GROUPS_WANTED[@]}"; do [ "$group" = "$1" ] && return 0; done
    return 1
}

say() { printf '== %s\n' "$*" >&2; }
die() {
    printf 'run.sh: %s\n' "$*" >&2
    exit 1
}

# ---------------------------------------------------------------------------------------------
# Tools: hyperfine and GNU time time the runs, rsync and diff are peers.

install_missing() {
    local missing=()
    command -v hyperfine >/dev/null || missing+=(hyperfine)
    command -v rsync >/dev/null || missing+=(rsync)
    [ -x /usr/bin/time ] || missing+=(time)
    command -v cmake >/dev/null || missing+=(cmake)
    command -v g++ >/dev/null || missing+=(g++)
    [ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
    command -v strace >/dev/null || missing+=(strace)
    command -v gnuplot >/dev/null || missing+=(gnuplot-nox)
    if wanted latency; then
        pkg-config --exists fuse3 2>/dev/null || missing+=(libfuse3-dev pkg-config)
        command -v fusermount3 >/dev/null || missing+=(fuse3)
    fi
    [ ${#missing[@]} -eq 0 ] && return 0
    [ "$(id -u)" = 0 ] || die "please install: ${missing[*]}"
    say "installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

build() {
    say "building in $BUILD"
    cmake -S "$PROJECT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DUPTREE_BENCH=ON \
        -DUPTREE_TESTS=OFF >/dev/null
    cmake --build "$BUILD" -j "$(nproc)" >/dev/null
    UPTREE=$BUILD/uptree
    FLOOR=$BUILD/uptree_floor
    MAKE_TREE=$BUILD/uptree_make_tree
    MICRO=$BUILD/uptree_micro_bench
    LATENCYFS=$BUILD/uptree_latencyfs
}

# ---------------------------------------------------------------------------------------------
# The work directory: made here, marked as ours, removed at the end.

MARK=.uptree-bench-workdir

prepare_workdir() {
    if [ -e "$WORK" ]; then
        [ -f "$WORK/$MARK" ] || die "$WORK exists and was not made by this script"
        rm -rf "$WORK"
    fi
    local parent
    parent=$(dirname "$WORK")
    [ -d "$parent" ] || die "$parent does not exist (set UPTREE_BENCH_DIR)"
    # The large workloads hold three trees of 2 GiB at once; on a tmpfs that is memory.
    local free_kib
    free_kib=$(df -Pk "$parent" | awk 'NR == 2 { print $4 }')
    if wanted large && [ "$free_kib" -lt $((7 * 1024 * 1024)) ]; then
        die "$parent has $((free_kib / 1024)) MiB free; the large workloads need 7 GiB"
    fi
    if [ "$SCALE_MILLION" = 1 ] && [ "$free_kib" -lt $((11 * 1024 * 1024)) ]; then
        die "$parent has $((free_kib / 1024)) MiB free; the million-file workload needs 11 GiB"
    fi
    if [ "$free_kib" -lt $((2 * 1024 * 1024)) ]; then
        die "$parent has $((free_kib / 1024)) MiB free; the workloads need 2 GiB"
    fi
    mkdir -p "$WORK"
    touch "$WORK/$MARK"
    trap cleanup EXIT
}

# Mount points of the latency pass-through still mounted, and the cold-cache directory, if made.
MOUNTED=()
DISK_WORK=""
cleanup() {
    local mounted
    for mounted in "${MOUNTED[@]}"; do
        fusermount3 -u "$mounted" 2>/dev/null || umount "$mounted" 2>/dev/null || true
    done
    rm -rf "$WORK"
    [ -n "$DISK_WORK" ] && rm -rf "$DISK_WORK"
    return 0
}

# ---------------------------------------------------------------------------------------------
# Timing. Each workload is one hyperfine run of several commands, so that their medians can be
# set against each other; the results are kept as "workload label" -> median seconds.

declare -A MEDIAN
declare -A RSS_MIB

# time_commands WORKLOAD PREPARE LABEL COMMAND [LABEL COMMAND ...]
# PREPARE (may be empty) runs before every run of every command, untimed. The commands take
# turns: RUNS rounds of one hyperfine run each (the first round after one warm-up run of every
# command), so that a burst of load from elsewhere on a shared machine falls on one round of
# every command rather than on all runs of one; each median is then taken over the rounds.
time_commands() {
    local workload=$1 prepare=$2
    shift 2
    local arguments=() labels=()
    while [ $# -gt 0 ]; do
        labels+=("$1")
        arguments+=(-n "$1" "$2")
        shift 2
    done
    local prepare_arguments=()
    [ -n "$prepare" ] && prepare_arguments=(--prepare "$prepare")
    say "timing $workload: ${labels[*]} ($RUNS rounds)"
    local round warmup times=$WORK/$workload.times
    : >"$times"
    for round in $(seq 1 "$RUNS"); do
        warmup=0
        [ "$round" = 1 ] && warmup=1
        # uptree ends a completed run with exit status 1 and diff with 1 when the trees differ,
        # so exit statuses are not failures here; check_* below verifies what each run did.
        hyperfine --style none --ignore-failure --warmup $warmup --runs 1 \
            "${prepare_arguments[@]}" --export-csv "$WORK/$workload.csv" "${arguments[@]}" >&2
        tail -n +2 "$WORK/$workload.csv" | cut -d, -f1,2 >>"$times"
    done
    local label
    for label in "${labels[@]}"; do
        MEDIAN["$workload $label"]=$(awk -F, -v l="$label" '$1 == l { print $2 }' "$times" | sort -g |
            awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
        say "  $label: median $(seconds "${MEDIAN["$workload $label"]}")"
    done
}

# peak_rss WORKLOAD LABEL PREPARE COMMAND...: the command's peak resident set, in MiB.
peak_rss() {
    local workload=$1 label=$2 prepare=$3
    shift 3
    [ -n "$prepare" ] && bash -c "$prepare"
    local kib
    kib=$(/usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1) || true
    RSS_MIB["$workload $label"]=$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')
}

# check_uptree WORKLOAD EXPECTED_CHANGED PREPARE ARGUMENTS...: one run with -v must end with
# status 1 and report EXPECTED_CHANGED changed (or updated) files.
check_uptree() {
    local workload=$1 expected=$2 prepare=$3
    shift 3
    [ -n "$prepare" ] && bash -c "$prepare"
    local output status=0
    output=$("$UPTREE" "$@" -n -v) || status=$?
    [ "$status" = 1 ] || die "$workload: uptree $* ended with status $status"
    local changed
    changed=$(printf '%s\n' "$output" | awk -F: '/^Number of (updated files|files with change)/ { gsub(/ /, "", $2); print $2 }')
    [ "$changed" = "$expected" ] ||
        die "$workload: uptree $* reported $changed changed files, expected $expected"
}

# check_same_tree WORKLOAD A B: the update left identical trees.
check_same_tree() {
    diff -rq "$2" "$3" >/dev/null || die "$1: $3 is not a copy of $2 after the update"
}

# count_syscalls WORKLOAD SOURCE DESTINATION FILES: system calls per file pair of one uptree
# run (strace -c -f, all threads), beside those of the read floor.
SYSCALL_TABLE=""
UNTRACED_COUNTS=""
count_syscalls() {
    local name=$1 src=$2 dst=$3 files=$4
    say "counting system calls on $name (strace -c -f)"
    strace -c -f -o "$WORK/strace-uptree.txt" "$UPTREE" -s "$src" -d "$dst" -t $THREADS >/dev/null || true
    strace -c -f -o "$WORK/strace-floor.txt" "$FLOOR" read "$src" "$dst" $THREADS >/dev/null || true
    # Lines: % time, seconds, usecs/call, calls, [errors,] syscall; the total line last.
    SYSCALL_TABLE=$(awk -v files="$files" '
        FNR == 1 { side++ }
        $1 ~ /^[0-9.]+$/ && NF >= 5 {
            name = $NF; calls = $4
            if (name == "total") { total[side] = calls; next }
            count[name, side] = calls; names[name] = 1
        }
        END {
            for (n in names) {
                u = count[n, 1] / files; f = count[n, 2] / files
                if (u >= 0.01 || f >= 0.01) printf "%.2f\t| %s | %.2f | %.2f |\n", u + f, n, u, f
            }
        }' "$WORK/strace-uptree.txt" "$WORK/strace-floor.txt" | sort -k1,1gr | cut -f2)
    # strace slows every call far beyond the threads' short polls, so that waits which poll in a
    # plain run sleep under it and its futex count is too high; perf counts the calls of a run
    # that goes at its own pace.
    UNTRACED_COUNTS=""
    # perf passes on the exit status of the command, and uptree ends a completed run with 1.
    if command -v perf >/dev/null; then
        perf stat -x, -o "$WORK/perf-uptree.txt" -e raw_syscalls:sys_enter,syscalls:sys_enter_futex \
            "$UPTREE" -s "$src" -d "$dst" -t $THREADS >/dev/null 2>&1 || true
        perf stat -x, -o "$WORK/perf-floor.txt" -e raw_syscalls:sys_enter "$FLOOR" read "$src" "$dst" $THREADS \
            >/dev/null 2>&1 || true
    fi
    if grep -qs raw_syscalls "$WORK/perf-uptree.txt" && grep -qs raw_syscalls "$WORK/perf-floor.txt"; then
        UNTRACED_COUNTS=$(awk -F, -v files="$files" '
            FNR == 1 { side++ }
            $3 == "raw_syscalls:sys_enter" { all[side] = $1 }
            $3 == "syscalls:sys_enter_futex" { futex = $1 }
            END { printf "uptree %.2f (futex %.2f), floor %.2f", all[1] / files, futex / files, all[2] / files }' \
            "$WORK/perf-uptree.txt" "$WORK/perf-floor.txt")
    fi
    SYSCALL_TABLE+=$'\n'$(awk -v files="$files" '
        FNR == 1 { side++ }
        $NF == "total" { total[side] = $4 }
        END { printf "| **all** | **%.2f** | **%.2f** |\n", total[1] / files, total[2] / files }' \
        "$WORK/strace-uptree.txt" "$WORK/strace-floor.txt")
}

# ---------------------------------------------------------------------------------------------
# Workloads.

# compare_workload NAME SOURCE DESTINATION EXPECTED_CHANGED WITH_FLOOR [TWIN_DESTINATION]
# With a twin (an identical copy of the source), uptree on the twin takes turns with the rest,
# so that "no slower than the identical twin" is decided within the same rounds.
compare_workload() {
    local name=$1 src=$2 dst=$3 expected=$4 with_floor=$5 twin=${6:-}
    check_uptree "$name" "$expected" "" -s "$src" -d "$dst" -t $THREADS
    check_uptree "$name" "$expected" "" -s "$src" -d "$dst" -t 64
    local commands=(
        "uptree -t 8" "$UPTREE -s $src -d $dst -t 8"
        "uptree -t 64" "$UPTREE -s $src -d $dst -t 64"
        "diff -rq" "diff -rq $src $dst"
        "rsync -rcn" "rsync -rcn $src/ $dst/"
    )
    [ "$with_floor" = 1 ] && commands+=("floor" "$FLOOR read $src $dst $THREADS"
        "floor guarded" "$FLOOR guarded $src $dst $THREADS")
    [ -n "$twin" ] && commands+=("twin" "$UPTREE -s $src -d $twin -t 8")
    time_commands "$name" "" "${commands[@]}"
    peak_rss "$name" "uptree -t 8" "" "$UPTREE" -s "$src" -d "$dst" -t 8
    peak_rss "$name" "uptree -t 64" "" "$UPTREE" -s "$src" -d "$dst" -t 64
}

update_workload() { # NAME SOURCE EMPTY_DESTINATION FILE_COUNT
    local name=$1 src=$2 dst=$3 count=$4
    local prepare="rm -rf $dst && mkdir $dst"
    check_uptree "$name" "$count" "$prepare" -s "$src" -d "$dst" -u -m -t $THREADS
    check_same_tree "$name" "$src" "$dst"
    check_uptree "$name" "$count" "$prepare" -s "$src" -d "$dst" -u -m -t 64
    check_same_tree "$name" "$src" "$dst"
    bash -c "$prepare" && "$FLOOR" copy "$src" "$dst" $THREADS && check_same_tree "$name" "$src" "$dst"
    time_commands "$name" "$prepare" \
        "uptree -t 8" "$UPTREE -s $src -d $dst -u -m -t 8" \
        "uptree -t 64" "$UPTREE -s $src -d $dst -u -m -t 64" \
        "cp -r" "cp -r $src/. $dst/" \
        "rsync -r" "rsync -r $src/ $dst/" \
        "floor" "$FLOOR copy $src $dst $THREADS"
    peak_rss "$name" "uptree -t 8" "$prepare" "$UPTREE" -s "$src" -d "$dst" -u -m -t 8
    peak_rss "$name" "uptree -t 64" "$prepare" "$UPTREE" -s "$src" -d "$dst" -u -m -t 64
    rm -rf "$dst"
}

SMALL_FILES=100000
run_small() {
    say "making the small workload: 100,000 files of 1-8 KiB in 1,000 directories"
    "$MAKE_TREE" small "$WORK/small-src" 1000 100 1024 8192
    cp -a "$WORK/small-src" "$WORK/small-dst"
    compare_workload small "$WORK/small-src" "$WORK/small-dst" 0 1
    count_syscalls small "$WORK/small-src" "$WORK/small-dst" $SMALL_FILES
    # 1% of the files changed (one byte, same size) and 1% missing.
    cp -a "$WORK/small-dst" "$WORK/small-changed"
    "$MAKE_TREE" mutate "$WORK/small-changed" 100
    compare_workload small-changed "$WORK/small-src" "$WORK/small-changed" 2000 0 "$WORK/small-dst"
    rm -rf "$WORK/small-dst" "$WORK/small-changed"
    update_workload update-small "$WORK/small-src" "$WORK/small-new" $SMALL_FILES
    rm -rf "$WORK/small-src"
}

LARGE_COUNT=8
LARGE_MIB=256
run_large() {
    say "making the large workload: 8 files of 256 MiB"
    "$MAKE_TREE" large "$WORK/large-src" $LARGE_COUNT $LARGE_MIB
    cp -a "$WORK/large-src" "$WORK/large-dst"
    compare_workload large "$WORK/large-src" "$WORK/large-dst" 0 1
    cp -a "$WORK/large-dst" "$WORK/large-lastbyte"
    "$MAKE_TREE" lastbyte "$WORK/large-lastbyte"
    compare_workload large-lastbyte "$WORK/large-src" "$WORK/large-lastbyte" $LARGE_COUNT 0 \
        "$WORK/large-dst"
    rm -rf "$WORK/large-dst" "$WORK/large-lastbyte"
    update_workload update-large "$WORK/large-src" "$WORK/large-new" $LARGE_COUNT
    rm -rf "$WORK/large-src"
}

REAL_TREES=(/usr/include /usr/share/doc /usr/share/man)
run_real() {
    say "making the real workload: a copy of ${REAL_TREES[*]}"
    mkdir -p "$WORK/real-src"
    local tree
    for tree in "${REAL_TREES[@]}"; do
        # Regular files and directories only: links in system trees may dangle or loop.
        [ -d "$tree" ] && rsync -r --no-links --times "$tree" "$WORK/real-src/" >/dev/null
    done
    cp -a "$WORK/real-src" "$WORK/real-dst"
    REAL_FILES=$(find "$WORK/real-src" -type f | wc -l)
    REAL_MB=$(du -sm "$WORK/real-src" | cut -f1)
    compare_workload real "$WORK/real-src" "$WORK/real-dst" 0 1
    rm -rf "$WORK/real-src" "$WORK/real-dst"
}

# The quick check (-q) against the byte-exact compare, on unchanged trees of 100,000 files in
# 1,000 directories: of 1-8 KiB (the small workload's sizes, where reading a file costs little
# beside the per-file work that both do) and of 1-64 KiB (every file still read with one read).
# The destination is made by uptree -u -m, whose copies keep the source's modification times (so
# every pair has equal sizes and times, as after an update). rsync -rn, whose default check is
# the same (sizes and times), takes turns with them. The ratio is taken round by round
# (byte-exact / quick in the same round) and its median quoted.
QUICK_FILES=100000
QUICK_TABLE=""
# quick_tree NAME MAX_BYTES: makes, checks and times one quick tree, and adds its table row.
quick_tree() {
    local name=$1 max=$2 src=$WORK/$1-src dst=$WORK/$1-dst
    say "making the $name workload: $QUICK_FILES files of 1-$((max / 1024)) KiB in 1,000 directories, updated into an empty destination"
    "$MAKE_TREE" small "$src" 1000 $((QUICK_FILES / 1000)) 1024 "$max"
    mkdir "$dst"
    check_uptree "$name-update" $QUICK_FILES "" -s "$src" -d "$dst" -u -m -t $THREADS
    check_same_tree "$name" "$src" "$dst"
    check_uptree "$name" 0 "" -s "$src" -d "$dst" -t $THREADS
    check_uptree "$name" 0 "" -s "$src" -d "$dst" -q -t $THREADS
    [ -z "$(rsync -rn --out-format=%n "$src/" "$dst/")" ] ||
        die "$name: rsync -rn finds differences after the update"
    time_commands "$name" "" \
        "uptree -t 8" "$UPTREE -s $src -d $dst -t 8" \
        "uptree -q -t 8" "$UPTREE -s $src -d $dst -q -t 8" \
        "rsync -rn" "rsync -rn $src/ $dst/"
    local ratio rounds
    ratio=$(paired_ratio "$name" "uptree -t 8" "uptree -q -t 8")
    rounds=$(paired_ratios "$name" "uptree -t 8" "uptree -q -t 8" | tr '\n' ' ')
    say "  byte-exact / quick, per round: $rounds; median $ratio"
    QUICK_TABLE+="| 1-$((max / 1024)) KiB | $(seconds "$(median "$name" "uptree -t 8")") | $(seconds "$(median "$name" "uptree -q -t 8")") | $(seconds "$(median "$name" "rsync -rn")") | **$ratio** | $rounds| >= 3 | $(holds "$ratio" ">=" 3) |"$'\n'
    rm -rf "$src" "$dst"
}
run_quick() {
    quick_tree quick 8192
    quick_tree quick-64k 65536
}

# paired_ratios WORKLOAD A B: A's time / B's time in each round, in round order (time_commands
# appends one line per command and round to WORKLOAD.times).
paired_ratios() {
    awk -F, -v a="$2" -v b="$3" '
        $1 == a { ta[++na] = $2 }
        $1 == b { tb[++nb] = $2 }
        END { for (i = 1; i <= na && i <= nb; i++) if (tb[i] > 0) printf "%.2f\n", ta[i] / tb[i] }' \
        "$WORK/$1.times"
}
# paired_ratio WORKLOAD A B: the median of paired_ratios.
paired_ratio() {
    paired_ratios "$@" | sort -g |
        awk '{ v[NR] = $1 } END { if (NR) printf "%.2f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# One wide directory: 200,000 files of 1-8 KiB side by side, where the walk lists one long
# directory and every lookup searches a large one.
WIDE_FILES=200000
run_wide() {
    say "making the wide workload: $WIDE_FILES files of 1-8 KiB in one directory"
    "$MAKE_TREE" small "$WORK/wide-src" 1 $WIDE_FILES 1024 8192
    cp -a "$WORK/wide-src" "$WORK/wide-dst"
    compare_workload wide "$WORK/wide-src" "$WORK/wide-dst" 0 1
    rm -rf "$WORK/wide-src" "$WORK/wide-dst"
}

# Cold cache: identical trees of 1-8 KiB files on a disk file system, the page cache (and the
# kernel's names and inodes) dropped before every run, so that every stat, listing and read goes
# to the disk. The floor takes turns at 8 and at 64 threads, for uptree -t 8 and -t 64.
COLD_FILES=20000
COLD_SKIPPED=""
run_cold() {
    local disk=${UPTREE_BENCH_DISK_DIR:-$BUILD/bench-disk}
    local fs
    fs=$(df -PT "$(dirname "$disk")" 2>/dev/null | awk 'NR == 2 { print $2 }')
    [ -n "$fs" ] || fs=unknown
    if [ "$(id -u)" != 0 ] || [ ! -w /proc/sys/vm/drop_caches ]; then
        COLD_SKIPPED="skipped: dropping the page cache needs root and a writable /proc/sys/vm/drop_caches"
    elif [ "$fs" = tmpfs ] || [ "$fs" = ramfs ] || [ "$fs" = unknown ]; then
        COLD_SKIPPED="skipped: $(dirname "$disk") is on $fs, not on a disk (set UPTREE_BENCH_DISK_DIR)"
    fi
    if [ -n "$COLD_SKIPPED" ]; then
        say "cold cache $COLD_SKIPPED"
        return 0
    fi
    if [ -e "$disk" ]; then
        [ -f "$disk/$MARK" ] || die "$disk exists and was not made by this script"
        rm -rf "$disk"
    fi
    mkdir -p "$disk"
    touch "$disk/$MARK"
    DISK_WORK=$disk
    COLD_FS=$fs
    local src=$disk/cold-src dst=$disk/cold-dst
    say "making the cold workload: $COLD_FILES files of 1-8 KiB in $((COLD_FILES / 100)) directories on $fs"
    "$MAKE_TREE" small "$src" $((COLD_FILES / 100)) 100 1024 8192
    cp -a "$src" "$dst"
    sync
    check_uptree cold 0 "" -s "$src" -d "$dst" -t 64
    time_commands cold "sync; echo 3 > /proc/sys/vm/drop_caches" \
        "uptree -t 8" "$UPTREE -s $src -d $dst -t 8" \
        "uptree -t 64" "$UPTREE -s $src -d $dst -t 64" \
        "diff -rq" "diff -rq $src $dst" \
        "floor -t 8" "$FLOOR read $src $dst 8" \
        "floor -t 64" "$FLOOR read $src $dst 64"
    rm -rf "$disk"
    DISK_WORK=""
}

# Latency: identical trees of 10,000 files of 1-8 KiB, each seen through its own mount of the
# pass-through (bench/latencyfs.c), which delays every lookup, getattr, open, directory read and
# read by UPTREE_BENCH_DELAY_US. Before every run the script waits out the second for which the
# kernel keeps the names and attributes that the pass-through gave, so that each run asks anew.
LATENCY_FILES=10000
LATENCY_DELAY_US=${UPTREE_BENCH_DELAY_US:-500}
LATENCY_SKIPPED=""
run_latency() {
    if [ ! -x "$LATENCYFS" ]; then
        LATENCY_SKIPPED="skipped: uptree_latencyfs was not built (libfuse3 not found)"
    elif [ ! -c /dev/fuse ]; then
        LATENCY_SKIPPED="skipped: /dev/fuse does not exist"
    fi
    if [ -n "$LATENCY_SKIPPED" ]; then
        say "latency $LATENCY_SKIPPED"
        return 0
    fi
    local backing_src=$WORK/latency-backing-src backing_dst=$WORK/latency-backing-dst
    local src=$WORK/latency-src dst=$WORK/latency-dst side
    say "making the latency workload: $LATENCY_FILES files of 1-8 KiB behind a delay of $LATENCY_DELAY_US us"
    "$MAKE_TREE" small "$backing_src" $((LATENCY_FILES / 100)) 100 1024 8192
    cp -a "$backing_src" "$backing_dst"
    mkdir -p "$src" "$dst"
    for side in src dst; do
        local backing=$WORK/latency-backing-$side mount_point=$WORK/latency-$side
        "$LATENCYFS" "$LATENCY_DELAY_US" "$backing" "$mount_point" 2>"$WORK/latencyfs-$side.log" &
        MOUNTED+=("$mount_point")
        local waited
        for waited in $(seq 1 50); do
            mountpoint -q "$mount_point" && break
            sleep 0.1
        done
        mountpoint -q "$mount_point" || die "latency: $LATENCYFS did not mount $mount_point: $(cat "$WORK/latencyfs-$side.log")"
    done
    check_uptree latency 0 "" -s "$src" -d "$dst" -t 64
    time_commands latency "sleep 1.2" \
        "uptree -t 8" "$UPTREE -s $src -d $dst -t 8" \
        "uptree -t 64" "$UPTREE -s $src -d $dst -t 64" \
        "diff -rq" "diff -rq $src $dst" \
        "floor -t 8" "$FLOOR read $src $dst 8" \
        "floor -t 64" "$FLOOR read $src $dst 64"
    for side in src dst; do
        fusermount3 -u "$WORK/latency-$side" 2>/dev/null || umount "$WORK/latency-$side"
    done
    MOUNTED=()
    wait
    rm -rf "$backing_src" "$backing_dst" "$src" "$dst"
}

# The growth of time and memory with the number of files: uptree, diff -rq, rsync -rcn and the
# read floor on identical trees of 10,000, 100,000 and (with million) 1,000,000 files of 1-8 KiB,
# 100 files to a directory up to 1,000 directories. Each size takes its own rounds. The figures
# go into bench/scale.dat and, through gnuplot, into bench/scale.png.
SCALE_SIZES=()
SCALE_LABELS=("uptree -t 8" "uptree -t 64" "diff -rq" "rsync -rcn" "floor")
run_scale() {
    SCALE_SIZES=(10000 100000)
    [ "$SCALE_MILLION" = 1 ] && SCALE_SIZES+=(1000000)
    local n dirs src dst
    for n in "${SCALE_SIZES[@]}"; do
        dirs=$((n / 100))
        [ $dirs -gt 1000 ] && dirs=1000
        src=$WORK/scale-src dst=$WORK/scale-dst
        say "making the scale workload: $n files in $dirs directories"
        "$MAKE_TREE" small "$src" $dirs $((n / dirs)) 1024 8192
        cp -a "$src" "$dst"
        check_uptree "scale-$n" 0 "" -s "$src" -d "$dst" -t $THREADS
        time_commands "scale-$n" "" \
            "uptree -t 8" "$UPTREE -s $src -d $dst -t 8" \
            "uptree -t 64" "$UPTREE -s $src -d $dst -t 64" \
            "diff -rq" "diff -rq $src $dst" \
            "rsync -rcn" "rsync -rcn $src/ $dst/" \
            "floor" "$FLOOR read $src $dst $THREADS"
        peak_rss "scale-$n" "uptree -t 8" "" "$UPTREE" -s "$src" -d "$dst" -t 8
        peak_rss "scale-$n" "uptree -t 64" "" "$UPTREE" -s "$src" -d "$dst" -t 64
        peak_rss "scale-$n" "diff -rq" "" diff -rq "$src" "$dst"
        peak_rss "scale-$n" "rsync -rcn" "" rsync -rcn "$src/" "$dst/"
        peak_rss "scale-$n" "floor" "" "$FLOOR" read "$src" "$dst" $THREADS
        rm -rf "$src" "$dst"
    done
    write_scale_plot
}

# scale.dat: one line per size, the median seconds of every command and then their peak RSS in
# MiB, in the order of SCALE_LABELS; scale.png plots both against the file count.
write_scale_plot() {
    local data=$HERE/scale.dat n label
    {
        printf 'files'
        for label in "${SCALE_LABELS[@]}"; do printf '\t"%s"' "$label"; done
        for label in "${SCALE_LABELS[@]}"; do printf '\t"%s"' "$label"; done
        printf '\n'
        for n in "${SCALE_SIZES[@]}"; do
            printf '%s' "$n"
            for label in "${SCALE_LABELS[@]}"; do printf '\t%s' "$(median "scale-$n" "$label")"; done
            for label in "${SCALE_LABELS[@]}"; do printf '\t%s' "${RSS_MIB["scale-$n $label"]:-}"; done
            printf '\n'
        done
    } >"$data"
    gnuplot <<PLOT
set terminal pngcairo size 1100,450 font ",10"
set output "$HERE/scale.png"
set multiplot layout 1,2 title "Identical trees of 1-8 KiB files, warm page cache ($(date -u '+%Y-%m-%d'))"
set logscale xy
set xrange [5000:2000000]
set key autotitle columnhead
set xlabel "files"
set key top left
set grid
set format x "%.0s%c"
set ylabel "seconds (median)"
plot for [i=2:6] "$data" using 1:i with linespoints
set ylabel "peak resident set, MiB"
plot for [i=7:11] "$data" using 1:i with linespoints
unset multiplot
PLOT
    say "wrote $data and $HERE/scale.png"
}

# The progress line of -g on the small workload: the same comparison with and without it, each
# run through script(1) so that standard error is a terminal and -g draws (a pipe or a file as
# standard error would make -g do nothing at all).
PROGRESS_TABLE=""
run_progress() {
    command -v script >/dev/null || die "script(1) is missing (Debian package bsdutils)"
    say "making the progress workload: the small workload, 100,000 files"
    "$MAKE_TREE" small "$WORK/progress-src" 1000 100 1024 8192
    cp -a "$WORK/progress-src" "$WORK/progress-dst"
    local base="$UPTREE -s $WORK/progress-src -d $WORK/progress-dst -t $THREADS -n"
    time_commands progress "" \
        "without -g" "script -qec '$base' /dev/null" \
        "with -g" "script -qec '$base -g' /dev/null"
    rm -rf "$WORK/progress-src" "$WORK/progress-dst"
    local without with
    without=$(median progress "without -g")
    with=$(median progress "with -g")
    PROGRESS_TABLE="| small, through a terminal | $(seconds "$without") | $(seconds "$with") | $(ratio "$with" "$without") | $(holds "$(ratio "$with" "$without")" "<=" 1.02) |"
}

# io.dat: the median seconds of every command of the cold and latency workloads that ran, one
# line per workload; io.png shows them side by side (a logarithmic scale, for diff -rq through
# the latency pass-through takes tens of times as long as the rest).
IO_LABELS=("uptree -t 8" "uptree -t 64" "diff -rq" "floor -t 8" "floor -t 64")
write_io_plot() {
    [ -n "$(median cold "uptree -t 8")$(median latency "uptree -t 8")" ] || return 0
    local data=$HERE/io.dat name label
    {
        printf 'workload'
        for label in "${IO_LABELS[@]}"; do printf '\t"%s"' "$label"; done
        printf '\n'
        for name in cold latency; do
            [ -n "$(median "$name" "uptree -t 8")" ] || continue
            if [ "$name" = cold ]; then
                printf '"cold cache, %s files"' "$COLD_FILES"
            else
                printf '"latency %s us, %s files"' "$LATENCY_DELAY_US" "$LATENCY_FILES"
            fi
            for label in "${IO_LABELS[@]}"; do printf '\t%s' "$(median "$name" "$label")"; done
            printf '\n'
        done
    } >"$data"
    gnuplot <<PLOT
set terminal pngcairo size 900,450 font ",10"
set output "$HERE/io.png"
set title "Identical trees of 1-8 KiB files: cold page cache on disk, and a delay on every request ($(date -u '+%Y-%m-%d'))"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set logscale y
set yrange [0.05:*]
set ylabel "seconds (median)"
set key top left autotitle columnhead
set grid ytics
plot for [i=2:6] "$data" using i:xtic(1)
PLOT
    say "wrote $data and $HERE/io.png"
}

MICRO_TABLE=""
run_micro() {
    say "micro-benchmarks"
    local csv=$WORK/micro.csv
    UPTREE_BENCH_DIR=$WORK "$MICRO" --benchmark_repetitions="$RUNS" \
        --benchmark_report_aggregates_only=true --benchmark_format=csv >"$csv" 2>/dev/null
    # name,iterations,real_time,cpu_time,time_unit,bytes_per_second,...
    MICRO_TABLE=$(awk -F, '
        /_median"?,/ {
            name = $1; gsub(/"/, "", name); sub(/_median$/, "", name); sub(/\/real_time$/, "", name)
            label = $8; gsub(/"/, "", label)
            if (label != "") name = name " `" label "`"
            rate = $6 == "" ? "" : sprintf("%.2f GB/s", $6 / 1e9)
            if ($5 == "ns" && $3 >= 1000)
                time = sprintf("%.2f us", $3 / 1000)
            else
                time = sprintf("%.3g %s", $3, $5)
            printf "| %s | %s | %s |\n", name, time, rate
        }' "$csv")
}

# ---------------------------------------------------------------------------------------------
# The table.

median() { printf '%s' "${MEDIAN["$1 $2"]:-}"; }
# ratio A B: A / B to two places, or "n/a".
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "n/a"; else printf "%.2f", a / b }'; }
seconds() { awk -v s="$1" 'BEGIN { if (s == "") print "n/a"; else printf "%.3f s", s }'; }
# holds A OP B: whether the comparison holds, as "yes"/"no".
holds() { awk -v a="$1" -v b="$3" -v op="$2" 'BEGIN { if (a == "" || b == "") { print "n/a"; exit }
    r = (op == "<=") ? a <= b : a >= b; print r ? "yes" : "no" }'; }

ROWS=""
add_row() { # WORKLOAD PEER1 PEER2 TARGET_TEXT MET
    local w=$1 p1=$2 p2=$3 target=$4 met=$5
    local u8 u64 a b f
    u8=$(median "$w" "uptree -t 8")
    [ -n "$u8" ] || return 0
    u64=$(median "$w" "uptree -t 64")
    a=$(median "$w" "$p1")
    b=$(median "$w" "$p2")
    f=$(median "$w" floor)
    local floor_cell="-" floor_ratio="-"
    if [ -n "$f" ]; then
        floor_cell=$(seconds "$f")
        floor_ratio=$(ratio "$u8" "$f")
    fi
    ROWS+="| $w | $(seconds "$u8") | $(seconds "$u64") ($(ratio "$u64" "$u8")) | $p1 $(seconds "$a") | **$(ratio "$a" "$u8")** | $p2 $(seconds "$b") | **$(ratio "$b" "$u8")** | $floor_cell | $floor_ratio | $target | $met |"$'\n'
}

OTHER=""
add_other() { OTHER+="| $1 | $2 | $3 |"$'\n'; }

make_report() {
    local m
    m=$(median small "uptree -t 8")
    add_row small "diff -rq" "rsync -rcn" "uptree/floor <= 1.15" \
        "$(holds "$(ratio "$m" "$(median small floor)")" "<=" 1.15)"
    add_row small-changed "diff -rq" "rsync -rcn" "no slower than small (same rounds)" \
        "$(holds "$(ratio "$(median small-changed "uptree -t 8")" "$(median small-changed twin)")" "<=" 1.05)"
    m=$(median large "uptree -t 8")
    add_row large "diff -rq" "rsync -rcn" "floor/uptree >= 0.8" \
        "$(holds "$(ratio "$(median large floor)" "$m")" ">=" 0.8)"
    add_row large-lastbyte "diff -rq" "rsync -rcn" "no slower than large (same rounds)" \
        "$(holds "$(ratio "$(median large-lastbyte "uptree -t 8")" "$(median large-lastbyte twin)")" "<=" 1.05)"
    add_row real "diff -rq" "rsync -rcn" "uptree/floor <= 1.5" \
        "$(holds "$(ratio "$(median real "uptree -t 8")" "$(median real floor)")" "<=" 1.5)"
    add_row wide "diff -rq" "rsync -rcn" "uptree/floor <= 1.25" \
        "$(holds "$(ratio "$(median wide "uptree -t 8")" "$(median wide floor)")" "<=" 1.25)"
    add_row update-small "cp -r" "rsync -r" "cp -r/uptree >= 2.5, uptree/floor <= 1.2" \
        "$(holds "$(ratio "$(median update-small "cp -r")" "$(median update-small "uptree -t 8")")" ">=" 2.5)/$(holds "$(ratio "$(median update-small "uptree -t 8")" "$(median update-small floor)")" "<=" 1.2)"
    add_row update-large "cp -r" "rsync -r" "cp -r/uptree >= 3" \
        "$(holds "$(ratio "$(median update-large "cp -r")" "$(median update-large "uptree -t 8")")" ">=" 3)"

    local w
    for w in small-changed large-lastbyte; do
        [ -n "$(median "$w" twin)" ] || continue
        add_other "$w / identical twin, same rounds" \
            "$(seconds "$(median "$w" "uptree -t 8")") / $(seconds "$(median "$w" twin)") = $(ratio "$(median "$w" "uptree -t 8")" "$(median "$w" twin)")" \
            "$(holds "$(ratio "$(median "$w" "uptree -t 8")" "$(median "$w" twin)")" "<=" 1.05)"
    done
    for w in small small-changed large large-lastbyte real wide update-small update-large; do
        [ -n "$(median "$w" "uptree -t 8")" ] || continue
        add_other "$w: -t 64 / -t 8" "$(ratio "$(median "$w" "uptree -t 64")" "$(median "$w" "uptree -t 8")")" \
            "$(holds "$(ratio "$(median "$w" "uptree -t 64")" "$(median "$w" "uptree -t 8")")" "<=" 1.05)"
    done
    # The guarded floor adds uptree's writer probe and no-link source opens to the read floor:
    # uptree / guarded floor is uptree's own overhead, guarded floor / floor the cost of those
    # two checks.
    for w in small wide; do
        [ -n "$(median "$w" "floor guarded")" ] || continue
        add_other "$w: uptree -t 8 / guarded floor" \
            "$(ratio "$(median "$w" "uptree -t 8")" "$(median "$w" "floor guarded")")" "-"
        add_other "$w: guarded floor / floor" \
            "$(ratio "$(median "$w" "floor guarded")" "$(median "$w" floor)")" "-"
    done
    for w in small small-changed large large-lastbyte real wide update-small update-large; do
        [ -n "${RSS_MIB["$w uptree -t 8"]:-}" ] || continue
        local limit="-"
        [ "$w" = large ] && limit=$(holds "${RSS_MIB["$w uptree -t 64"]}" "<=" 64)
        add_other "$w: peak RSS -t 8 / -t 64" \
            "${RSS_MIB["$w uptree -t 8"]} MiB / ${RSS_MIB["$w uptree -t 64"]} MiB" "$limit"
    done
    local f
    f=$(median large floor)
    [ -n "$f" ] && add_other "large: floor throughput" \
        "$(awk -v s="$f" -v n=$((2 * LARGE_COUNT * LARGE_MIB)) 'BEGIN { printf "%.1f GB/s", n * 1048576 / s / 1e9 }')" "-"
    m=$(median large "uptree -t 8")
    [ -n "$m" ] && add_other "large: uptree throughput" \
        "$(awk -v s="$m" -v n=$((2 * LARGE_COUNT * LARGE_MIB)) 'BEGIN { printf "%.1f GB/s", n * 1048576 / s / 1e9 }')" "-"

    local fs
    fs=$(df -PT "$(dirname "$WORK")" | awk 'NR == 2 { print $2 }')
    REPORT="Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores ($(uname -sr), workloads on $fs),
medians of $RUNS interleaved runs after one warm-up, warm page cache, -t 8 unless said. Ratios are peer/uptree
(above 1: uptree is faster) and uptree/floor (1 is the floor). The real tree: ${REAL_FILES:-?} files,
${REAL_MB:-?} MB.

| workload | uptree -t 8 | uptree -t 64 (/ -t 8) | peer 1 | peer 1 / uptree | peer 2 | peer 2 / uptree | floor | uptree / floor | target | met |
|---|---|---|---|---|---|---|---|---|---|---|
${ROWS}
| check | value | met |
|---|---|---|
${OTHER}"
    if [ -n "$(median cold "uptree -t 8")$(median latency "uptree -t 8")$COLD_SKIPPED$LATENCY_SKIPPED" ]; then
        REPORT+="
Cold cache and latency (identical trees of 1-8 KiB files; each uptree against the floor at the
same thread count, diff -rq against uptree -t 64):

| workload | uptree -t 8 | uptree -t 64 | diff -rq | diff -rq / uptree -t 64 | floor -t 8 | floor -t 64 | uptree / floor, -t 8 | uptree / floor, -t 64 | target | met |
|---|---|---|---|---|---|---|---|---|---|---|
"
        local name text target met
        for name in cold latency; do
            if [ "$name" = cold ]; then
                text="cold: $COLD_FILES files on ${COLD_FS:-disk}, page cache dropped"
                target="-t 8 <= 1.1, -t 64 <= 1.05"
                met=$(holds "$(ratio "$(median cold "uptree -t 8")" "$(median cold "floor -t 8")")" "<=" 1.1)/$(holds "$(ratio "$(median cold "uptree -t 64")" "$(median cold "floor -t 64")")" "<=" 1.05)
                [ -n "$COLD_SKIPPED" ] && { REPORT+="| cold | $COLD_SKIPPED | | | | | | | | | |"$'\n'; continue; }
            else
                text="latency: $LATENCY_FILES files, $LATENCY_DELAY_US us a request"
                target="diff/uptree >= 40, -t 64 <= 1.1"
                met=$(holds "$(ratio "$(median latency "diff -rq")" "$(median latency "uptree -t 64")")" ">=" 40)/$(holds "$(ratio "$(median latency "uptree -t 64")" "$(median latency "floor -t 64")")" "<=" 1.1)
                [ -n "$LATENCY_SKIPPED" ] && { REPORT+="| latency | $LATENCY_SKIPPED | | | | | | | | | |"$'\n'; continue; }
            fi
            [ -n "$(median "$name" "uptree -t 8")" ] || continue
            REPORT+="| $text | $(seconds "$(median "$name" "uptree -t 8")") | $(seconds "$(median "$name" "uptree -t 64")") | $(seconds "$(median "$name" "diff -rq")") | **$(ratio "$(median "$name" "diff -rq")" "$(median "$name" "uptree -t 64")")** | $(seconds "$(median "$name" "floor -t 8")") | $(seconds "$(median "$name" "floor -t 64")") | $(ratio "$(median "$name" "uptree -t 8")" "$(median "$name" "floor -t 8")") | $(ratio "$(median "$name" "uptree -t 64")" "$(median "$name" "floor -t 64")") | $target | $met |"$'\n'
        done
        [ -f "$HERE/io.png" ] && [ -n "$(median cold "uptree -t 8")$(median latency "uptree -t 8")" ] &&
            REPORT+="
![cold cache and latency, seconds per command](io.png)
"
    fi
    if [ -n "$SYSCALL_TABLE" ]; then
        REPORT+="
System calls per file pair on the small workload (strace -c -f, every thread; -t 8):

| call | uptree | floor |
|---|---|---|
$SYSCALL_TABLE
"
    fi
    if [ -n "$UNTRACED_COUNTS" ]; then
        REPORT+="
The same run counted without strace (perf stat, all system calls per file pair): $UNTRACED_COUNTS.
"
    fi
    if [ ${#SCALE_SIZES[@]} -gt 0 ]; then
        REPORT+="
Growth with the number of files (identical trees of 1-8 KiB files, medians of $RUNS rounds; peak
RSS in MiB; plotted in scale.png):

| files | uptree -t 8 | uptree -t 64 | diff -rq | rsync -rcn | floor | uptree / floor | diff -rq / uptree | RSS uptree -t 8 / -t 64 / diff / rsync / floor |
|---|---|---|---|---|---|---|---|---|
"
        local n
        for n in "${SCALE_SIZES[@]}"; do
            REPORT+="| $n | $(seconds "$(median "scale-$n" "uptree -t 8")") | $(seconds "$(median "scale-$n" "uptree -t 64")") | $(seconds "$(median "scale-$n" "diff -rq")") | $(seconds "$(median "scale-$n" "rsync -rcn")") | $(seconds "$(median "scale-$n" floor)") | $(ratio "$(median "scale-$n" "uptree -t 8")" "$(median "scale-$n" floor)") | $(ratio "$(median "scale-$n" "diff -rq")" "$(median "scale-$n" "uptree -t 8")") | ${RSS_MIB["scale-$n uptree -t 8"]:-} / ${RSS_MIB["scale-$n uptree -t 64"]:-} / ${RSS_MIB["scale-$n diff -rq"]:-} / ${RSS_MIB["scale-$n rsync -rcn"]:-} / ${RSS_MIB["scale-$n floor"]:-} |"$'\n'
        done
        REPORT+="
![time and memory against the number of files](scale.png)
"
    fi
    if [ -n "$PROGRESS_TABLE" ]; then
        REPORT+="
The progress line of -g (medians of $RUNS interleaved rounds; target: with / without <= 1.02):

| workload | without -g | with -g | with / without | met |
|---|---|---|---|---|
$PROGRESS_TABLE
"
    fi
    if [ -n "$QUICK_TABLE" ]; then
        REPORT+="
The quick check on unchanged trees of $QUICK_FILES files made by \`uptree -u -m\` (medians of
$RUNS rounds; the ratio is the median of the rounds' own ratios):

| file sizes | uptree (byte-exact) | uptree -q | rsync -rn | byte-exact / -q, paired | per round | target | met |
|---|---|---|---|---|---|---|---|
$QUICK_TABLE"
    fi
    if [ -n "$MICRO_TABLE" ]; then
        REPORT+="
Micro-benchmarks (medians of $RUNS repetitions):

| benchmark | time | rate |
|---|---|---|
$MICRO_TABLE
"
    fi
}

write_readme() {
    local readme=$HERE/README.md begin='<!-- results: written by run.sh -->' end='<!-- end of results -->'
    [ -f "$readme" ] && grep -qF "$begin" "$readme" || die "$readme lacks the results markers"
    local block=$WORK/results.md
    printf '%s\n%s\n%s\n' "$begin" "$REPORT" "$end" >"$block"
    awk -v begin="$begin" -v end="$end" -v block="$block" '
        $0 == begin { while ((getline line < block) > 0) print line; skip = 1; next }
        $0 == end { skip = 0; next }
        !skip { print }' "$readme" >"$WORK/README.new"
    cp "$WORK/README.new" "$readme"
    say "wrote the results into $readme"
}

install_missing
build
prepare_workdir
wanted small && run_small
wanted large && run_large
wanted real && run_real
wanted wide && run_wide
wanted scale && run_scale
wanted cold && run_cold
wanted latency && run_latency
write_io_plot
wanted micro && run_micro
wanted progress && run_progress
wanted quick && run_quick
make_report
printf '%s\n' "$REPORT"
[ "$WRITE_README" = 1 ] && write_readme
exit 0
