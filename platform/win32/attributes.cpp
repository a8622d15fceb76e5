// attributes.cpp: what -a keeps of a file or a directory beyond its bytes, on Windows.
//
// A copy is made with CopyFileA, which already gives it the source's attributes and last-write
// time, so SetKeepAttributes changes nothing in it. What -a adds is the same for a destination
// file found equal to its source (the read-only, hidden, system and archive attributes and the
// last-write time, given where they differ), and for a directory that the run created, the
// source directory's last-access and last-write times, given once its contents are done. Every
// change goes through a handle opened on the file itself, never through a link at its path.
#include "internal.h"
#include "../shared.h"

// The attributes that a copy takes from its source, as CopyFileA gives them.
#define KEPT_FILE_ATTRIBUTES                                                                      \
    (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |                    \
     FILE_ATTRIBUTE_ARCHIVE)

static BOOL KeepAttributesOn;

struct _KEPT_DIRECTORY {
    FILETIME lastAccessTime;
    FILETIME lastWriteTime;
    DWORD volume; // the created directory, which alone gets the times
    DWORD indexHigh;
    DWORD indexLow;
    char path[MAX_PATH];
};

void SetKeepAttributes(BOOL keep)
{
    KeepAttributesOn = keep;
}

static BOOL SameFileTime(const FILETIME *first, const FILETIME *second)
{
    return first->dwLowDateTime == second->dwLowDateTime &&
           first->dwHighDateTime == second->dwHighDateTime;
}

// Opens path itself, a link there included (FILE_FLAG_OPEN_REPARSE_POINT), to read and change
// its attributes and times; a directory too.
static HANDLE OpenForAttributes(const char *path)
{
    return CreateFileA(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
}

BOOL ReapplyAttributes(LPCSTR source, LPCSTR destination, BOOL *reapplied)
{
    *reapplied = FALSE;
    if (WriteRefused())
        return FALSE;
    WIN32_FILE_ATTRIBUTE_DATA wanted;
    if (!GetFileAttributesExA(source, GetFileExInfoStandard, &wanted))
        return FALSE;
    HANDLE file = OpenForAttributes(destination);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    BY_HANDLE_FILE_INFORMATION now;
    BOOL ok = FALSE;
    if (!GetFileInformationByHandle(file, &now)) {
        // the last error says why
    } else if (now.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        ok = TRUE; // a link: left alone
    } else if ((now.dwFileAttributes | wanted.dwFileAttributes) & FILE_ATTRIBUTE_DIRECTORY ||
               now.nFileSizeHigh != wanted.nFileSizeHigh ||
               now.nFileSizeLow != wanted.nFileSizeLow) {
        SetLastError(ERROR_ACCESS_DENIED);
    } else {
        DWORD attributes = (now.dwFileAttributes & ~KEPT_FILE_ATTRIBUTES) |
                           (wanted.dwFileAttributes & KEPT_FILE_ATTRIBUTES);
        BOOL attributesDiffer = attributes != now.dwFileAttributes;
        BOOL timeDiffers = !SameFileTime(&now.ftLastWriteTime, &wanted.ftLastWriteTime);
        ok = TRUE;
        if (attributesDiffer || timeDiffers) {
            // Zero times are left as they are; attributes of zero would mean "unchanged" too.
            FILE_BASIC_INFO basic;
            memset(&basic, 0, sizeof basic);
            if (timeDiffers) {
                basic.LastWriteTime.LowPart = wanted.ftLastWriteTime.dwLowDateTime;
                basic.LastWriteTime.HighPart = (LONG)wanted.ftLastWriteTime.dwHighDateTime;
            }
            basic.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
            ok = SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
            *reapplied = ok;
        }
    }
    DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(ok ? ERROR_SUCCESS : error);
    return ok;
}

PKEPT_DIRECTORY CaptureDirectoryAttributes(LPCSTR sourceDirectory, LPCSTR created)
{
    size_t length = strlen(created);
    if (length >= MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return NULL;
    }
    WIN32_FILE_ATTRIBUTE_DATA source;
    if (!GetFileAttributesExA(sourceDirectory, GetFileExInfoStandard, &source))
        return NULL;
    HANDLE directory = OpenForAttributes(created);
    if (directory == INVALID_HANDLE_VALUE)
        return NULL;
    BY_HANDLE_FILE_INFORMATION made;
    BOOL known = GetFileInformationByHandle(directory, &made);
    DWORD error = GetLastError();
    CloseHandle(directory);
    if (!known) {
        SetLastError(error);
        return NULL;
    }
    PKEPT_DIRECTORY record = (PKEPT_DIRECTORY)malloc(sizeof *record);
    if (!record) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    record->lastAccessTime = source.ftLastAccessTime;
    record->lastWriteTime = source.ftLastWriteTime;
    record->volume = made.dwVolumeSerialNumber;
    record->indexHigh = made.nFileIndexHigh;
    record->indexLow = made.nFileIndexLow;
    memcpy(record->path, created, length + 1);
    return record;
}

BOOL ApplyDirectoryAttributes(PKEPT_DIRECTORY kept)
{
    if (WriteRefused())
        return FALSE;
    BOOL ok = FALSE;
    HANDLE directory = OpenForAttributes(kept->path);
    BY_HANDLE_FILE_INFORMATION now;
    if (directory == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(directory, &now)) {
        // the last error says why
    } else if (now.dwVolumeSerialNumber != kept->volume || now.nFileIndexHigh != kept->indexHigh ||
               now.nFileIndexLow != kept->indexLow ||
               !(now.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
               (now.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        SetLastError(ERROR_ACCESS_DENIED); // not the directory that the run made
    } else {
        ok = SetFileTime(directory, NULL, &kept->lastAccessTime, &kept->lastWriteTime);
    }
    DWORD error = GetLastError();
    if (directory != INVALID_HANDLE_VALUE)
        CloseHandle(directory);
    free(kept);
    SetLastError(ok ? ERROR_SUCCESS : error);
    return ok;
}
