// compare.cpp: whether a destination file differs from its source file.
//
// The order of the checks keeps the work small: a missing destination needs one lookup, files
// of different sizes are never read (nor, under -q, files of equal sizes and modification
// times), and equal files are read once each. Files up to
// COMPARE_CHUNK_SIZE are read whole into one zero-filled buffer each; larger ones are compared
// chunk by chunk through two buffers of that size, stopping at the first chunk that differs, so
// that memory stays bounded however large the files and however many workers run. Both files
// are closed and both buffers freed on the one way out of CompareFiles, except that under -e the
// source stays open for its deletion: the caller closes it.
#include "jobs/jobs.h"

BOOL BytesDiffer(const void *first, const void *second, SIZE_T count)
{
    return memcmp(first, second, count) != 0;
}

// Whether the destination, a symbolic link that its open followed, leads to a file inside the
// source tree. Such a destination is a source file itself, which this run or a later one moves
// away, so it cannot hold another. True also when that cannot be told.
static BOOL LeadsIntoSourceTree(HANDLE destinationFile)
{
    if (!SourceRootIdentityKnown)
        return FALSE;
    char resolved[PATH_BUFFER_SIZE];
    DWORD length = OpenedFilePath(destinationFile, resolved, sizeof resolved);
    char *last = length > 0 && length < sizeof resolved ? strrchr(resolved, PATH_SEPARATOR) : NULL;
    if (!last)
        return TRUE;
    // The file's directory; a root directory keeps its separator ("/", "C:\").
    if (last == resolved || last[-1] == ':')
        last[1] = 0;
    else
        *last = 0;
    FileIdentity directory;
    if (!GetPathIdentity(resolved, &directory))
        return TRUE;
    return SameIdentity(&directory, &SourceRootIdentity) ||
           LiesInside(resolved, &SourceRootIdentity);
}

// The reason for a file that could not be opened or read, from the error of the call that
// failed: a file open for writing elsewhere, or changed while it was read, is busy.
static FileReason ReasonForError(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ? REASON_BUSY
                                                                             : REASON_UNREADABLE;
}

// Records a failure of the call just made, with its error.
static void Failed(FileReport *report)
{
    report->error = GetLastError();
    report->reason = ReasonForError(report->error);
}

// Records that path could not be opened, with the open's error: a FIFO, socket or device, which
// is never opened, is a special file (told by a lookup, made only on this failure's path).
static void OpenFailed(FileReport *report, const char *path)
{
    Failed(report);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (report->reason == REASON_UNREADABLE &&
        GetFileAttributesExA(path, GetFileExInfoStandard, &data) &&
        (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE))
        report->reason = REASON_SPECIAL_FILE;
}

// Adds bytes just read to the slot's progress counter under -g.
static void CountBytes(const FileJob *job, ULONGLONG bytes)
{
    if (job->progress)
        InterlockedExchangeAdd64(&job->progress->comparedBytes, (LONGLONG)bytes);
}

// Whether the two open files have the same modification time, to the FILETIME unit (100 ns),
// the finest that both platforms' calls give. The times are compared exactly: a destination
// file system that keeps coarser times (FAT's 2 s, exFAT's 10 ms) gives its copies rounded
// times, which then never match, and such files are read as without -q. False when a time
// cannot be had.
static BOOL SameModificationTime(HANDLE sourceFile, HANDLE destinationFile)
{
    FILETIME sourceTime, destinationTime;
    return GetFileTime(sourceFile, NULL, NULL, &sourceTime) &&
           GetFileTime(destinationFile, NULL, NULL, &destinationTime) &&
           sourceTime.dwLowDateTime == destinationTime.dwLowDateTime &&
           sourceTime.dwHighDateTime == destinationTime.dwHighDateTime;
}

