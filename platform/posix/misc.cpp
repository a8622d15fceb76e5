// misc.cpp: memory, sleeping, strings, atomics and critical sections.
//
// Like the rest of the layer, it implements only what the tool uses: GlobalAlloc gives fixed
// memory only, InterlockedIncrement and the two InterlockedExchangeAdd calls are the atomics the
// core calls.
//
// A critical section whose lock call fails is a bug (a section never initialised, or left by a
// thread that does not hold it), so the process aborts there rather than go on without the
// exclusion it relies on.
#include "posix.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>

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

LONG InterlockedExchangeAdd(LONG volatile *value, LONG addend)
{
    return __atomic_fetch_add(value, addend, __ATOMIC_SEQ_CST);
}

LONGLONG InterlockedExchangeAdd64(LONGLONG volatile *value, LONGLONG addend)
{
    return __atomic_fetch_add(value, addend, __ATOMIC_SEQ_CST);
}

// Takes the result of a pthread lock or unlock call, and aborts if it failed.
static void CheckLockCall(int result)
{
    if (result != 0)
        abort();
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
    // A lock that the tries could not take for another reason than another holder fails here
    // too, and aborts.
    CheckLockCall(pthread_mutex_lock(&section->mutex));
}

void LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    CheckLockCall(pthread_mutex_unlock(&section->mutex));
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) { pthread_mutex_destroy(&section->mutex); }
