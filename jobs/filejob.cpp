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
// file, size and modification time) and no other process has it open for writing, and never
// when the destination path names the source file itself. Under -c the copy-tree copy is made
// before the source is deleted, so the copy tree receives every changed file. Under -u a
// destination that this run has already written, or found equal, is never overwritten by another
// source file whose path reaches it only through case folding: that file is reported "-" and
// kept.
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

// Records the state the source has now, before it is copied, when the comparison did not open
// it (a missing destination is decided without reading).
static void ReadSourceState(const char *path, SourceState *source)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return;
    source->known = GetFileInformationByHandle(file, &source->info);
    CloseHandle(file);
}

// Writes the new destination file, and the directory entry that names it, through to the disk,
// so that deleting the source cannot leave a crash with neither copy.
static BOOL FlushToDisk(const char *path)
{
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    BOOL flushed = FlushFileBuffers(file);
    CloseHandle(file);
    return flushed;
}

static BOOL SameState(const BY_HANDLE_FILE_INFORMATION *seen, const BY_HANDLE_FILE_INFORMATION *now)
{
    return seen->dwVolumeSerialNumber == now->dwVolumeSerialNumber &&
           seen->nFileIndexHigh == now->nFileIndexHigh && seen->nFileIndexLow == now->nFileIndexLow &&
           seen->nFileSizeHigh == now->nFileSizeHigh && seen->nFileSizeLow == now->nFileSizeLow &&
           seen->ftLastWriteTime.dwLowDateTime == now->ftLastWriteTime.dwLowDateTime &&
           seen->ftLastWriteTime.dwHighDateTime == now->ftLastWriteTime.dwHighDateTime;
}

// Deletes the source file if it is still in the state that was seen. Opening it without
// sharing write access fails while another process has it open for writing.
static void DeleteSourceIfUnchanged(const char *path, const SourceState *source)
{
    if (!source->known || source->isDestination)
        return;
    HANDLE file = CreateFileA(path, GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return;
    BY_HANDLE_FILE_INFORMATION now;
    if (GetFileInformationByHandle(file, &now) && SameState(&source->info, &now)) {
        FILE_DISPOSITION_INFO disposition;
        disposition.DeleteFile = TRUE;
        SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
    }
    CloseHandle(file);
}

DWORD WINAPI FileJobProc(LPVOID argument)
{
    const FileJob *job = (const FileJob *)argument;
    SourceState source;
    memset(&source, 0, sizeof source);
    BOOL erase = (job->flags & FLAG_ERASE_SOURCE) != 0;
    BOOL update = (job->flags & FLAG_UPDATE) != 0;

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
        PrintLine(job, '-');
        if (erase)
            DeleteSourceIfUnchanged(job->sourcePath, &source);
        break;

    case UNDECIDED:
        if (claim)
            FinishClaim(claim, FALSE);
        PrintLine(job, '-');
        break;

    case DIFFERENT: {
        BOOL deleteSource = FALSE;
        if (update) {
            if (erase && !source.known)
                ReadSourceState(job->sourcePath, &source);
            BOOL copied = CopyFileA(job->sourcePath, job->destinationPath, FALSE);
            FinishClaim(claim, copied);
            if (copied) {
                PrintLine(job, '+');
                InterlockedIncrement(&ChangedCount);
                deleteSource = erase && FlushToDisk(job->destinationPath);
            } else {
                PrintLine(job, '-');
            }
        } else {
            PrintLine(job, '+');
            InterlockedIncrement(&ChangedCount);
        }
        if (job->flags & FLAG_COPY_TREE)
            CopyFileA(job->sourcePath, job->copyPath, FALSE);
        if (deleteSource)
            DeleteSourceIfUnchanged(job->sourcePath, &source);
        break;
    }
    }
    return 0;
}
