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
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetPathInformation(path, &info))
        return FALSE;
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
