// shared.cpp: the pieces of the tool's verbs that both platforms share (see shared.h), the dry
// run's gate, and GetPathInformation, a verb written once on the Win32 calls that both platforms
// have.
#include "shared.h"

// Set once by the front end before any worker starts, and only read afterwards, so a plain
// variable is enough: starting a thread orders the write before the thread's reads.
static BOOL WritesAreRefused;

void RefuseWrites(BOOL refuse)
{
    WritesAreRefused = refuse ? TRUE : FALSE;
}

BOOL WritesRefused(void)
{
    return WritesAreRefused;
}

BOOL WriteRefused(void)
{
    if (!WritesAreRefused)
        return FALSE;
    SetLastError(ERROR_WRITE_PROTECT);
    return TRUE;
}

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
