// thread.cpp: Win32 threads and waits on POSIX threads, with a cache of idle OS threads.
//
// It implements only what the tool uses: CreateThread without CREATE_SUSPENDED, handles that
// are signalled when their routine returns, and waits without a time-out (INFINITE). There is no
// ResumeThread, ExitThread or GetExitCodeThread, and a call outside that range (a suspended
// start, a finite wait) fails with ERROR_NOT_SUPPORTED.
//
// The tool starts one thread per file, and creating and joining a pthread costs more than the
// comparison of a small file. So a Win32 thread here is a record (ThreadRecord) that an OS thread
// runs, and an OS thread whose routine has returned parks in a small cache until CreateThread
// hands it the next record. Each routine still runs alone on an OS thread for as long as it runs;
// only the OS thread outlives it. A routine that asks for a stack larger than the default gets an
// OS thread of its own with that stack, which ends with the routine.
//
// The cache is a stack that an OS thread whose routine has returned joins without a lock, and that
// only CreateThread takes from, under one mutex (ThreadLock), which also guards the free list and
// the hand-over to a sleeping OS thread; a lock on the join made the threads that end at once queue
// behind one another and behind CreateThread. A record is referenced by the creator's handle and by
// the OS thread that runs it, and is freed when both are gone. The end of a routine is announced
// through the record's ended flag and, only when a sleeping wait waits for that very record, by
// advancing one futex word (EndCount) that all sleeping waits sleep on; an idle OS thread sleeps on
// a futex word of its own, which CreateThread sets and wakes when it hands it a record. So a sleep
// costs one futex call on each side and takes no lock: condition variables, which need the mutex on
// both sides, made the sleeping hand-off about 1.5 times slower for the whole run.
//
// Handing a routine to a cached OS thread and seeing it end lie on the path of every file, so
// neither side goes to sleep at once: an idle OS thread polls for its next record, and a wait polls
// the ended flags of its records, each for at most SPIN_NANOSECONDS, before sleeping. Idle threads
// poll only on processors that no routine needs (TakePollingTurn). While files keep coming, a start
// then costs a few memory accesses rather than a futex wake and a context switch on each side; on a
// busy machine a run of small files that sleeps at once takes about 1.6 times as long as one that
// polls first. The ended flags, the references and the futex words are therefore read without the
// lock (atomically).
//
// Wake-ups are sent after the lock is released: a thread woken while the lock is still held
// would at once block on it again. To make a late wake-up safe, the bookkeeping record of an OS
// thread (OsThread) is never freed: when its OS thread ends it goes to a free list and serves the
// next new OS thread, so a wake-up that arrives late meets a live futex word, and every sleeper
// re-checks what it waits for.
//
// A lock or wait call that fails means that the lock itself is broken, which only a bug can do;
// the process aborts there rather than go on without the exclusion it relies on.
#include "posix.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

// Idle OS threads kept for reuse (an OS thread that finds this many already idle when its routine
// returns ends instead; threads that end at once may leave a few more). The tool runs at most 64
// workers at once.
#define MAX_IDLE_THREADS 64
// How long an idle OS thread polls for its next routine, and a wait for its handles, before
// sleeping. A small file takes a worker about 20 microseconds.
#define SPIN_NANOSECONDS 50000L
// The words that every start and end of a routine writes each have a cache line of their own
// (CACHE_LINE_SIZE), so that the threads that write one do not slow down the readers of the
// others, or of whatever the linker would otherwise place beside them.
#define CACHE_LINE_SIZE 64

struct OsThread;

struct ThreadRecord {
    DWORD kind;
    LPTHREAD_START_ROUTINE routine;
    LPVOID argument;
    DWORD id;
    BOOL ended;        // atomic; set once the routine has returned
    int references;    // atomic: the creator's handle and the running routine
    int sleepingWaits; // atomic: waits asleep on ThreadEnded that this record's end concerns
};

// One OS thread. `job` is the record it is to run next, NULL while it is idle in the cache.
struct OsThread {
    int wake;          // futex word: set to 1 (atomically) by the thread that hands it a job
    ThreadRecord *job; // atomic reads; set under ThreadLock
    BOOL sleeping;     // under ThreadLock: idle and blocked on wake rather than polling
    OsThread *next;    // in the idle stack (atomic) or the free list (under ThreadLock)
    BOOL cached;       // may park in the cache when its routine has returned
};

