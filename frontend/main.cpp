// main.cpp: the run, from the command line to the exit status.
//
// Exit status 1 after a completed run, whatever happened to single files; 0 when the usage
// text was shown or the run did not start. An interrupt (Ctrl+C, Ctrl+Break or the console
// closing; SIGINT, SIGTERM or SIGHUP) stops the walk; the run still waits for the files in hand,
// prints their lines and, under -v, the statistics, and then ends as the interrupt ends a
// process, after flushing standard output, so that a report written to a file is whole and the
// caller sees how the run ended.
#include "frontend/frontend.h"
#include "walk/walk.h"

// The exit status, unless an interrupt came: the process then ends as the interrupt ends it.
static int Finish(int status)
{
    if (InterruptRequested())
        EndAsInterrupted();
    return status;
}

int main(int argc, char **argv)
{
    PlatformStartUp();
    if (!ParseCommandLine(argc, argv)) {
        ShowUsage();
        return Finish(0);
    }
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
         !MakeRootAbsolute(Settings.copyRoot, PATH_BUFFER_SIZE))) {
        ShowUsage();
        return Finish(0);
    }
    if (!CheckRoots())
        return Finish(0);

    DWORD rootLength = (DWORD)lstrlenA(Settings.sourceRoot);
    RootPrefixLength = (WORD)(rootLength + (Settings.sourceRoot[rootLength - 1] != PATH_SEPARATOR));
    if (!InitJobPool())
        return Finish(0);

    DWORD startTime = 0;
    if (Settings.flags & FLAG_STATISTICS)
        startTime = ElapsedMilliseconds();

    if (!WalkSourceTree()) {
        printf("The file was not found in %s directory.\n", sourceRootAsGiven);
        return Finish(0);
    }
    WaitForJobs();
    if ((Settings.flags & FLAG_ERASE_SOURCE) && !(Settings.flags & FLAG_DRY_RUN))
        RetryDirectoryRemovals();

    EnterCriticalSection(&PrintLock);
    if (Settings.flags & FLAG_STATISTICS) {
        printf("Number of directories      : %d\n", (int)DirectoryCount);
        printf("Number of files            : %d\n", (int)FileCount);
        if (Settings.flags & FLAG_UPDATE)
            printf("Number of updated files    : %d\n", (int)ChangedCount);
        else
            printf("Number of files with change: %d\n", (int)ChangedCount);
        printf("Time spent on update       : %2.1f seconds\n",
               (double)(ElapsedMilliseconds() - startTime) * 0.001);
    }
    LeaveCriticalSection(&PrintLock);

    ReleaseJobPool();
    return Finish(1);
}
