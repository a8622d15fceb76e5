// misc.cpp: memory, sleeping, strings, atomics, critical sections, the clock and process set-up.
//
// The set-up gives a POSIX process the behaviour that the tool expects of a Windows one: a
// closed pipe on standard output is a write error rather than a fatal signal, the lease-break
// signal that a writer can cause while file.cpp probes a file is harmless, the first SIGINT,
// SIGTERM or SIGHUP asks the run to stop as a console's Ctrl+C does (interrupt.cpp), the process
// may keep as many files open as the system lets it (the walk holds one listing open per
// level), and clock() counts wall-clock milliseconds since the start.
#include "posix.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>

static struct timespec StartTime;
static pthread_once_t StartUpOnce = PTHREAD_ONCE_INIT;

static void StartUpOnceOnly(void)
{
    clock_gettime(CLOCK_MONOTONIC, &StartTime);

    // Windows has no SIGPIPE: "uptree ... | head" must let the run finish, its later writes
    // merely failing.
    signal(SIGPIPE, SIG_IGN);
    // A read lease is broken with SIGIO, whose default action would end the process.
    signal(SIGIO, SIG_IGN);
    CatchInterruptSignals();

    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit); // a refusal leaves the old limit, which still works
    }
}

void PlatformStartUp(void) { pthread_once(&StartUpOnce, StartUpOnceOnly); }

// Runs before main, so that the clock starts with the process and the signals are set before
// any thread exists. Calls that rely on the set-up call PlatformStartUp as well, which covers
// code that runs in other static constructors before this one.
__attribute__((constructor)) static void StartUpBeforeMain(void) { PlatformStartUp(); }

long PlatformClock(void)
{
    PlatformStartUp();
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The whole difference in nanoseconds first, so that every reading is rounded down the
    // same way and two readings never differ by less than the time between them, floored.
    int64_t nanoseconds = (int64_t)(now.tv_sec - StartTime.tv_sec) * 1000000000LL +
                          (now.tv_nsec - StartTime.tv_nsec);
    return (long)(nanoseconds / 1000000LL);
}

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes)
{
    if (flags & ~(UINT)GPTR) {
        SetLastError(ERROR_INVALID_PARAMETER); // only fixed memory is supported
        return NULL;
    }
    // A zero-byte block is still a valid, distinct pointer, as on Windows.
    size_t size = bytes ? bytes : 1;
    void *memory = (flags & GMEM_ZEROINIT) ? calloc(1, size) : malloc(size);
    if (!memory)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return memory;
}

HGLOBAL GlobalFree(HGLOBAL memory)
{
    free(memory);
    return NULL;
}

void Sleep(DWORD milliseconds)
{
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;)
            pause();
    }
    struct timespec remaining;
    remaining.tv_sec = milliseconds / 1000;
    remaining.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

int lstrlenA(LPCSTR text) { return text ? (int)strlen(text) : 0; }

// strcasecmp folds case by the C locale, which the tool never changes: ASCII letters only, as
// the Windows run-time's _stricmp does in that locale.
int _stricmp(const char *first, const char *second) { return strcasecmp(first, second); }

LONG InterlockedIncrement(LONG volatile *value)
{
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

// Critical sections may be entered again by the thread that holds them, as on Windows.
void InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&section->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

// Entering polls the lock a little before it blocks, as a Windows critical section with a spin
// count does: the print lock is held for one printf, far less time than a sleep and a wake-up
// take, and eight workers that each print a line per small file meet on it all the time.
#define CRITICAL_SECTION_SPINS 256

void EnterCriticalSection(LPCRITICAL_SECTION section)
{
    for (int spin = 0; spin < CRITICAL_SECTION_SPINS; ++spin) {
        if (pthread_mutex_trylock(&section->mutex) == 0)
            return;
        SpinPause();
    }
    pthread_mutex_lock(&section->mutex);
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_unlock(&section->mutex); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(&section->mutex); }
