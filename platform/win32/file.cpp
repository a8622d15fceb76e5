// file.cpp: removing directories, with one change for the walk, and final paths.
//
// GetFinalPathNameByHandleA gives a path in its long form ("\\?\C:\dir\file"), which the A calls
// take but do not normalise: a ".." appended to it would be looked up as a name. The routed call
// gives it in the ordinary form instead, which fits MAX_PATH whenever the file could be opened
// through the A calls at all.
//
// Under -e the walk tries to remove each source directory once its walk is over, often while
// workers are still comparing and deleting its last files; the removal then fails and is tried
// again at the end. RemoveDirectoryA marks a directory for deletion before it learns that the
// directory is not empty on some file systems (Wine's among them), and while it is so marked
// nothing inside it can be opened: a worker's lookup or deletion there would fail. A directory
// that still holds an entry is therefore refused at once, without being opened for deletion.
#define PLATFORM_WIN32_IMPLEMENTATION
#include "platform/win32.h"

DWORD PlatformGetFinalPathNameByHandleA(HANDLE file, LPSTR path, DWORD size, DWORD flags)
{
    char full[2 * MAX_PATH + 8];
    DWORD length = GetFinalPathNameByHandleA(file, full, sizeof full, flags);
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

BOOL PlatformRemoveDirectoryA(LPCSTR path)
{
    char pattern[MAX_PATH];
    size_t length = strlen(path);
    BOOL separator = length > 0 && path[length - 1] != '\\' && path[length - 1] != '/';
    if (length + separator + 1 < sizeof pattern) {
        memcpy(pattern, path, length);
        if (separator)
            pattern[length++] = '\\';
        pattern[length++] = '*';
        pattern[length] = 0;
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA(pattern, &data);
        if (find != INVALID_HANDLE_VALUE) {
            BOOL empty = TRUE;
            do {
                const char *name = data.cFileName;
                if (!(name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))))
                    empty = FALSE;
            } while (empty && FindNextFileA(find, &data));
            FindClose(find);
            if (!empty) {
                SetLastError(ERROR_DIR_NOT_EMPTY);
                return FALSE;
            }
        }
    }
    return RemoveDirectoryA(path);
}
