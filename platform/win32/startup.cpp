// startup.cpp: the process set-up that main asks for, and the run's clock.
//
// - Standard output is put in binary mode. The tool writes every line with "\n" and prints
//   usage.txt byte for byte; the run-time's text mode would turn each "\n" into "\r\n" (and a
//   usage.txt written with "\r\n" into "\r\r\n"). The console shows a lone "\n" as a new line,
//   and output sent to a file or a pipe is then the same on every platform.
// - Under the UTF-8 code page (see uptree.manifest) the names in report lines are UTF-8, but a
//   console keeps its own output code page (often an OEM one), which would show them garbled.
//   When standard output is a console, its output code page is set to UTF-8 for the run and
//   put back when the process exits or is ended by Ctrl+C, Ctrl+Break or the console closing.
// - Interrupts are caught (interrupt.cpp).
//
// Nothing runs before main: main calls PlatformStartUp first.
#include "internal.h"

#include <fcntl.h>
#include <io.h>

static UINT SavedConsoleOutputCodePage;

static void RestoreConsoleOutputCodePage(void)
{
    if (SavedConsoleOutputCodePage) {
        SetConsoleOutputCP(SavedConsoleOutputCodePage);
        SavedConsoleOutputCodePage = 0;
    }
}

static BOOL WINAPI RestoreOnConsoleEvent(DWORD event)
{
    (void)event;
    RestoreConsoleOutputCodePage();
    return FALSE; // the default handling (ending the process) follows
}

static void PrepareStandardOutput(void)
{
    _setmode(_fileno(stdout), _O_BINARY);

    DWORD mode;
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (GetACP() != CP_UTF8 || !GetConsoleMode(output, &mode))
        return;
    UINT current = GetConsoleOutputCP();
    if (current == 0 || current == CP_UTF8)
        return;
    if (SetConsoleOutputCP(CP_UTF8)) {
        SavedConsoleOutputCodePage = current;
        atexit(RestoreConsoleOutputCodePage);
        SetConsoleCtrlHandler(RestoreOnConsoleEvent, TRUE);
    }
}

static ULONGLONG StartTicks;

void PlatformStartUp(void)
{
    StartTicks = GetTickCount64();
    PrepareStandardOutput();
    // Registered last, so that it is the first handler called: it keeps the process going on
    // the first interrupt, which the code page handler before it must not take for its end.
    CatchConsoleEvents();
}

DWORD ElapsedMilliseconds(void) { return (DWORD)(GetTickCount64() - StartTicks); }
