// startup.cpp: the process set-up that main asks for, and the run's clock.
//
// The set-up gives a POSIX process the behaviour that the tool expects of a Windows one: a
// closed pipe on standard output is a write error rather than a fatal signal, the lease-break
// signal that a writer can cause while file.cpp probes a file is harmless, the first SIGINT,
// SIGTERM or SIGHUP asks the run to stop as a console's Ctrl+C does (interrupt.cpp), and the
// process may keep as many files open as the system lets it (the walk holds one listing open per
// level). Nothing runs before main: a program that links the layer without calling
// PlatformStartUp (the unit tests) keeps the signal actions it was given, and only what the
// layer's own calls cannot do without (the lease-break signal, the clock) is set up on first use.
//
// Like the rest of the layer, it implements only what the tool uses.
#include "posix.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

static struct timespec StartTime;
static pthread_once_t ClockOnce = PTHREAD_ONCE_INIT;
static pthread_once_t LeaseBreakOnce = PTHREAD_ONCE_INIT;

static void StartClock(void) { clock_gettime(CLOCK_MONOTONIC, &StartTime); }

// A read lease is broken with SIGIO, whose default action would end the process.
static void IgnoreSigio(void) { signal(SIGIO, SIG_IGN); }

void IgnoreLeaseBreakSignal(void) { pthread_once(&LeaseBreakOnce, IgnoreSigio); }

void PlatformStartUp(void)
{
    pthread_once(&ClockOnce, StartClock);
    // Windows has no SIGPIPE: "uptree ... | head" must let the run finish, its later writes
    // merely failing.
    signal(SIGPIPE, SIG_IGN);
    IgnoreLeaseBreakSignal();
    CatchInterruptSignals();

    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit); // a refusal leaves the old limit, which still works
    }
}

DWORD ElapsedMilliseconds(void)
{
    pthread_once(&ClockOnce, StartClock);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The whole difference in nanoseconds first, so that every reading is rounded down the
    // same way and two readings never differ by less than the time between them, floored.
    int64_t nanoseconds = (int64_t)(now.tv_sec - StartTime.tv_sec) * 1000000000LL +
                          (now.tv_nsec - StartTime.tv_nsec);
    return (DWORD)(nanoseconds / 1000000LL);
}

void WriteOutputLine(const char *text, DWORD length)
{
    fwrite(text, 1, length, stdout);
}

BOOL ErrorOutputIsTerminal(void) { return isatty(STDERR_FILENO) == 1; }

void WriteErrorText(const char *text, DWORD length)
{
    while (length > 0) {
        ssize_t written = write(STDERR_FILENO, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= (DWORD)written;
    }
}
