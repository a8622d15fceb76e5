// delete.cpp: DeleteIfUnchanged on Windows, where a file is deleted through a handle.
//
// Windows deletes the file that a handle has open (SetFileInformationByHandle with
// FileDispositionInfo), not whatever its path names by then, so nothing needs to be set aside
// here: the path is opened for deletion, and the file is deleted only if that handle and the
// compared one are open on the same file (volume serial number and file index; the compared
// handle keeps the file, and so its index, alive). The path is opened as itself: a symbolic link
// or other reparse point is opened as the link (FILE_FLAG_OPEN_REPARSE_POINT), whose identity is
// not that of the file it leads to, so a link is kept and the file it leads to, wherever that
// lies, is never touched. The open shares reading and deletion only, so it fails while anyone
// has the file open for writing; and the compared handle, opened without FILE_SHARE_WRITE, has
// kept every writer out since the file was compared, so the file is as it was then. Once the
// file is marked for deletion the destination is opened again by its path and must still be the
// file that was compared or placed: were it the source itself reached another way (a share of
// the source directory), it could no longer be opened, and the mark is taken back. The deletion
// takes effect when the last handle on the file closes, the caller's compared handle among
// them.
#include "internal.h"
#include "../shared.h"

static BOOL SameFile(const BY_HANDLE_FILE_INFORMATION *first,
                     const BY_HANDLE_FILE_INFORMATION *second)
{
    return first->dwVolumeSerialNumber == second->dwVolumeSerialNumber &&
           first->nFileIndexHigh == second->nFileIndexHigh &&
           first->nFileIndexLow == second->nFileIndexLow;
}

// A read-only file cannot be marked for deletion, and a link at path is opened as itself, whose
// identity is never that of the compared file: both are kept by DeleteIfUnchanged.
BOOL DeletionWouldProceed(LPCSTR path, HANDLE compared)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!path || !GetFileInformationByHandle(compared, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
        return FALSE;
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA(path, &entry);
    if (search == INVALID_HANDLE_VALUE)
        return FALSE;
    FindClose(search);
    return !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

DeleteOutcome DeleteIfUnchanged(const char *path, HANDLE compared, const char *destination,
                                const BY_HANDLE_FILE_INFORMATION *destinationState)
{
    if (WriteRefused())
        return SOURCE_KEPT;
    BY_HANDLE_FILE_INFORMATION comparedInfo;
    if (!path || !destination || !destinationState ||
        !GetFileInformationByHandle(compared, &comparedInfo))
        return SOURCE_KEPT;
    HANDLE file = CreateFileA(path, GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return SOURCE_KEPT;
    DeleteOutcome outcome = SOURCE_KEPT;
    BY_HANDLE_FILE_INFORMATION opened;
    if (GetFileInformationByHandle(file, &opened)) {
        if (!SameFile(&comparedInfo, &opened)) {
            SetLastError(ERROR_ACCESS_DENIED);
        } else {
            FILE_DISPOSITION_INFO disposition;
            disposition.DeleteFile = TRUE;
            if (SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                           sizeof disposition)) {
                if (SameFileStillAt(destination, destinationState)) {
                    outcome = SOURCE_DELETED;
                } else {
                    DWORD why = GetLastError();
                    disposition.DeleteFile = FALSE;
                    SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                               sizeof disposition);
                    SetLastError(why);
                }
            }
        }
    }
    DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return outcome;
}

BOOL IsSetAsideName(const char *name, BOOL *earlier)
{
    (void)name;
    *earlier = FALSE;
    return FALSE;
}

BOOL SetAsideNameFits(const char *setAside, const char *original)
{
    (void)setAside;
    (void)original;
    return FALSE;
}