// Adaptive: the lock is held for a few instructions at a time, so a contender spins briefly
// before it sleeps.
alignas(CACHE_LINE_SIZE) static pthread_mutex_t ThreadLock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
// The futex word of every sleeping wait: advanced, and its sleepers woken, only when a record
// ends that some sleeping wait is waiting for (ThreadRecord.sleepingWaits).
alignas(CACHE_LINE_SIZE) static int EndCount;
alignas(CACHE_LINE_SIZE) static int RunningRoutines; // atomic: routines that run now
alignas(CACHE_LINE_SIZE) static int PollingIdleThreads; // atomic: idle OS threads that poll now
// The cache of idle OS threads, a stack (see PushIdleThread), and its size, written together.
struct IdleCache {
    OsThread *top;
    int count;
};
alignas(CACHE_LINE_SIZE) static IdleCache IdleThreads;
// Read on every poll, written once at start-up (InitThreadState): kept off the lines above.
alignas(CACHE_LINE_SIZE) static int ProcessorCount = 1; // processors this process may run on
static OsThread *FreeOsThreads; // records of OS threads that ended, for the next ones
static DWORD NextThreadId = 4; // Windows thread ids are non-zero multiples of 4
static size_t DefaultStackSize;
static pthread_once_t ThreadStateOnce = PTHREAD_ONCE_INIT;

// Takes the result of a pthread lock or unlock call, and aborts if it failed.
static void CheckLockCall(int result)
{
    if (result != 0)
        abort();
}

// Sleeps while the futex word at address holds expected (or until a wake-up), and wakes up to
// count sleepers on it. A futex call that fails for another reason than the word having changed
// or a signal can only be a bug, and aborts the process.
static void FutexWait(int *address, int expected)
{
    if (syscall(SYS_futex, address, FUTEX_WAIT_PRIVATE, expected, NULL, NULL, 0) != 0 &&
        errno != EAGAIN && errno != EINTR)
        abort();
}

static void FutexWake(int *address, int count)
{
    if (syscall(SYS_futex, address, FUTEX_WAKE_PRIVATE, count, NULL, NULL, 0) < 0)
        abort();
}

static void InitThreadState(void)
{
    cpu_set_t processors;
    if (sched_getaffinity(0, sizeof processors, &processors) == 0)
        ProcessorCount = CPU_COUNT(&processors);
    else
        ProcessorCount = (int)sysconf(_SC_NPROCESSORS_ONLN);
    if (ProcessorCount < 1)
        ProcessorCount = 1;

    pthread_attr_t defaults;
    DefaultStackSize = 0;
    if (pthread_attr_init(&defaults) == 0) {
        pthread_attr_getstacksize(&defaults, &DefaultStackSize);
        pthread_attr_destroy(&defaults);
    }
}

// Whether as many routines run as the process has processors. Polling then takes a processor
// from a routine (and makes the scheduler favour the poller less when it is needed), so every
// wait sleeps at once, as it would without the polls.
static BOOL ProcessorsBusy(void)
{
    return __atomic_load_n(&RunningRoutines, __ATOMIC_RELAXED) >= ProcessorCount;
}

// Whether a poll that began at start has used up its time. Read the clock only every 64 steps.
static BOOL SpinOver(const struct timespec *start, unsigned steps)
{
    if (steps % 64 != 0)
        return FALSE;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start->tv_sec) * 1000000000L + (now.tv_nsec - start->tv_nsec) >
           SPIN_NANOSECONDS;
}

static ThreadRecord *ThreadRecordOf(HANDLE handle)
{
    if (HandleKindOf(handle) != HANDLE_KIND_THREAD) {
        SetLastError(ERROR_INVALID_HANDLE);
        return NULL;
    }
    return (ThreadRecord *)handle;
}

// Drops one reference; the last one frees the record.
static void ReleaseRecord(ThreadRecord *record)
{
    if (__atomic_sub_fetch(&record->references, 1, __ATOMIC_ACQ_REL) == 0) {
        record->kind = 0;
        free(record);
    }
}

// Marks the record ended and wakes the sleeping waits for it. Called without ThreadLock by the
// OS thread that ran the record, once it has joined the cache or retired. The flag is set before
// sleepingWaits is read, and a sleeping wait counts itself in sleepingWaits before it reads
// EndCount and then the flag (all sequentially consistent), so either the wait sees the flag or
// this sees the wait and advances EndCount past the value the wait sleeps on. Ends that no
// sleeping wait concerns wake nobody: the walk's own long wait must not be woken by every file.
static void EndRecord(ThreadRecord *record)
{
    __atomic_store_n(&record->ended, TRUE, __ATOMIC_SEQ_CST);
    BOOL wake = __atomic_load_n(&record->sleepingWaits, __ATOMIC_SEQ_CST) > 0;
    ReleaseRecord(record);
    if (wake) {
        __atomic_add_fetch(&EndCount, 1, __ATOMIC_SEQ_CST);
        FutexWake(&EndCount, INT_MAX);
    }
}

