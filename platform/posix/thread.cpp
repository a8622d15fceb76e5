// thread.cpp: Win32 threads and waits on POSIX threads, with a cache of idle OS threads.
//
// The tool starts one thread per file, and creating and joining a pthread costs more than the
// comparison of a small file. So a Win32 thread here is a record (ThreadRecord) that an OS thread
// runs, and an OS thread whose routine has returned parks in a small cache until CreateThread
// hands it the next record. Each routine still runs alone on an OS thread for as long as it runs;
// only the OS thread outlives it. A routine that asks for a stack larger than the default gets an
// OS thread of its own with that stack, which ends with the routine.
//
// One mutex (ThreadLock) guards every record and the cache. A record is referenced by the
// creator's handle and by the OS thread that runs it, and is freed when both are gone. The end
// of a routine is announced on one condition variable shared by all waits; it is only signalled
// while someone waits.
//
// Wake-ups are sent after the lock is released: a thread woken while the lock is still held
// would at once block on it again, and on this tool's hand-over path that second sleep doubled
// the cost of starting a thread. To make a late wake-up safe, the bookkeeping record of an OS
// thread (OsThread) is never freed: when its OS thread ends it goes to a free list and serves the
// next new OS thread, so a wake-up that arrives late meets a live condition variable, and every
// wait on one re-checks what it waits for.
#include "posix.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

// Idle OS threads kept for reuse. The tool runs at most 64 workers at once.
#define MAX_IDLE_THREADS 64

struct OsThread;

struct ThreadRecord {
    DWORD kind;
    LPTHREAD_START_ROUTINE routine;
    LPVOID argument;
    DWORD id;
    DWORD exitCode;
    BOOL ended;
    DWORD suspendCount;
    int references;    // the creator's handle and the running routine
    OsThread *runner;  // the OS thread that runs (or will run) the routine
};

// One OS thread. `job` is the record it is to run next, NULL while it is idle in the cache.
struct OsThread {
    pthread_cond_t wake;
    ThreadRecord *job;
    OsThread *next; // in the idle list or the free list
    BOOL cached;    // may park in the cache when its routine has returned
};

static pthread_mutex_t ThreadLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ThreadEnded; // uses CLOCK_MONOTONIC, so it is made in InitThreadState
static int ThreadWaiters;          // threads blocked in a wait on ThreadEnded
static OsThread *IdleThreads;
static int IdleThreadCount;
static OsThread *FreeOsThreads; // records of OS threads that ended, for the next ones
static DWORD NextThreadId = 4; // Windows thread ids are non-zero multiples of 4
static size_t DefaultStackSize;
static pthread_once_t ThreadStateOnce = PTHREAD_ONCE_INIT;

static thread_local ThreadRecord *CurrentRecord; // the record this OS thread is running
static thread_local OsThread *CurrentOsThread;

static void InitThreadState(void)
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&ThreadEnded, &attributes);
    pthread_condattr_destroy(&attributes);

    pthread_attr_t defaults;
    DefaultStackSize = 0;
    if (pthread_attr_init(&defaults) == 0) {
        pthread_attr_getstacksize(&defaults, &DefaultStackSize);
        pthread_attr_destroy(&defaults);
    }
}

static ThreadRecord *ThreadRecordOf(HANDLE handle)
{
    if (HandleKindOf(handle) != HANDLE_KIND_THREAD) {
        SetLastError(ERROR_INVALID_HANDLE);
        return NULL;
    }
    return (ThreadRecord *)handle;
}

// Drops one reference; the last one frees the record. Called with ThreadLock held.
static void ReleaseRecordLocked(ThreadRecord *record)
{
    if (--record->references == 0) {
        record->kind = 0;
        free(record);
    }
}

// Marks the running record ended with its exit code. Called with ThreadLock held, by the OS
// thread that ran the record. Returns whether waits must be woken, which the caller does once
// it has released the lock.
static BOOL EndRecordLocked(ThreadRecord *record, DWORD exitCode)
{
    record->exitCode = exitCode;
    record->ended = TRUE;
    record->runner = NULL;
    ReleaseRecordLocked(record);
    return ThreadWaiters > 0;
}

