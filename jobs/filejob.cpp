// filejob.cpp: the worker routine, one file from comparison to report line.
//
// The outcome of the comparison and the run flags decide what happens to the file:
//
//   SAME       "-"  the source is deleted under -e
//   UNDECIDED  "-"  nothing else: a file that could not be compared is never touched
//   DIFFERENT  "+"  counted; under -u copied over the destination ("-" and not counted when
//                   that copy fails); under -c copied into the copy tree; under -u -e the
//                   source is deleted once its update copy is safely on disk
//
// A source file is only deleted while it is still the file that was read or copied (same
// file, size, modification time and change time) and no other process has it open for writing,
// and never when the destination path names the source file itself, or is a symbolic link to a
// file inside the source tree (itself a source, which is moved away in its turn; a copy over
// such a link replaces the link, and then the source goes). The source is held open from its
// comparison, or from the moment before its copy when there was nothing to compare it with,
// until the job ends, so that no other file can take over its file index (ext4 hands a freed
// inode number to the next new file at once); each worker holds at most one. The deletion is the
// platform's DeleteIfUnchanged, which removes nothing else even when the path is renamed over at
// that very moment. An updated file whose source could not be put back after such a moment (it
// is kept under a set-aside name) is reported "-" and not counted. Under -c the copy-tree copy is
// made before the source is deleted, so the copy tree receives every changed file. Under -u a
// destination that this run has already written, or found equal, is never overwritten by another
// source file whose path reaches it only through case folding: that file is reported "-" and
// kept.
//
// Under -w (a dry run) the job compares as usual and prints the lines that the run would print,
// but no writing verb is called: whether the update copy would be made, and whether the source
// would be deleted, is asked of CopyWouldBeMade and DeletionWouldProceed, and under -e every
// source file that would be deleted gets a line of its own after its usual one, with
// DRY_RUN_DELETE_SIGN. The platform layer refuses every write during such a run besides.
#include "jobs/jobs.h"

#include "jobs/claims.h"

static void PrintLine(const FileJob *job, char sign)
{
    if (job->flags & FLAG_QUIET)
        return;
    EnterCriticalSection(&PrintLock);
    PrintReportLine(sign, job->sourcePath + job->rootPrefixLength);
    LeaveCriticalSection(&PrintLock);
}

// Under -w: the file's line and, when the run would delete the source, the deletion's line
// right after it, in one hold of the lock so that no other file's line comes between them.
static void PrintDryRunLines(const FileJob *job, char sign, BOOL deleted)
{
    if (job->flags & FLAG_QUIET)
        return;
    EnterCriticalSection(&PrintLock);
    PrintReportLine(sign, job->sourcePath + job->rootPrefixLength);
    if (deleted)
        PrintReportLine(DRY_RUN_DELETE_SIGN, job->sourcePath + job->rootPrefixLength);
    LeaveCriticalSection(&PrintLock);
}

// Prints the line of a file found changed; "+" lines are counted.
static void ReportChanged(const FileJob *job, char sign)
{
    PrintLine(job, sign);
    if (sign == '+')
        InterlockedIncrement(&ChangedCount);
}

// Opens the source and records its state now, before it is copied, when the comparison did not
// open it (a missing destination is decided without reading). It stays open until the job ends.
static void ReadSourceState(const char *path, SourceState *source)
{
    ULONGLONG size;
    source->file = OpenSourceToKeep(path, &size);
    if (source->file != INVALID_HANDLE_VALUE)
        source->known = GetFileInformationByHandle(source->file, &source->info);
}

// Writes the new destination file, and the directory entry that names it, through to the disk,
// so that deleting the source cannot leave a crash with neither copy, and records the state of
// the file so written. False also when that file does not have the source's size: it is then not
// the copy, and the source is kept.
static BOOL FlushToDisk(const char *path, SourceState *source)
{
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    BY_HANDLE_FILE_INFORMATION *placed = &source->destinationInfo;
    BOOL flushed = FlushFileBuffers(file) && GetFileInformationByHandle(file, placed) &&
                   placed->nFileSizeHigh == source->info.nFileSizeHigh &&
                   placed->nFileSizeLow == source->info.nFileSizeLow;
    CloseHandle(file);
    return flushed;
}

// Deletes the source file if it is still the file that was read, unchanged since, and the
// destination still the file that was compared or written: the handle held since then says which
// file the source is, and DeleteIfUnchanged removes it only while its path names that file,
// unchanged, with no writer, and only while the destination path still opens that file.
static DeleteOutcome DeleteSource(const char *path, const char *destination,
                                  const SourceState *source)
{
    if (!source->known || source->isDestination || source->destinationInSource ||
        source->file == INVALID_HANDLE_VALUE)
        return SOURCE_KEPT;
    return DeleteIfUnchanged(path, source->file, destination, &source->destinationInfo);
}

// Whether the source would be deleted: what DeleteSource checks before it calls the deletion,
// and what the platform foresees of the deletion itself.
static BOOL SourceWouldBeDeleted(const char *path, const SourceState *source)
{
    return source->known && !source->isDestination && !source->destinationInSource &&
           source->file != INVALID_HANDLE_VALUE && DeletionWouldProceed(path, source->file);
}

