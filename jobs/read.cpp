// read.cpp: opening and reading the files that are compared (and usage.txt).
//
// Under -e the source file is opened to be kept open until it is deleted: its handle shares
// deletion, which Windows needs for the deletion to open the file again while it is held.
//
// A read call may deliver fewer bytes than asked (one read() returns at most about 2 GiB on
// Linux), so the helpers loop until they have the whole count; a file that ends before its
// recorded size fails instead of leaving stale buffer bytes to stand in for data. Reads that
// fail for lack of memory or buffer resources are retried: after each such failure the thread
// pauses 500 ms, and the eleventh failure gives up, 5.5 seconds of pauses in all.
#include "jobs/jobs.h"

#define READ_RETRY_PAUSE_MS 500
#define READ_MAX_FAILURES 11

// Stores the size of the file just opened; closes it when that cannot be had.
static HANDLE Sized(HANDLE file, ULONGLONG *size)
{
    if (file == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;
    LARGE_INTEGER fileSize;
    if (!GetFileSizeEx(file, &fileSize)) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    *size = (ULONGLONG)fileSize.QuadPart;
    return file;
}

// Opens path for reading, sharing what shareMode says (never writing), and stores its size.
static HANDLE OpenSized(const char *path, DWORD shareMode, ULONGLONG *size)
{
    return Sized(CreateFileA(path, GENERIC_READ, shareMode, NULL, OPEN_EXISTING, 0, NULL), size);
}

HANDLE OpenForRead(const char *path, ULONGLONG *size)
{
    return OpenSized(path, FILE_SHARE_READ, size);
}

HANDLE OpenSourceToKeep(const char *path, ULONGLONG *size)
{
    return OpenSized(path, FILE_SHARE_READ | FILE_SHARE_DELETE, size);
}

HANDLE OpenSourceToCompare(const FileJob *job, ULONGLONG *size)
{
    DWORD shareMode = (job->flags & FLAG_ERASE_SOURCE) ? FILE_SHARE_READ | FILE_SHARE_DELETE
                                                       : FILE_SHARE_READ;
    return Sized(OpenListedFile(job->sourcePath, shareMode, job->sourcePlain), size);
}

HANDLE OpenDestination(const char *path, ULONGLONG *size, WIN32_FIND_DATAA *entry, BOOL *found)
{
    return Sized(LookUpAndOpen(path, FILE_SHARE_READ, entry, found), size);
}

void ReleaseSource(SourceState *source)
{
    if (source->file && source->file != INVALID_HANDLE_VALUE)
        CloseHandle(source->file);
    source->file = INVALID_HANDLE_VALUE;
}

BOOL ReadNextBytes(HANDLE file, void *buffer, DWORD count)
{
    char *next = (char *)buffer;
    DWORD failures = 0;
    while (count > 0) {
        DWORD delivered = 0;
        if (ReadFile(file, next, count, &delivered, NULL)) {
            if (delivered == 0) {
                SetLastError(ERROR_HANDLE_EOF); // the file ended before its size
                return FALSE;
            }
            next += delivered;
            count -= delivered;
            continue;
        }
        DWORD error = GetLastError();
        if (error != ERROR_NOT_ENOUGH_MEMORY && error != ERROR_INVALID_USER_BUFFER)
            return FALSE;
        Sleep(READ_RETRY_PAUSE_MS);
        if (++failures == READ_MAX_FAILURES)
            return FALSE;
    }
    return TRUE;
}

BOOL ReadWholeFile(HANDLE file, void *buffer, DWORD count)
{
    SetFilePointer(file, 0, NULL, FILE_BEGIN);
    return ReadNextBytes(file, buffer, count);
}
