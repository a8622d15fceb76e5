// micro_bench.cpp: the hot pieces of uptree, one at a time (Google Benchmark).
//
// - A thread's start and end through the platform layer, the way the pool does it: alone
//   (CreateThread, WaitForSingleObject, CloseHandle), and with 8 in flight, refilling the
//   lowest ended slot as AcquireJobSlot does. A raw pthread_create and pthread_join beside them
//   shows what the layer saves.
// - CompareFiles on an identical pair of small files and of large files, and beside it the
//   plain open, fstat, read and close of the small pair and what the layer adds to that: the
//   lookup before each open and the writer probe (a read lease).
// - JoinPath.
//
// The file pairs are made under $UPTREE_BENCH_DIR (default /dev/shm/uptree-bench) and removed
// at the end.
#include "jobs/jobs.h"
#include "walk/walk.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#define SMALL_PAIR_BYTES (4u * 1024u)
#define LARGE_PAIR_BYTES (64u * 1024u * 1024u)
#define HAND_OFF_SLOTS 8

static char WorkDirectory[PATH_BUFFER_SIZE];

static DWORD WINAPI EmptyRoutine(LPVOID argument)
{
    benchmark::DoNotOptimize(argument);
    return 0;
}

static void *EmptyPthread(void *argument)
{
    benchmark::DoNotOptimize(argument);
    return NULL;
}

static void BM_ThreadStartEnd(benchmark::State &state)
{
    for (auto _ : state) {
        DWORD id;
        HANDLE thread = CreateThread(NULL, 0, EmptyRoutine, NULL, 0, &id);
        if (!thread) {
            state.SkipWithError("CreateThread failed");
            break;
        }
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
}
BENCHMARK(BM_ThreadStartEnd)->UseRealTime();

// One start per iteration with HAND_OFF_SLOTS threads kept in flight.
static void BM_ThreadHandOff8(benchmark::State &state)
{
    HANDLE slots[HAND_OFF_SLOTS];
    DWORD id;
    for (int k = 0; k < HAND_OFF_SLOTS; ++k)
        slots[k] = CreateThread(NULL, 0, EmptyRoutine, NULL, 0, &id);
    for (auto _ : state) {
        DWORD result = WaitForMultipleObjects(HAND_OFF_SLOTS, slots, FALSE, INFINITE);
        DWORD k = result - WAIT_OBJECT_0;
        if (k >= HAND_OFF_SLOTS) {
            state.SkipWithError("wait failed");
            break;
        }
        CloseHandle(slots[k]);
        slots[k] = CreateThread(NULL, 0, EmptyRoutine, NULL, 0, &id);
        if (!slots[k]) {
            state.SkipWithError("CreateThread failed");
            break;
        }
    }
    for (int k = 0; k < HAND_OFF_SLOTS; ++k) {
        if (slots[k]) {
            WaitForSingleObject(slots[k], INFINITE);
            CloseHandle(slots[k]);
        }
    }
}
BENCHMARK(BM_ThreadHandOff8)->UseRealTime();

static void BM_RawPthreadStartJoin(benchmark::State &state)
{
    for (auto _ : state) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, EmptyPthread, NULL) != 0) {
            state.SkipWithError("pthread_create failed");
            break;
        }
        pthread_join(thread, NULL);
    }
}
BENCHMARK(BM_RawPthreadStartJoin)->UseRealTime();

static BOOL WriteBytes(const char *path, SIZE_T size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return FALSE;
    char block[4096];
    for (SIZE_T i = 0; i < sizeof block; ++i)
        block[i] = (char)(i * 131 + 7);
    BOOL ok = TRUE;
    for (SIZE_T done = 0; ok && done < size;) {
        SIZE_T count = size - done < sizeof block ? size - done : sizeof block;
        ok = write(fd, block, count) == (ssize_t)count;
        done += count;
    }
    return close(fd) == 0 && ok;
}

// Fills job with an identical pair of files of the given size, named after tag.
static BOOL MakePair(const char *tag, SIZE_T size, FileJob *job)
{
    memset(job, 0, sizeof *job);
    int sourceLength =
        snprintf(job->sourcePath, sizeof job->sourcePath, "%s/%s-source.dat", WorkDirectory, tag);
    int destinationLength = snprintf(job->destinationPath, sizeof job->destinationPath,
                                     "%s/%s-destination.dat", WorkDirectory, tag);
    if (sourceLength < 0 || (size_t)sourceLength >= sizeof job->sourcePath ||
        destinationLength < 0 || (size_t)destinationLength >= sizeof job->destinationPath)
        return FALSE;
    return WriteBytes(job->sourcePath, size) && WriteBytes(job->destinationPath, size);
}

static void RemovePair(const FileJob *job)
{
    unlink(job->sourcePath);
    unlink(job->destinationPath);
}

