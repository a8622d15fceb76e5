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
// Under -a the copies keep the source's attributes, an equal destination under -u gets them
// where they differ (its line stays "-"), and a file that could not be given all of them is told
// on standard error, its line printed as without -a.
//
// Under -w (a dry run) the job compares as usual and prints the lines that the run would print,
// but no writing verb is called: whether the update copy (and under -b its backup) would be
// made, and whether the source would be deleted, is asked of CopyWouldBeMade, BackupWouldBeMade
// and DeletionWouldProceed, and under -e every source file that would be deleted gets a line of
// its own after its usual one, with DRY_RUN_DELETE_SIGN. The platform layer refuses every write
// during such a run besides.
#include "jobs/jobs.h"

#include "jobs/claims.h"

// Reports the file with the reason that the job decided (PrintFileReport).
static void PrintLine(const FileJob *job, char sign, const FileReport *report)
{
    PrintFileReport(sign, job->sourcePath + job->rootPrefixLength, report);
}

// Under -a, tells of a file whose copy is complete but did not get all its source's attributes
// (the last error that ReplaceWithCopy or ReapplyAttributes left on success says so).
static void TellAttributesNotKept(const FileJob *job, DWORD lastError)
{
    if (!(job->flags & FLAG_KEEP_ATTRIBUTES) || lastError != ERROR_ATTRIBUTES_NOT_KEPT)
        return;
    EnterCriticalSection(&PrintLock);
    PrintAttributesNotKept(job->sourcePath + job->rootPrefixLength);
    LeaveCriticalSection(&PrintLock);
}

// Under -u -a, gives a destination found equal to its source the source's attributes where they
// differ. TRUE when something was re-applied: the file's line stays "-", and this is what tells
// a report of outcomes that the file's attributes, not its bytes, were brought up to date.
static BOOL ReapplyToEqualFile(const FileJob *job)
{
    if ((job->flags & (FLAG_UPDATE | FLAG_KEEP_ATTRIBUTES | FLAG_DRY_RUN)) !=
        (FLAG_UPDATE | FLAG_KEEP_ATTRIBUTES))
        return FALSE;
    BOOL reapplied = FALSE;
    if (ReapplyAttributes(job->sourcePath, job->destinationPath, &reapplied))
        TellAttributesNotKept(job, GetLastError());
    return reapplied;
}

// Copies the source over path (the destination or the copy-tree file) and, under -a, tells of
// attributes that the copy could not keep.
static BOOL CopyTo(const FileJob *job, const char *path)
{
    BOOL copied = ReplaceWithCopy(job->sourcePath, path);
    if (copied)
        TellAttributesNotKept(job, GetLastError());
    return copied;
}