static void WakeWaits(BOOL needed)
{
    if (needed)
        pthread_cond_broadcast(&ThreadEnded);
}

// Gives up the record of an OS thread that is ending. Called with ThreadLock held; the thread
// must not touch the record once the lock is released.
static void RetireOsThreadLocked(OsThread *self)
{
    self->job = NULL;
    self->next = FreeOsThreads;
    FreeOsThreads = self;
}

static void *OsThreadMain(void *parameter)
{
    OsThread *self = (OsThread *)parameter;
    CurrentOsThread = self;
    pthread_mutex_lock(&ThreadLock);
    for (;;) {
        ThreadRecord *record = self->job;
        while (record->suspendCount > 0)
            pthread_cond_wait(&self->wake, &ThreadLock);
        pthread_mutex_unlock(&ThreadLock);

        // Each routine starts as a new Windows thread does, with no error pending.
        SetLastError(ERROR_SUCCESS);
        CurrentRecord = record;
        DWORD exitCode = record->routine(record->argument);
        CurrentRecord = NULL;

        pthread_mutex_lock(&ThreadLock);
        BOOL wake = EndRecordLocked(record, exitCode);
        if (!self->cached || IdleThreadCount >= MAX_IDLE_THREADS) {
            RetireOsThreadLocked(self);
            pthread_mutex_unlock(&ThreadLock);
            WakeWaits(wake);
            return NULL;
        }
        // Joining the cache under the same hold of the lock that marked the end means that a
        // waiter woken by that end finds this thread idle when it starts the next routine.
        self->job = NULL;
        self->next = IdleThreads;
        IdleThreads = self;
        ++IdleThreadCount;
        if (wake) {
            pthread_mutex_unlock(&ThreadLock);
            WakeWaits(wake);
            pthread_mutex_lock(&ThreadLock);
        }
        while (!self->job)
            pthread_cond_wait(&self->wake, &ThreadLock);
    }
}