// Whether an idle OS thread may poll, counting it among the pollers when it may. Idle threads
// poll only on processors that no routine of the process runs on and no other idle thread polls
// on, one processor being left for the thread that starts the routines: a poll that took a
// processor from a routine would slow the files down rather than hand them out sooner.
static BOOL TakePollingTurn(void)
{
    int pollers = __atomic_add_fetch(&PollingIdleThreads, 1, __ATOMIC_RELAXED);
    if (pollers + __atomic_load_n(&RunningRoutines, __ATOMIC_RELAXED) < ProcessorCount)
        return TRUE;
    __atomic_sub_fetch(&PollingIdleThreads, 1, __ATOMIC_RELAXED);
    return FALSE;
}

// Waits, polling first where a processor is free for it, until the idle OS thread self is
// handed its next record.
static ThreadRecord *AwaitJob(OsThread *self)
{
    if (TakePollingTurn()) {
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (unsigned steps = 1;; ++steps) {
            ThreadRecord *record = __atomic_load_n(&self->job, __ATOMIC_ACQUIRE);
            if (record) {
                __atomic_sub_fetch(&PollingIdleThreads, 1, __ATOMIC_RELAXED);
                return record;
            }
            if (SpinOver(&start, steps) || ProcessorsBusy())
                break;
            SpinPause();
        }
        __atomic_sub_fetch(&PollingIdleThreads, 1, __ATOMIC_RELAXED);
    }
    // Sleep on the futex word until CreateThread hands over a record. It is reset before each
    // look at the job, so that a wake-up that comes after the look still ends the sleep, and one
    // that arrives late, for an earlier job, costs one more look.
    CheckLockCall(pthread_mutex_lock(&ThreadLock));
    ThreadRecord *record = self->job;
    if (!record) {
        self->sleeping = TRUE;
        __atomic_store_n(&self->wake, 0, __ATOMIC_RELAXED);
    }
    CheckLockCall(pthread_mutex_unlock(&ThreadLock));
    while (!record) {
        FutexWait(&self->wake, 0);
        __atomic_store_n(&self->wake, 0, __ATOMIC_SEQ_CST);
        record = __atomic_load_n(&self->job, __ATOMIC_SEQ_CST);
    }
    return record;
}

// Gives up the record of an OS thread that is ending. Called with ThreadLock held; the thread
// must not touch the record once the lock is released.
static void RetireOsThreadLocked(OsThread *self)
{
    self->job = NULL;
    __atomic_store_n(&self->next, FreeOsThreads, __ATOMIC_RELAXED);
    FreeOsThreads = self;
}

// The idle cache is a stack. An OS thread that has finished its routine pushes itself without
// ThreadLock; only CreateThread pops, and always under ThreadLock. An OS thread is in the stack
// at most once (only it pushes itself, and only after a pop or its launch gave it a routine), and
// with pops serialised nothing below the top can leave the stack while a pop runs: the top that
// a pop read can only have been covered by pushes, which make its compare-and-swap fail and
// retry, and the entry below it is still the one below it. So the stack needs no tags.
static void PushIdleThread(OsThread *self)
{
    OsThread *top = __atomic_load_n(&IdleThreads.top, __ATOMIC_RELAXED);
    do
        __atomic_store_n(&self->next, top, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&IdleThreads.top, &top, self, TRUE, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED));
    __atomic_add_fetch(&IdleThreads.count, 1, __ATOMIC_RELAXED);
}

// Takes the most recently idled OS thread off the cache, or NULL when it is empty. Called with
// ThreadLock held.
static OsThread *PopIdleThreadLocked(void)
{
    OsThread *top = __atomic_load_n(&IdleThreads.top, __ATOMIC_ACQUIRE);
    while (top && !__atomic_compare_exchange_n(&IdleThreads.top, &top,
                                               __atomic_load_n(&top->next, __ATOMIC_RELAXED),
                                               TRUE, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE)) {
    }
    if (!top)
        return NULL;
    __atomic_sub_fetch(&IdleThreads.count, 1, __ATOMIC_RELAXED);
    __atomic_store_n(&top->next, (OsThread *)NULL, __ATOMIC_RELAXED);
    return top;
}

