// file.cpp: LookUpAndOpen, a lookup and an open in one, OpenListedFile, and OpenedFilePath,
// the path of an open file.
//
// GetFinalPathNameByHandleA gives a path in its long form ("\\?\C:\dir\file"), which the A calls
// take but do not normalise: a ".." appended to it would be looked up as a name. OpenedFilePath
// gives it in the ordinary form instead, which fits MAX_PATH whenever the file could be opened
// through the A calls at all.
//
// LookUpAndOpen opens only what the lookup found under the name it was asked for: a lookup also
// matches a file's 8.3 short name, and Win32 strips trailing dots and spaces, so "REPORT~1.TXT"
// or "a." can reach another file, which is reported found and not opened (names.cpp).
#include "internal.h"

DWORD OpenedFilePath(HANDLE file, LPSTR path, DWORD size)
{
    char full[2 * MAX_PATH + 8];
    DWORD length = GetFinalPathNameByHandleA(file, full, sizeof full,
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0)
        return 0;
    if (length >= sizeof full) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    char plain[sizeof full];
    if (strncmp(full, "\\\\?\\UNC\\", 8) == 0)
        snprintf(plain, sizeof plain, "\\\\%s", full + 8);
    else if (strncmp(full, "\\\\?\\", 4) == 0)
        snprintf(plain, sizeof plain, "%s", full + 4);
    else
        snprintf(plain, sizeof plain, "%s", full);
    length = (DWORD)strlen(plain);
    if (length >= MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    if (length >= size)
        return length + 1;
    memcpy(path, plain, length + 1);
    return length;
}

HANDLE LookUpAndOpen(LPCSTR path, DWORD shareMode, LPWIN32_FIND_DATAA entry, BOOL *found)
{
    HANDLE search = FindFirstFileA(path, entry);
    *found = search != INVALID_HANDLE_VALUE;
    if (!*found)
        return INVALID_HANDLE_VALUE;
    FindClose(search);
    // A lookup that reached an entry of another name (a short name, or a name stripped of its
    // trailing dots and spaces) found another file: it is not opened.
    if (!FoundAsAsked(path, entry)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileA(path, GENERIC_READ, shareMode, NULL, OPEN_EXISTING, 0, NULL);
}

// A Windows open makes no look at the file first, and opening a device by a path in a tree is no
// concern here: the listing's word changes nothing.
HANDLE OpenListedFile(LPCSTR path, DWORD shareMode, BOOL)
{
    return CreateFileA(path, GENERIC_READ, shareMode, NULL, OPEN_EXISTING, 0, NULL);
}

// Windows gives no open that refuses a junction or a symbolic link in a directory component of a
// path, short of opening every component in turn with FILE_FLAG_OPEN_REPARSE_POINT; the paths of
// a run are opened as they are, so there is nothing to set up here (see the README).
BOOL GuardSourceRoot(LPCSTR, LPCSTR, LPCSTR) { return TRUE; }