// A record for a new OS thread that is to run record: a retired one, or a new one. Called with
// ThreadLock held; NULL when memory is short.
static OsThread *TakeOsThreadLocked(ThreadRecord *record, BOOL cached)
{
    OsThread *thread = FreeOsThreads;
    if (thread) {
        FreeOsThreads = thread->next;
    } else {
        thread = (OsThread *)calloc(1, sizeof *thread);
        if (!thread)
            return NULL;
        pthread_cond_init(&thread->wake, NULL);
    }
    thread->next = NULL;
    thread->job = record;
    thread->cached = cached;
    record->runner = thread;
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
        pthread_t id;
        result = pthread_create(&id, &attributes, OsThreadMain, thread);
    }
    pthread_attr_destroy(&attributes);
    return result;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine,
                    LPVOID argument, DWORD creationFlags, LPDWORD threadId)
{
    pthread_once(&ThreadStateOnce, InitThreadState);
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
    record->suspendCount = (creationFlags & CREATE_SUSPENDED) ? 1 : 0;
    record->references = 2;

    // A stack no larger than the default is what every cached OS thread has. Whether the size
    // is a reservation (STACK_SIZE_PARAM_IS_A_RESERVATION) or a commitment changes nothing here:
    // a POSIX thread's stack is reserved whole and backed by memory as it is touched.
    size_t ownStack = stackSize > DefaultStackSize ? stackSize : 0;

    OsThread *wake = NULL;   // an idle OS thread to wake once the lock is released
    OsThread *launch = NULL; // or a new one to start then
    pthread_mutex_lock(&ThreadLock);
    record->id = NextThreadId;
    NextThreadId += 4;
    if (NextThreadId == 0)
        NextThreadId = 4;
    if (ownStack == 0 && IdleThreads) {
        wake = IdleThreads;
        IdleThreads = wake->next;
        --IdleThreadCount;
        wake->next = NULL;
        wake->job = record;
        record->runner = wake;
    } else {
        launch = TakeOsThreadLocked(record, ownStack == 0);
    }
    DWORD id = record->id;
    pthread_mutex_unlock(&ThreadLock);

    if (wake)
        pthread_cond_signal(&wake->wake);
    int result = launch ? LaunchOsThread(launch, ownStack) : wake ? 0 : ENOMEM;
    if (result != 0) {
        // Nobody else knows the record yet.
        if (launch) {
            pthread_mutex_lock(&ThreadLock);
            RetireOsThreadLocked(launch);
            pthread_mutex_unlock(&ThreadLock);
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

DWORD ResumeThread(HANDLE thread)
{
    ThreadRecord *record = ThreadRecordOf(thread);
    if (!record)
        return (DWORD)-1;
    pthread_mutex_lock(&ThreadLock);
    DWORD previous = record->suspendCount;
    if (previous > 0 && --record->suspendCount == 0 && record->runner)
        pthread_cond_signal(&record->runner->wake);
    pthread_mutex_unlock(&ThreadLock);
    return previous;
}

// POSIX offers no per-thread priority for ordinary (SCHED_OTHER) threads that a process may
// raise without privilege, and lowering one could not be undone for the next routine that a
// cached OS thread runs. Priorities are therefore accepted and not applied.
BOOL SetThreadPriority(HANDLE thread, int)
{
    return ThreadRecordOf(thread) != NULL;
}

void ExitThread(DWORD exitCode)
{
    ThreadRecord *record = CurrentRecord;
    OsThread *self = CurrentOsThread;
    if (record) {
        CurrentRecord = NULL;
        CurrentOsThread = NULL;
        // This OS thread ends here instead of returning to the cache.
        pthread_mutex_lock(&ThreadLock);
        BOOL wake = EndRecordLocked(record, exitCode);
        RetireOsThreadLocked(self);
        pthread_mutex_unlock(&ThreadLock);
        WakeWaits(wake);
    }
    pthread_exit(NULL);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode)
{
    ThreadRecord *record = ThreadRecordOf(thread);
    if (!record)
        return FALSE;
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pthread_mutex_lock(&ThreadLock);
    *exitCode = record->ended ? record->exitCode : STILL_ACTIVE;
    pthread_mutex_unlock(&ThreadLock);
    return TRUE;
}

BOOL CloseThreadHandle(HANDLE thread)
{
    ThreadRecord *record = ThreadRecordOf(thread);
    if (!record)
        return FALSE;
    pthread_mutex_lock(&ThreadLock);
    ReleaseRecordLocked(record);
    pthread_mutex_unlock(&ThreadLock);
    return TRUE;
}

// The index of the signalled handle that ends the wait, or -1 while it goes on. Called with
// ThreadLock held.
static int SignalledIndexLocked(DWORD count, ThreadRecord *const *records, BOOL waitAll)
{
    for (DWORD i = 0; i < count; ++i) {
        if (waitAll && !records[i]->ended)
            return -1;
        if (!waitAll && records[i]->ended)
            return (int)i;
    }
    return waitAll ? 0 : -1;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds)
{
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

    struct timespec deadline;
    if (milliseconds != INFINITE) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += milliseconds / 1000;
        deadline.tv_nsec += (long)(milliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_nsec -= 1000000000L;
            ++deadline.tv_sec;
        }
    }

    pthread_mutex_lock(&ThreadLock);
    DWORD result;
    for (;;) {
        int index = SignalledIndexLocked(count, records, waitAll);
        if (index >= 0) {
            result = WAIT_OBJECT_0 + (DWORD)index;
            break;
        }
        if (milliseconds == 0) {
            result = WAIT_TIMEOUT;
            break;
        }
        ++ThreadWaiters;
        int waited = milliseconds == INFINITE
                         ? pthread_cond_wait(&ThreadEnded, &ThreadLock)
                         : pthread_cond_timedwait(&ThreadEnded, &ThreadLock, &deadline);
        --ThreadWaiters;
        if (waited == ETIMEDOUT) {
            // A routine that ended just as the time ran out still counts.
            index = SignalledIndexLocked(count, records, waitAll);
            result = index >= 0 ? WAIT_OBJECT_0 + (DWORD)index : WAIT_TIMEOUT;
            break;
        }
    }
    pthread_mutex_unlock(&ThreadLock);
    return result;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &handle, TRUE, milliseconds);
}