static void *OsThreadMain(void *parameter)
{
    OsThread *self = (OsThread *)parameter;
    CheckLockCall(pthread_mutex_lock(&ThreadLock));
    ThreadRecord *record = self->job;
    CheckLockCall(pthread_mutex_unlock(&ThreadLock));
    for (;;) {
        // Each routine starts as a new Windows thread does, with no error pending. What it
        // returns is not kept: nothing asks for a thread's exit code.
        SetLastError(ERROR_SUCCESS);
        __atomic_add_fetch(&RunningRoutines, 1, __ATOMIC_RELAXED);
        record->routine(record->argument);
        __atomic_sub_fetch(&RunningRoutines, 1, __ATOMIC_RELAXED);

        // Joining the cache before the end is marked means that a waiter that sees the end
        // finds this thread idle when it starts the next routine. The join takes no lock (see
        // PushIdleThread), so that threads ending at once do not queue behind one another or
        // behind CreateThread.
        if (!self->cached ||
            __atomic_load_n(&IdleThreads.count, __ATOMIC_RELAXED) >= MAX_IDLE_THREADS) {
            CheckLockCall(pthread_mutex_lock(&ThreadLock));
            RetireOsThreadLocked(self);
            CheckLockCall(pthread_mutex_unlock(&ThreadLock));
            EndRecord(record);
            return NULL;
        }
        __atomic_store_n(&self->job, (ThreadRecord *)NULL, __ATOMIC_RELAXED);
        PushIdleThread(self);
        EndRecord(record);
        record = AwaitJob(self);
    }
}

// A record for a new OS thread that is to run record: a retired one, or a new one. Called with
// ThreadLock held; NULL when memory is short.
static OsThread *TakeOsThreadLocked(ThreadRecord *record, BOOL cached)
{
    OsThread *thread = FreeOsThreads;
    if (thread) {
        FreeOsThreads = __atomic_load_n(&thread->next, __ATOMIC_RELAXED);
    } else {
        thread = (OsThread *)calloc(1, sizeof *thread);
        if (!thread)
            return NULL;
    }
    __atomic_store_n(&thread->next, (OsThread *)NULL, __ATOMIC_RELAXED);
    thread->job = record;
    thread->cached = cached;
    return thread;
}

// Starts a detached OS thread on thread, with a stack of stackSize bytes (0: the default).
// Called without ThreadLock, which the new thread takes first. Returns 0 or the pthread error.
static int LaunchOsThread(OsThread *thread, size_t stackSize)
{
    pthread_attr_t attributes;
    int result = pthread_attr_init(&attributes);
    if (result != 0)
        return result;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize > 0) {
        long page = sysconf(_SC_PAGESIZE);
        size_t pageSize = page > 0 ? (size_t)page : 4096;
        if (stackSize > SIZE_MAX - pageSize) {
            result = ENOMEM; // no address space holds it
        } else {
            size_t rounded = (stackSize + pageSize - 1) / pageSize * pageSize;
            if (rounded < (size_t)PTHREAD_STACK_MIN)
                rounded = PTHREAD_STACK_MIN;
            result = pthread_attr_setstacksize(&attributes, rounded);
        }
    }
    if (result == 0) {
        // The new thread inherits a signal mask with the interrupt signals blocked, so that they
        // reach the main thread, which only waits while the others work (see interrupt.cpp).
        sigset_t interrupts, previous;
        FillInterruptSignals(&interrupts);
        pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
        pthread_t id;
        result = pthread_create(&id, &attributes, OsThreadMain, thread);
        pthread_sigmask(SIG_SETMASK, &previous, NULL);
    }
    pthread_attr_destroy(&attributes);
    return result;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine,
                    LPVOID argument, DWORD creationFlags, LPDWORD threadId)
{
    pthread_once(&ThreadStateOnce, InitThreadState);
    if (creationFlags & ~(DWORD)STACK_SIZE_PARAM_IS_A_RESERVATION) {
        SetLastError(ERROR_NOT_SUPPORTED); // CREATE_SUSPENDED among them: the tool never asks
        return NULL;
    }
    if (!routine) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    ThreadRecord *record = (ThreadRecord *)calloc(1, sizeof *record);
    if (!record) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    record->kind = HANDLE_KIND_THREAD;
    record->routine = routine;
    record->argument = argument;
    record->references = 2;

    // A stack no larger than the default is what every cached OS thread has. Whether the size
    // is a reservation (STACK_SIZE_PARAM_IS_A_RESERVATION) or a commitment changes nothing here:
    // a POSIX thread's stack is reserved whole and backed by memory as it is touched.
    size_t ownStack = stackSize > DefaultStackSize ? stackSize : 0;

    OsThread *wake = NULL;   // an idle OS thread to wake once the lock is released
    OsThread *launch = NULL; // or a new one to start then
    BOOL handed = FALSE;     // an idle OS thread took the record
    CheckLockCall(pthread_mutex_lock(&ThreadLock));
    record->id = NextThreadId;
    NextThreadId += 4;
    if (NextThreadId == 0)
        NextThreadId = 4;
    if (ownStack == 0 && (wake = PopIdleThreadLocked()) != NULL) {
        __atomic_store_n(&wake->job, record, __ATOMIC_SEQ_CST);
        handed = TRUE;
        if (wake->sleeping)
            wake->sleeping = FALSE;
        else
            wake = NULL; // it is polling and sees the record without a wake-up
    } else {
        launch = TakeOsThreadLocked(record, ownStack == 0);
    }
    DWORD id = record->id;
    CheckLockCall(pthread_mutex_unlock(&ThreadLock));

    if (wake) {
        __atomic_store_n(&wake->wake, 1, __ATOMIC_SEQ_CST);
        FutexWake(&wake->wake, 1);
    }
    int result = launch ? LaunchOsThread(launch, ownStack) : handed ? 0 : ENOMEM;
    if (result != 0) {
        // Nobody else knows the record yet.
        if (launch) {
            CheckLockCall(pthread_mutex_lock(&ThreadLock));
            RetireOsThreadLocked(launch);
            CheckLockCall(pthread_mutex_unlock(&ThreadLock));
        }
        free(record);
        // pthread_create says EAGAIN for a lack of resources, which elsewhere means "would
        // block"; Windows reports it as a lack of memory.
        SetLastErrorFromErrno(result == EAGAIN ? ENOMEM : result);
        return NULL;
    }
    if (threadId)
        *threadId = id;
    return record;
}

