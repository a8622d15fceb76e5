// interrupt.cpp: SIGINT, SIGTERM and SIGHUP as requests to stop the run.
//
// The handler records the first of the three signals that arrives and gives all three back
// their default action, so that a second one ends the process at once; it does nothing else.
// The walk asks InterruptRequested between files, and main ends the process with
// EndAsInterrupted once the files in hand are finished and the report is flushed. A signal that
// the process was started with ignored (under nohup, or as a background job of a shell without
// job control) is left ignored.
//
// Every thread that the layer starts has the three signals blocked (thread.cpp), so they reach
// the main thread, which during a run only waits for the walk's thread and the workers: no file
// operation is ever broken off by the handler. Where the main thread walks the tree itself,
// because no thread could be had, SA_RESTART resumes the calls that the handler interrupts.
//
// Like the rest of the layer, it implements only what the tool uses.
#include "posix.h"

#include <errno.h>
#include <unistd.h>

static const int InterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
#define INTERRUPT_SIGNAL_COUNT (sizeof InterruptSignals / sizeof InterruptSignals[0])

// Which of the signals have the handler; set before it is installed, read by it.
static BOOL Caught[INTERRUPT_SIGNAL_COUNT];
// The default action, made before the handler is installed: the handler itself calls nothing
// but sigaction, which is async-signal-safe.
static struct sigaction DefaultAction;
// The first signal that arrived, 0 while none has (atomic). The walk reads it before every file,
// so it has a cache line to itself, where no word that other threads write can share it.
alignas(64) static int RecordedSignal;

static void OnInterruptSignal(int number)
{
    int saved = errno;
    int none = 0;
    __atomic_compare_exchange_n(&RecordedSignal, &none, number, FALSE, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    for (size_t i = 0; i < INTERRUPT_SIGNAL_COUNT; ++i) {
        if (Caught[i])
            sigaction(InterruptSignals[i], &DefaultAction, NULL);
    }
    errno = saved;
}

void FillInterruptSignals(sigset_t *set)
{
    sigemptyset(set);
    for (size_t i = 0; i < INTERRUPT_SIGNAL_COUNT; ++i)
        sigaddset(set, InterruptSignals[i]);
}

void CatchInterruptSignals(void)
{
    DefaultAction.sa_handler = SIG_DFL;
    sigemptyset(&DefaultAction.sa_mask);
    DefaultAction.sa_flags = 0;

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnInterruptSignal;
    // The other two wait while the handler runs, and then meet the default action.
    FillInterruptSignals(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < INTERRUPT_SIGNAL_COUNT; ++i) {
        struct sigaction previous;
        if (sigaction(InterruptSignals[i], NULL, &previous) != 0 || previous.sa_handler == SIG_IGN)
            continue;
        Caught[i] = TRUE;
        if (sigaction(InterruptSignals[i], &action, NULL) != 0)
            Caught[i] = FALSE;
    }
}

BOOL InterruptRequested(void)
{
    return __atomic_load_n(&RecordedSignal, __ATOMIC_SEQ_CST) != 0;
}

void EndAsInterrupted(void)
{
    fflush(stdout);
    int number = __atomic_load_n(&RecordedSignal, __ATOMIC_SEQ_CST);
    if (number == 0)
        number = SIGTERM; // called without an interrupt: ended as a plain kill would end it
    sigaction(number, &DefaultAction, NULL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    pthread_sigmask(SIG_UNBLOCK, &only, NULL);
    raise(number);
    // The default action of all three ends the process before raise returns.
    _exit(128 + number);
}