// Reports a file found changed; "+" lines are counted.
static void ReportChanged(const FileJob *job, char sign, const FileReport *report)
{
    PrintLine(job, sign, report);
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
// The outcome goes into report: deleted, kept on purpose (the destination is the source itself,
// or a link into the source tree), or failed with the error that kept it.
static DeleteOutcome DeleteSource(const char *path, const char *destination,
                                  const SourceState *source, FileReport *report)
{
    if (source->isDestination || source->destinationInSource) {
        report->deletion = DELETION_KEPT;
        return SOURCE_KEPT;
    }
    if (!source->known || source->file == INVALID_HANDLE_VALUE) {
        report->deletion = DELETION_FAILED;
        if (report->error == ERROR_SUCCESS)
            report->error = ERROR_INVALID_HANDLE;
        return SOURCE_KEPT;
    }
    DeleteOutcome outcome =
        DeleteIfUnchanged(path, source->file, destination, &source->destinationInfo);
    if (outcome == SOURCE_DELETED) {
        report->deletion = DELETION_DONE;
    } else {
        report->deletion = DELETION_FAILED;
        if (report->error == ERROR_SUCCESS)
            report->error = GetLastError();
    }
    return outcome;
}

// Whether the source would be deleted: what DeleteSource checks before it calls the deletion,
// and what the platform foresees of the deletion itself.
static BOOL SourceWouldBeDeleted(const char *path, const SourceState *source)
{
    return source->known && !source->isDestination && !source->destinationInSource &&
           source->file != INVALID_HANDLE_VALUE && DeletionWouldProceed(path, source->file);
}

// Under -w, reports the file with sign and, when the run would delete its source (it is to be
// deleted, and the deletion's checks foresee no refusal), the deletion too: the "=" line, or
// under -j the object's "deletion".
static void ReportDryRun(const FileJob *job, char sign, SourceState *source, BOOL toDelete)
{
    BOOL wouldDelete = toDelete && SourceWouldBeDeleted(job->sourcePath, source);
    if (wouldDelete)
        source->report.deletion = DELETION_DONE;
    PrintDryRunReport(sign, job->sourcePath + job->rootPrefixLength, &source->report, wouldDelete);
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

// The update copy, under -b after the old destination file went into the backup tree (where it
// cannot, the update is not made, so that nothing is lost); under -w whether both would be made.
static BOOL UpdateCopy(const FileJob *job)
{
    BOOL backup = (job->flags & FLAG_BACKUP) != 0;
    if (!(job->flags & FLAG_DRY_RUN))
        return (!backup || BackUpBeforeUpdate(job)) && CopyTo(job, job->destinationPath);
    BOOL directoryMade =
        (job->flags & FLAG_MAKE_DIRS) && DirectoryWouldBeMade(job->destinationPath);
    return (!backup || BackupWouldBeMade(job)) &&
           CopyWouldBeMade(job->sourcePath, job->destinationPath, directoryMade);
}

// The worker routine proper; FileJobProc counts the file for the progress line once it is done.
static void HandleFile(const FileJob *job)
{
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
        ClearFileReport(&source.report);
        source.report.reason = REASON_CASE_CLASH;
        PrintLine(job, '-', &source.report);
        return;
    }

    // A "+"/"-" line leaves as soon as the outcome is known, as it always has; a JSON object
    // also tells how the copy-tree copy and the deletion went, and so waits for them. A failure
    // met after the line has left is counted on its own.
    BOOL late = (job->flags & FLAG_JSON) != 0;
    FileReport *report = &source.report;
    switch (CompareFiles(job, &source)) {
    case SAME: {
        if (claim)
            FinishClaim(claim, TRUE);
        if (dryRun) {
            ReportDryRun(job, '-', &source, erase);
            break;
        }
        // Under -u -a an equal destination gets its source's attributes where they differ; its
        // line is "-" all the same, and the JSON report tells it apart.
        if (ReapplyToEqualFile(job))
            report->reason = REASON_REAPPLIED;
        if (!late)
            PrintLine(job, '-', report);
        if (erase)
            DeleteSource(job->sourcePath, job->destinationPath, &source, report);
        if (late)
            PrintLine(job, '-', report);
        else if (report->deletion == DELETION_FAILED)
            InterlockedIncrement(&FailedCount);
        break;
    }

    case UNDECIDED:
        if (claim)
            FinishClaim(claim, FALSE);
        PrintLine(job, '-', report);
        break;

    case DIFFERENT: {
        // The line of an updated file whose source is to be deleted waits for the deletion: a
        // source that had to stay under its set-aside name is reported "-" instead.
        BOOL deleteSource = FALSE;
        BOOL printed = FALSE;
        char sign = '+';
        if (update) {
            if (erase && !source.known)
                ReadSourceState(job->sourcePath, &source);
            BOOL copied = UpdateCopy(job);
            DWORD copyError = copied ? ERROR_SUCCESS : GetLastError();
            FinishClaim(claim, copied);
            report->change = report->reason;
            if (copied) {
                report->reason = REASON_COPIED;
                if (job->progress)
                    InterlockedIncrement(&job->progress->copied);
                // The copy replaced a destination link with a file of its own.
                source.destinationInSource = FALSE;
                deleteSource = erase && source.known &&
                               (dryRun || FlushToDisk(job->destinationPath, &source));
                if (erase && !deleteSource) {
                    // The source stays: it could not be read, or the copy not made durable.
                    report->deletion = DELETION_FAILED;
                    report->error = GetLastError();
                }
            } else {
                report->reason = REASON_COPY_FAILED;
                report->error = copyError;
                sign = '-';
            }
        }
        if (dryRun) {
            // Nothing is copied into the copy tree, and nothing deleted: the lines say what
            // would be.
            ReportDryRun(job, sign, &source, deleteSource);
            if (sign == '+')
                InterlockedIncrement(&ChangedCount);
            break;
        }
        if (!deleteSource && !late) {
            ReportChanged(job, sign, report);
            printed = TRUE;
        }
        if (job->flags & FLAG_COPY_TREE) {
            BOOL copiedToTree = CopyTo(job, job->copyPath);
            report->copyTree = copiedToTree ? 1 : -1;
            if (!copiedToTree && report->error == ERROR_SUCCESS)
                report->error = GetLastError();
            if (!copiedToTree && printed)
                InterlockedIncrement(&FailedCount);
        }
        if (deleteSource) {
            if (DeleteSource(job->sourcePath, job->destinationPath, &source, report) ==
                SOURCE_SET_ASIDE) {
                report->reason = REASON_SET_ASIDE;
                sign = '-';
            }
        }
        if (!printed)
            ReportChanged(job, sign, report);
        break;
    }
    }
    ReleaseSource(&source);
}

DWORD WINAPI FileJobProc(LPVOID argument)
{
    const FileJob *job = (const FileJob *)argument;
    HandleFile(job);
    if (job->progress)
        InterlockedIncrement(&job->progress->handled);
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
    BOOL removed = result == SAME && DeleteSource(setAsidePath, destinationPath, &source,
                                                  &source.report) == SOURCE_DELETED;
    ReleaseSource(&source);
    return removed;
}