// POSIX offers no per-thread priority for ordinary (SCHED_OTHER) threads that a process may
// raise without privilege, and lowering one could not be undone for the next routine that a
// cached OS thread runs. Priorities are therefore accepted and not applied.
BOOL SetThreadPriority(HANDLE thread, int)
{
    return ThreadRecordOf(thread) != NULL;
}

BOOL CloseThreadHandle(HANDLE thread)
{
    ThreadRecord *record = ThreadRecordOf(thread);
    if (!record)
        return FALSE;
    ReleaseRecord(record);
    return TRUE;
}

// The index of the signalled handle that ends the wait, or -1 while it goes on.
static int SignalledIndex(DWORD count, ThreadRecord *const *records, BOOL waitAll)
{
    for (DWORD i = 0; i < count; ++i) {
        BOOL ended = __atomic_load_n(&records[i]->ended, __ATOMIC_SEQ_CST);
        if (waitAll && !ended)
            return -1;
        if (!waitAll && ended)
            return (int)i;
    }
    return waitAll ? 0 : -1;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds)
{
    if (milliseconds != INFINITE) {
        SetLastError(ERROR_NOT_SUPPORTED); // the tool only waits until the end
        return WAIT_FAILED;
    }
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    ThreadRecord *records[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        records[i] = ThreadRecordOf(handles[i]);
        if (!records[i])
            return WAIT_FAILED;
    }
    pthread_once(&ThreadStateOnce, InitThreadState);

    // Poll first: while files keep coming, some routine ends within microseconds.
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (unsigned steps = 1;; ++steps) {
        int index = SignalledIndex(count, records, waitAll);
        if (index >= 0)
            return WAIT_OBJECT_0 + (DWORD)index;
        if (SpinOver(&start, steps) || ProcessorsBusy())
            break;
        SpinPause();
    }

    // Counted among the sleeping waits of its records before the end count is read and the
    // flags are looked at: an end that comes after that look sees the wait and advances the
    // count, so the sleep on the old count ends at once or is woken.
    for (DWORD i = 0; i < count; ++i)
        __atomic_add_fetch(&records[i]->sleepingWaits, 1, __ATOMIC_SEQ_CST);
    int index;
    for (;;) {
        int ends = __atomic_load_n(&EndCount, __ATOMIC_SEQ_CST);
        if ((index = SignalledIndex(count, records, waitAll)) >= 0)
            break;
        FutexWait(&EndCount, ends);
    }
    for (DWORD i = 0; i < count; ++i)
        __atomic_sub_fetch(&records[i]->sleepingWaits, 1, __ATOMIC_SEQ_CST);
    return WAIT_OBJECT_0 + (DWORD)index;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &handle, TRUE, milliseconds);
}