// Under -w -m, whether the destination directory of path, missing now, would have been made by
// the time its copy is due: the walk makes every missing destination directory on its way down,
// so it would be when the nearest of its ancestors that exists is a directory.
static BOOL DirectoryWouldBeMade(const char *path)
{
    char directory[PATH_BUFFER_SIZE];
    strcpy(directory, path);
    for (;;) {
        char *last = strrchr(directory, PATH_SEPARATOR);
        if (!last)
            return FALSE;
        *last = 0;
        BY_HANDLE_FILE_INFORMATION info;
        if (GetPathInformation(directory, &info))
            return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
}

// The update copy, or under -w whether it would be made.
static BOOL UpdateCopy(const FileJob *job)
{
    if (!(job->flags & FLAG_DRY_RUN))
        return ReplaceWithCopy(job->sourcePath, job->destinationPath);
    BOOL directoryMade =
        (job->flags & FLAG_MAKE_DIRS) && DirectoryWouldBeMade(job->destinationPath);
    return CopyWouldBeMade(job->sourcePath, job->destinationPath, directoryMade);
}

DWORD WINAPI FileJobProc(LPVOID argument)
{
    const FileJob *job = (const FileJob *)argument;
    SourceState source;
    memset(&source, 0, sizeof source);
    source.file = INVALID_HANDLE_VALUE;
    BOOL erase = (job->flags & FLAG_ERASE_SOURCE) != 0;
    BOOL update = (job->flags & FLAG_UPDATE) != 0;
    BOOL dryRun = (job->flags & FLAG_DRY_RUN) != 0;

    // Under -u the destination is claimed before it is compared: a destination found equal is
    // relied upon as much as one just written (-e deletes its source), so another spelling of
    // it must not replace it either. Only files that may share a destination have a claim.
    DestinationClaim *claim = job->claim;
    if (claim && !ClaimDestination(claim)) {
        PrintLine(job, '-');
        return 0;
    }

    switch (CompareFiles(job, &source)) {
    case SAME:
        if (claim)
            FinishClaim(claim, TRUE);
        if (dryRun) {
            PrintDryRunLines(job, '-', erase && SourceWouldBeDeleted(job->sourcePath, &source));
        } else {
            PrintLine(job, '-');
            if (erase)
                DeleteSource(job->sourcePath, job->destinationPath, &source);
        }
        break;

    case UNDECIDED:
        if (claim)
            FinishClaim(claim, FALSE);
        PrintLine(job, '-');
        break;

    case DIFFERENT: {
        // The line of an updated file whose source is to be deleted waits for the deletion: a
        // source that had to stay under its set-aside name is reported "-" instead.
        BOOL deleteSource = FALSE;
        if (update) {
            if (erase && !source.known)
                ReadSourceState(job->sourcePath, &source);
            BOOL copied = UpdateCopy(job);
            FinishClaim(claim, copied);
            if (copied) {
                // The copy replaced a destination link with a file of its own.
                source.destinationInSource = FALSE;
                deleteSource = erase && source.known &&
                               (dryRun || FlushToDisk(job->destinationPath, &source));
                if (!deleteSource)
                    ReportChanged(job, '+');
            } else {
                PrintLine(job, '-');
            }
        } else {
            ReportChanged(job, '+');
        }
        if ((job->flags & FLAG_COPY_TREE) && !dryRun)
            ReplaceWithCopy(job->sourcePath, job->copyPath);
        if (deleteSource && dryRun) {
            PrintDryRunLines(job, '+', SourceWouldBeDeleted(job->sourcePath, &source));
            InterlockedIncrement(&ChangedCount);
        } else if (deleteSource) {
            BOOL setAside =
                DeleteSource(job->sourcePath, job->destinationPath, &source) == SOURCE_SET_ASIDE;
            ReportChanged(job, setAside ? '-' : '+');
        }
        break;
    }
    }
    ReleaseSource(&source);
    return 0;
}

BOOL RemoveSetAsideFile(const char *setAsidePath, const char *destinationPath)
{
    // The file is compared in full (never taken as equal by its size) and never copied anywhere.
    FileJob job;
    memset(&job, 0, sizeof job);
    strcpy(job.sourcePath, setAsidePath);
    strcpy(job.destinationPath, destinationPath);
    job.flags = FLAG_ERASE_SOURCE;
    // It takes no claim: an update of this run that replaces the destination meanwhile gives it
    // a new file, which the deletion's own check of the destination finds, and the file is kept;
    // one that replaces it afterwards is an ordinary update of a destination file whose content
    // this file only repeated.
    SourceState source;
    memset(&source, 0, sizeof source);
    CompareResult result = CompareFiles(&job, &source);
    BOOL removed = result == SAME &&
                   DeleteSource(setAsidePath, destinationPath, &source) == SOURCE_DELETED;
    ReleaseSource(&source);
    return removed;
}
