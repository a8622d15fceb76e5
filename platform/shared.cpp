// shared.cpp: the pieces of the tool's verbs that both platforms share (see shared.h), and
// GetPathInformation, a verb written once on the Win32 calls that both platforms have.
#include "shared.h"

BOOL SameFileStillAt(const char *path, const BY_HANDLE_FILE_INFORMATION *state)
{
    HANDLE file = CreateFileA(path, GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    BY_HANDLE_FILE_INFORMATION now;
    BOOL same = GetFileInformationByHandle(file, &now) &&
                now.dwVolumeSerialNumber == state->dwVolumeSerialNumber &&
                now.nFileIndexHigh == state->nFileIndexHigh &&
                now.nFileIndexLow == state->nFileIndexLow &&
                now.nFileSizeHigh == state->nFileSizeHigh &&
                now.nFileSizeLow == state->nFileSizeLow;
    CloseHandle(file);
    if (!same)
        SetLastError(ERROR_ACCESS_DENIED);
    return same;
}

BOOL GetPathInformation(LPCSTR path, LPBY_HANDLE_FILE_INFORMATION info)
{
    // No access right is asked for: only the information is read, and a directory opens only
    // with backup semantics.
    HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        return FALSE;
    BOOL known = GetFileInformationByHandle(handle, info);
    DWORD error = GetLastError();
    CloseHandle(handle);
    if (!known)
        SetLastError(error);
    return known;
}
