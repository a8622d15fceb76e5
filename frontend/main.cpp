// main.cpp: the run, from the command line to the exit status.
//
// Exit status 1 after a completed run, whatever happened to single files; 0 when the usage
// text was shown or the run did not start. Under -f the status says what the run found instead:
// a bit mask of OUTCOME_CHANGED, OUTCOME_EXTRAS and OUTCOME_FAILURES (0 when every file was
// equal), or OUTCOME_REFUSED alone when the usage text was shown or the run did not start.
// An interrupt (Ctrl+C, Ctrl+Break or the console closing; SIGINT, SIGTERM or SIGHUP) stops the
// walk; the run still waits for the files in hand, prints their lines and, under -v, the
// statistics, and then ends as the interrupt ends a process, after flushing standard output,
// so that a report written to a file is whole and the caller sees how the run ended. Under -g
// the progress line is cleared before the run ends, however it ends.
#include "frontend/frontend.h"
#include "walk/walk.h"

// Whether the exit status is the outcome mask of -f (read from the arguments themselves, so
// that a refused command line that asked for it gets it too).
static BOOL OutcomeStatus;

// The exit status, unless an interrupt came: the process then ends as the interrupt ends it.
// The progress line is cleared first.
static int Finish(int status)
{
    StopProgress();
    if (InterruptRequested())
        EndAsInterrupted();
    return status;
}

// The status of a run that did not start, or whose command line was refused.
static int Refused(void) { return Finish(OutcomeStatus ? (int)OUTCOME_REFUSED : 0); }

// The status of a completed run.
static int Completed(void)
{
    return Finish(OutcomeStatus ? (int)RunOutcome() : 1);
}

int main(int argc, char **argv)
{
    PlatformStartUp();
    OutcomeStatus = OutcomeStatusAsked(argc, argv);
    if (!ParseCommandLine(argc, argv)) {
        ShowUsage();
        return Refused();
    }
    // Without a terminal to draw on, -g does nothing at all: the workers do not even count.
    if ((Settings.flags & FLAG_PROGRESS) && !ErrorOutputIsTerminal())
        Settings.flags &= ~FLAG_PROGRESS;
    // Under -w the platform layer refuses every write from here on: whatever the core then
    // calls, no tree is changed.
    if (Settings.flags & FLAG_DRY_RUN)
        RefuseWrites(TRUE);
    // A drive-relative root is made absolute once (on Windows), and the walk, the overlap checks
    // and the report lines all use that one string; a message names the source root as given.
    char sourceRootAsGiven[PATH_BUFFER_SIZE];
    memcpy(sourceRootAsGiven, Settings.sourceRoot, sizeof sourceRootAsGiven);
    if (!MakeRootAbsolute(Settings.sourceRoot, PATH_BUFFER_SIZE) ||
        !MakeRootAbsolute(Settings.destinationRoot, PATH_BUFFER_SIZE) ||
        ((Settings.flags & FLAG_COPY_TREE) &&
         !MakeRootAbsolute(Settings.copyRoot, PATH_BUFFER_SIZE)) ||
        ((Settings.flags & FLAG_BACKUP) &&
         !MakeRootAbsolute(Settings.backupRoot, PATH_BUFFER_SIZE))) {
        ShowUsage();
        return Refused();
    }
    if (!CheckRoots())
        return Refused();
    SetKeepAttributes((Settings.flags & FLAG_KEEP_ATTRIBUTES) != 0);

    DWORD rootLength = (DWORD)lstrlenA(Settings.sourceRoot);
    RootPrefixLength = (WORD)(rootLength + (Settings.sourceRoot[rootLength - 1] != PATH_SEPARATOR));
    if (!InitJobPool())
        return Refused();

    DWORD startTime = 0;
    if (Settings.flags & FLAG_STATISTICS)
        startTime = ElapsedMilliseconds();

    StartProgress();
    if (!WalkSourceTree()) {
        StopProgress();
        printf("The file was not found in %s directory.\n", sourceRootAsGiven);
        return Refused();
    }
    WaitForJobs();
    StopProgress();
    if ((Settings.flags & FLAG_ERASE_SOURCE) && !(Settings.flags & FLAG_DRY_RUN))
        RetryDirectoryRemovals();
    if ((Settings.flags & FLAG_KEEP_ATTRIBUTES) && !(Settings.flags & FLAG_DRY_RUN))
        FinishCreatedDirectories();

    // Under -j the statistics are always the report's last line, as one object; the time is
    // in it under -v.
    EnterCriticalSection(&PrintLock);
    if (Settings.flags & FLAG_JSON) {
        PrintJsonStatistics((Settings.flags & FLAG_STATISTICS)
                                ? (double)(ElapsedMilliseconds() - startTime) * 0.001
                                : -1.0);
    } else if (Settings.flags & FLAG_STATISTICS) {
        printf("Number of directories      : %d\n", (int)DirectoryCount);
        printf("Number of files            : %d\n", (int)FileCount);
        if (Settings.flags & FLAG_UPDATE)
            printf("Number of updated files    : %d\n", (int)ChangedCount);
        else
            printf("Number of files with change: %d\n", (int)ChangedCount);
        if (Settings.flags & FLAG_REPORT_EXTRAS)
            printf("Number of extra entries    : %d\n", (int)ExtraCount);
        printf("Time spent on update       : %2.1f seconds\n",
               (double)(ElapsedMilliseconds() - startTime) * 0.001);
    }
    LeaveCriticalSection(&PrintLock);

    ReleaseJobPool();
    return Completed();
}
