// progress.cpp: the progress line of -g, on standard error.
//
// The workers only bump counters: their slot's own (SlotProgress: files handled, bytes
// compared, files copied), each on a cache line of its own, with one atomic addition per file or
// per chunk of a large file, and only under -g; ChangedCount as always. The line is drawn by a
// thread of its own, which sums the slots' counters, so that the walk and the workers never
// wait for the terminal. That thread wakes every 50 ms and redraws the line every fifth time,
// about four times a second: "\r", the line, and spaces over what is left of a longer line
// before it. At the end the line is overwritten with spaces, and the cursor is back at the start
// of an empty line, so that what the terminal showed before stays as it was. The end does not
// wait for the thread to wake: drawing and clearing take ProgressLock, and once the line is
// cleared the thread draws nothing more and ends when it next wakes (or with the process).
// Nothing is drawn when standard error is not a terminal: a file or a pipe would receive
// hundreds of rewritten lines.
#include "frontend/frontend.h"
#include "walk/walk.h"

#define PROGRESS_TICK_MS 50
#define PROGRESS_TICKS_PER_DRAW 5

static HANDLE ProgressThread;
static CRITICAL_SECTION ProgressLock; // held to draw and to clear; never deleted (see above)
static BOOL ProgressStopping;         // under ProgressLock
static DWORD ProgressStartTime;
static DWORD DrawnLength;

// A counter's value now, read atomically (it is bumped by the workers meanwhile).
static LONG Read(volatile LONG *counter) { return InterlockedExchangeAdd(counter, 0); }

// Writes bytes as a number of bytes, KiB, MiB, GiB or TiB with one decimal.
static void FormatBytes(char *text, size_t size, double bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024.0 && unit < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    if (unit == 0)
        snprintf(text, size, "%.0f %s", bytes, units[unit]);
    else
        snprintf(text, size, "%.1f %s", bytes, units[unit]);
}

static void DrawProgress(void)
{
    DWORD elapsed = ElapsedMilliseconds() - ProgressStartTime;
    LONG handled, copied;
    LONGLONG comparedBytes;
    SumSlotProgress(&handled, &comparedBytes, &copied);
    double bytes = (double)comparedBytes;
    char compared[32], rate[32];
    FormatBytes(compared, sizeof compared, bytes);
    FormatBytes(rate, sizeof rate, elapsed ? bytes * 1000.0 / elapsed : 0.0);
    DWORD seconds = elapsed / 1000;
    char line[256];
    int length = snprintf(line, sizeof line,
                          "\r%ld files, %s compared, %ld changed, %ld copied, %s/s, %lu:%02lu",
                          (long)handled, compared, (long)Read(&ChangedCount), (long)copied, rate,
                          (unsigned long)(seconds / 60), (unsigned long)(seconds % 60));
    if (length <= 0 || (size_t)length >= sizeof line)
        return;
    DWORD visible = (DWORD)length - 1;
    // Spaces over the end of a longer line drawn before.
    while (visible < DrawnLength && (size_t)length + 1 < sizeof line) {
        line[length++] = ' ';
        ++visible;
    }
    DrawnLength = (DWORD)length - 1;
    WriteErrorText(line, (DWORD)length);
}

static DWORD WINAPI ProgressThreadProc(LPVOID unused)
{
    (void)unused;
    for (DWORD tick = 1;; ++tick) {
        Sleep(PROGRESS_TICK_MS);
        EnterCriticalSection(&ProgressLock);
        BOOL stopping = ProgressStopping;
        if (!stopping && tick % PROGRESS_TICKS_PER_DRAW == 0)
            DrawProgress();
        LeaveCriticalSection(&ProgressLock);
        if (stopping)
            return 0;
    }
}

void StartProgress(void)
{
    if (!(Settings.flags & FLAG_PROGRESS) || ProgressThread || !ErrorOutputIsTerminal())
        return;
    ProgressStartTime = ElapsedMilliseconds();
    InitializeCriticalSection(&ProgressLock);
    DWORD threadId;
    ProgressThread = StartThread(ProgressThreadProc, NULL, FALSE, &threadId, 0);
}

void StopProgress(void)
{
    if (!ProgressThread)
        return;
    EnterCriticalSection(&ProgressLock);
    ProgressStopping = TRUE;
    if (DrawnLength > 0) {
        char blank[256];
        DWORD length = 0;
        blank[length++] = '\r';
        while (length <= DrawnLength && length + 1 < sizeof blank)
            blank[length++] = ' ';
        blank[length++] = '\r';
        WriteErrorText(blank, length);
        DrawnLength = 0;
    }
    LeaveCriticalSection(&ProgressLock);
    CloseHandle(ProgressThread);
    ProgressThread = NULL;
}