static void CompareBenchmark(benchmark::State &state, const char *tag, SIZE_T size)
{
    FileJob job;
    if (!MakePair(tag, size, &job)) {
        state.SkipWithError("cannot make the file pair");
        RemovePair(&job);
        return;
    }
    for (auto _ : state) {
        SourceState source;
        memset(&source, 0, sizeof source);
        CompareResult result = CompareFiles(&job, &source);
        if (result != SAME) {
            state.SkipWithError("identical files did not compare SAME");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size * 2);
    RemovePair(&job);
}

static void BM_CompareFilesSmall(benchmark::State &state)
{
    CompareBenchmark(state, "small", SMALL_PAIR_BYTES);
}
BENCHMARK(BM_CompareFilesSmall)->UseRealTime();

static void BM_CompareFilesLarge(benchmark::State &state)
{
    CompareBenchmark(state, "large", LARGE_PAIR_BYTES);
}
BENCHMARK(BM_CompareFilesLarge)->UseRealTime()->Unit(benchmark::kMillisecond);

// What the same pair costs without the layer's guarantees: open, fstat, read and close each
// file, as the read floor does. The difference to BM_CompareFilesSmall is the price of the
// writer probe, the check before the open and the change check.
static void BM_RawPairRead(benchmark::State &state)
{
    FileJob job;
    if (!MakePair("raw", SMALL_PAIR_BYTES, &job)) {
        state.SkipWithError("cannot make the file pair");
        RemovePair(&job);
        return;
    }
    char buffer[SMALL_PAIR_BYTES];
    for (auto _ : state) {
        for (const char *path : {job.sourcePath, job.destinationPath}) {
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            struct stat st;
            if (fd < 0 || fstat(fd, &st) != 0 || read(fd, buffer, sizeof buffer) < 0) {
                state.SkipWithError("cannot read the file pair");
                break;
            }
            close(fd);
        }
    }
    RemovePair(&job);
}
BENCHMARK(BM_RawPairRead)->UseRealTime();

// The pieces of that price, one file at a time: the lookup before the open (a stat of the
// path), and the writer probe (a read lease taken and given back on an open file).
static void BM_StatBeforeOpen(benchmark::State &state)
{
    FileJob job;
    if (!MakePair("stat", SMALL_PAIR_BYTES, &job)) {
        state.SkipWithError("cannot make the file pair");
        RemovePair(&job);
        return;
    }
    for (auto _ : state) {
        struct stat st;
        benchmark::DoNotOptimize(stat(job.sourcePath, &st));
    }
    RemovePair(&job);
}
BENCHMARK(BM_StatBeforeOpen)->UseRealTime();

static void BM_WriterProbe(benchmark::State &state)
{
    FileJob job;
    if (!MakePair("probe", SMALL_PAIR_BYTES, &job)) {
        state.SkipWithError("cannot make the file pair");
        RemovePair(&job);
        return;
    }
    int fd = open(job.sourcePath, O_RDONLY | O_CLOEXEC);
    for (auto _ : state) {
        if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
            state.SkipWithError("no read lease here");
            break;
        }
        fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    close(fd);
    RemovePair(&job);
}
BENCHMARK(BM_WriterProbe)->UseRealTime();

static void BM_JoinPath(benchmark::State &state)
{
    char out[PATH_BUFFER_SIZE];
    const char *dir = "/srv/data/projects/uptree/src/d0123";
    for (auto _ : state) {
        benchmark::DoNotOptimize(JoinPath(dir, "f0042.dat", out));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_JoinPath);

// One -x pattern against one name or relative path, as the walk matches each entry: patterns
// that fail on their head or tail (most names), ones whose stars must be followed, and many stars
// against a name that nearly matches, which is bounded by the pattern's length times the name's.
static void BM_PatternMatches(benchmark::State &state)
{
    static const struct {
        const char *pattern;
        const char *text;
    } cases[] = {
        {"*.o", "f0042.dat"},
        {"node_modules", "f0042.dat"},
        {"*.tmp*", "f0042.dat"},
        {"d01*/**/f00*", "d0123/sub/f0042.dat"},
        {"*a*a*a*a*a*a*a*a*a*a*a*a*c*", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    };
    const auto &c = cases[state.range(0)];
    state.SetLabel(c.pattern);
    for (auto _ : state)
        benchmark::DoNotOptimize(PatternMatches(c.pattern, c.text));
}
BENCHMARK(BM_PatternMatches)->DenseRange(0, 4);

int main(int argc, char **argv)
{
    const char *base = getenv("UPTREE_BENCH_DIR");
    snprintf(WorkDirectory, sizeof WorkDirectory, "%s/micro-%d",
             base && *base ? base : "/dev/shm/uptree-bench", (int)getpid());
    char parent[PATH_BUFFER_SIZE];
    snprintf(parent, sizeof parent, "%s", WorkDirectory);
    *strrchr(parent, '/') = 0;
    BOOL madeParent = mkdir(parent, 0755) == 0;
    if (mkdir(WorkDirectory, 0755) != 0) {
        fprintf(stderr, "micro_bench: cannot create %s\n", WorkDirectory);
        return 1;
    }
    Settings.sizeLimit = DEFAULT_SIZE_LIMIT;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rmdir(WorkDirectory);
    if (madeParent)
        rmdir(parent);
    return 0;
}
