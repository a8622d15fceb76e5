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
// - A report line written to a console goes out in one WriteConsoleW call, converted to UTF-16:
//   the run-time writes an unbuffered console stream a byte at a time, and a console shows the
//   bytes of a UTF-8 character written apart as replacement characters. Pipes and files get
//   the bytes as they are.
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

// The console that standard output is, or NULL when it is a pipe, a file or nothing.
static HANDLE OutputConsole;

static void PrepareStandardOutput(void)
{
    _setmode(_fileno(stdout), _O_BINARY);

    DWORD mode;
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == INVALID_HANDLE_VALUE || !GetConsoleMode(output, &mode))
        return;
    OutputConsole = output;
    if (GetACP() != CP_UTF8)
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

WCHAR *ConsoleLineText(const char *text, DWORD length, UINT codePage, WCHAR *local, int localSize,
                       int *units)
{
    // A line of length bytes is at most length units.
    *units = 0;
    if (length == 0 || length > 0x7FFFFFFF)
        return NULL;
    WCHAR *wide = local;
    int size = localSize;
    if (length > (DWORD)localSize) {
        wide = (WCHAR *)malloc(length * sizeof *wide);
        if (!wide)
            return NULL;
        size = (int)length;
    }
    *units = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text, (int)length, wide, size);
    if (*units > 0)
        return wide;
    if (wide != local)
        free(wide);
    return NULL;
}

void WriteOutputLine(const char *text, DWORD length)
{
    if (OutputConsole) {
        // A report line holds a path and a name with their escapes; a JSON line can be longer,
        // and gets a buffer of its own.
        WCHAR local[4 * (MAX_PATH + MAX_PATH) + 4];
        UINT codePage = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
        int units;
        WCHAR *wide = ConsoleLineText(text, length, codePage, local,
                                      (int)(sizeof local / sizeof *local), &units);
        if (wide) {
            DWORD written;
            fflush(stdout);
            BOOL shown = WriteConsoleW(OutputConsole, wide, (DWORD)units, &written, NULL);
            if (wide != local)
                free(wide);
            if (shown)
                return;
        }
    }
    fwrite(text, 1, length, stdout);
}

BOOL ErrorOutputIsTerminal(void)
{
    // A console handle is a character device whose mode can be read; NUL is a character
    // device too, but has no console mode.
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    return error != NULL && error != INVALID_HANDLE_VALUE && GetFileType(error) == FILE_TYPE_CHAR &&
           GetConsoleMode(error, &mode);
}

void WriteErrorText(const char *text, DWORD length)
{
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written;
    if (error != NULL && error != INVALID_HANDLE_VALUE)
        WriteFile(error, text, length, &written, NULL);
}