// The quick check without -e: whether the source and the destination are both regular files
// whose lookups (one each, GetFileAttributesExA; nothing is opened) give the same size and the
// same modification time, as SameModificationTime compares them. Then the pair is taken as
// unchanged, and report says so with the sizes. A file that another program holds open for
// writing is then "-" for this reason instead of for being busy: its line is the same, and
// nothing is written or deleted for it either way. Under -e both files are opened as for any
// comparison, for the deletion needs the compared source held open. FALSE, with nothing
// decided, for anything else (a link, a directory, a device, a file missing, sizes or times that
// differ): the comparison then goes on as without the lookups.
static BOOL QuickLookUpsAgree(const FileJob *job, FileReport *report)
{
    const DWORD notPlain =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    WIN32_FILE_ATTRIBUTE_DATA source, destination;
    if (!GetFileAttributesExA(job->destinationPath, GetFileExInfoStandard, &destination) ||
        (destination.dwFileAttributes & notPlain) ||
        !GetFileAttributesExA(job->sourcePath, GetFileExInfoStandard, &source) ||
        (source.dwFileAttributes & notPlain) ||
        source.nFileSizeHigh != destination.nFileSizeHigh ||
        source.nFileSizeLow != destination.nFileSizeLow ||
        source.ftLastWriteTime.dwLowDateTime != destination.ftLastWriteTime.dwLowDateTime ||
        source.ftLastWriteTime.dwHighDateTime != destination.ftLastWriteTime.dwHighDateTime)
        return FALSE;
    report->reason = REASON_SKIPPED_BY_QUICK;
    report->sourceSizeKnown = report->destinationSizeKnown = TRUE;
    report->sourceSize = report->destinationSize =
        (ULONGLONG)source.nFileSizeHigh << 32 | source.nFileSizeLow;
    return TRUE;
}

