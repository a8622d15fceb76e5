// interrupt.cpp: Ctrl+C, Ctrl+Break and the closing of the console as requests to stop the run.
//
// A console control handler records the first of these events and tells the system that it
// was handled, so the process goes on: the walk stops handing out files, the workers finish
// theirs, the report is printed to its end, and EndAsInterrupted then ends the process with the
// status that Ctrl+C gives a process that does not handle it (STATUS_CONTROL_C_EXIT). A second
// event is left to the default handling, which ends the process at once. The system ends a
// process whose console is being closed as soon as its handler returns (and after a few seconds
// in any case), so for that event the handler does not return: it holds the process for as long
// as the system lets it, while the run finishes. A process started with Ctrl+C ignored is never
// called for it, and goes on ignoring it.
//
// The handler is registered by PlatformStartUp (startup.cpp), at the start of a run.
#include "internal.h"

// Console control events of the three kinds so far.
static volatile LONG InterruptEvents;

static BOOL WINAPI OnConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    if (InterlockedIncrement(&InterruptEvents) > 1)
        return FALSE;
    if (event == CTRL_CLOSE_EVENT)
        Sleep(INFINITE); // until EndAsInterrupted ends the process, or the system does
    return TRUE;
}

void CatchConsoleEvents(void) { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

BOOL InterruptRequested(void)
{
    return InterlockedCompareExchange(&InterruptEvents, 0, 0) != 0;
}

void EndAsInterrupted(void)
{
    // exit rather than ExitProcess: it also runs the handlers registered with atexit, among them
    // the one that gives the console back its output code page (startup.cpp).
    fflush(stdout);
    exit((int)STATUS_CONTROL_C_EXIT);
}
