// stamp.cpp: what identifies a directory, read through a handle that asks for no access.
//
// The volume serial number and the file index are what GetFileInformationByHandle reports, as
// for every identity the tool compares. The time is the creation time: NTFS keeps it for a
// directory and no change to the directory's entries moves it, so that two views of one
// directory report it alike whenever they report the same index. Each call opens the
// directory, so the answer is never an old one kept by this process.
#define PLATFORM_WIN32_IMPLEMENTATION
#include "platform/win32.h"

BOOL GetDirectoryStamp(LPCSTR path, BOOL fresh, DIRECTORY_STAMP *stamp)
{
    (void)fresh;
    if (!path || !stamp) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // No access right is asked for: only the information is read, and a directory opens only
    // with backup semantics.
    HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        return FALSE;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL known = GetFileInformationByHandle(handle, &info);
    DWORD error = GetLastError();
    CloseHandle(handle);
    if (!known) {
        SetLastError(error);
        return FALSE;
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    stamp->volume = info.dwVolumeSerialNumber;
    stamp->index = ((ULONGLONG)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    stamp->changeTime = ((ULONGLONG)info.ftCreationTime.dwHighDateTime << 32) |
                        info.ftCreationTime.dwLowDateTime;
    return TRUE;
}