CompareResult CompareFiles(const FileJob *job, SourceState *source)
{
    BOOL erase = (job->flags & FLAG_ERASE_SOURCE) != 0;
    CompareResult result = UNDECIDED;
    HANDLE destinationFile = INVALID_HANDLE_VALUE;
    HANDLE sourceFile = INVALID_HANDLE_VALUE;
    HGLOBAL first = NULL;
    HGLOBAL second = NULL;
    BOOL readWhole = FALSE; // both files read into the buffers, not yet compared
    WIN32_FIND_DATAA found;
    BOOL destinationFound;
    ULONGLONG destinationSize, sourceSize;
    DWORD bufferSize;
    FileReport *report = &source->report;
    ClearFileReport(report);
    source->file = INVALID_HANDLE_VALUE;

    if ((job->flags & FLAG_QUICK_CHECK) && !erase && QuickLookUpsAgree(job, report))
        return SAME;

    // A missing destination is DIFFERENT. Anything of that name counts as found, a directory
    // too, which then cannot be opened; either file failing to open makes the result UNDECIDED.
    destinationFile =
        OpenDestination(job->destinationPath, &destinationSize, &found, &destinationFound);
    if (!destinationFound) {
        report->reason = REASON_MISSING;
        result = DIFFERENT;
        goto out;
    }
    if (destinationFile == INVALID_HANDLE_VALUE) {
        OpenFailed(report, job->destinationPath);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            report->reason = REASON_NOT_A_FILE;
        goto out;
    }
    report->destinationSizeKnown = TRUE;
    report->destinationSize = destinationSize;
    sourceFile = OpenSourceToCompare(job, &sourceSize);
    if (sourceFile == INVALID_HANDLE_VALUE) {
        OpenFailed(report, job->sourcePath);
        goto out;
    }
    report->sourceSizeKnown = TRUE;
    report->sourceSize = sourceSize;

    // Under -e the source stays open with its state (the caller closes it), so that it is
    // deleted later only if it is still the file that was read, and no other file can take over
    // its file index meanwhile; a destination that is the source itself (the same root given
    // twice, or a link) is equal without reading, and must never lose its source; and a
    // destination that is a link to another source file holds nothing the source could be
    // deleted for.
    if (erase) {
        source->file = sourceFile;
        if (!GetFileInformationByHandle(sourceFile, &source->info) ||
            !GetFileInformationByHandle(destinationFile, &source->destinationInfo)) {
            Failed(report);
            goto out;
        }
        source->known = TRUE;
        FileIdentity sourceIdentity = IdentityOf(&source->info);
        FileIdentity destinationIdentity = IdentityOf(&source->destinationInfo);
        if (SameIdentity(&sourceIdentity, &destinationIdentity)) {
            source->isDestination = TRUE;
            report->reason = REASON_SAME_FILE;
            result = SAME;
            goto out;
        }
        source->destinationInSource = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                                      LeadsIntoSourceTree(destinationFile);
    }

    if (sourceSize != destinationSize) {
        report->reason = REASON_SIZE_DIFFERS;
        result = DIFFERENT;
        goto out;
    }
    // Under -l a large pair of equal sizes, and under -q a pair of equal sizes and modification
    // times, is taken as equal unread; both files were opened as for reading all the same, so a
    // file that a writer holds open is still UNDECIDED.
    if (sourceSize == 0)
        report->reason = REASON_SAME;
    else if ((job->flags & FLAG_SIZE_LIMIT) && sourceSize > Settings.sizeLimit)
        report->reason = REASON_SKIPPED_BY_LIMIT;
    else if ((job->flags & FLAG_QUICK_CHECK) && SameModificationTime(sourceFile, destinationFile))
        report->reason = REASON_SKIPPED_BY_QUICK;
    if (report->reason != REASON_NONE) {
        result = SAME;
        goto out;
    }

    // No first buffer leaves the comparison undecided, no second one counts as a difference.
    bufferSize = sourceSize < COMPARE_CHUNK_SIZE ? (DWORD)sourceSize : COMPARE_CHUNK_SIZE;
    first = GlobalAlloc(GMEM_ZEROINIT, bufferSize);
    if (!first) {
        report->reason = REASON_NO_MEMORY;
        report->error = ERROR_NOT_ENOUGH_MEMORY;
        goto out;
    }
    second = GlobalAlloc(GMEM_ZEROINIT, bufferSize);
    if (!second) {
        report->reason = REASON_NO_MEMORY;
        report->error = ERROR_NOT_ENOUGH_MEMORY;
        result = DIFFERENT;
        goto out;
    }
    if (sourceSize <= COMPARE_CHUNK_SIZE) {
        // Read whole, compared once both files are closed. The destination is not read when the
        // source could not be.
        readWhole = ReadWholeFile(sourceFile, first, bufferSize) &&
                    ReadWholeFile(destinationFile, second, bufferSize);
        result = readWhole ? SAME : UNDECIDED;
        if (readWhole) {
            report->reason = REASON_SAME;
            CountBytes(job, 2 * (ULONGLONG)bufferSize);
        } else {
            Failed(report);
        }
    } else {
        // Chunk by chunk, until the first chunk that differs.
        SetFilePointer(sourceFile, 0, NULL, FILE_BEGIN);
        SetFilePointer(destinationFile, 0, NULL, FILE_BEGIN);
        result = SAME;
        report->reason = REASON_SAME;
        for (ULONGLONG left = sourceSize; left > 0 && result == SAME;) {
            DWORD count = left < bufferSize ? (DWORD)left : bufferSize;
            if (!ReadNextBytes(sourceFile, first, count) ||
                !ReadNextBytes(destinationFile, second, count)) {
                Failed(report);
                result = UNDECIDED;
            } else if (BytesDiffer(first, second, count)) {
                report->reason = REASON_CONTENT_DIFFERS;
                result = DIFFERENT;
            }
            CountBytes(job, 2 * (ULONGLONG)count);
            left -= count;
        }
    }

out:
    if (destinationFile != INVALID_HANDLE_VALUE)
        CloseHandle(destinationFile);
    if (sourceFile != INVALID_HANDLE_VALUE && !erase)
        CloseHandle(sourceFile);
    if (readWhole && BytesDiffer(first, second, bufferSize)) {
        report->reason = REASON_CONTENT_DIFFERS;
        result = DIFFERENT;
    }
    if (second)
        GlobalFree(second);
    if (first)
        GlobalFree(first);
    return result;
}
