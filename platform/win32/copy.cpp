// copy.cpp: ReplaceWithCopy, the update copy, which replaces its destination atomically.
//
// CopyFileA writes into the destination file itself, so a copy that fails or is cut short
// (a full disk, a crash, a source that cannot be read to its end) leaves a partial file behind,
// or none. Here the copy goes to a new file in the destination's directory, made with
// CopyFileA, which gives it the source's attributes and last-write time as a plain copy would;
// only once it is complete does it take the destination's name, by MoveFileExA with
// MOVEFILE_REPLACE_EXISTING and MOVEFILE_WRITE_THROUGH. The destination therefore holds its old
// content or the whole new one, and no temporary file is left behind when the copy fails.
//
// As with CopyFileA, a read-only, hidden or system destination is not replaced (the call fails
// with access denied), nor one that its path reaches only under another name (names.cpp). A destination that is a symbolic link is itself replaced, not written through.
#include "internal.h"
#include "../shared.h"

// The temporary's name: a fixed prefix and six characters, short so that it fits beside the
// destination whatever the destination's name is. Names are case-insensitive, so the
// characters are digits and lower-case letters.
#define TEMPORARY_PREFIX "~upt"
#define TEMPORARY_RANDOM_LENGTH 6
#define TEMPORARY_NAME_LENGTH (sizeof TEMPORARY_PREFIX - 1 + TEMPORARY_RANDOM_LENGTH)
#define TEMPORARY_ATTEMPTS 100
// Room for the full path of a destination in the long ("\\?\") form: the current directory
// and the destination path, each less than MAX_PATH, and the prefix.
#define LONG_PATH_SIZE (3 * MAX_PATH)

static volatile LONG TemporaryCounter;

static UINT FileApiCodePage(void)
{
    return AreFileApisANSI() ? CP_ACP : CP_OEMCP;
}

// Characters that differ between processes, threads and calls, so that concurrent copies rarely
// pick the same name; a name already taken is never used (the copy to it fails) and another is
// tried.
static void TemporarySuffix(char *out)
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    ULONGLONG value = (ULONGLONG)(DWORD)InterlockedIncrement(&TemporaryCounter) * 0x9E3779B97F4A7C15ull;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    value ^= ((ULONGLONG)GetCurrentProcessId() << 40) ^ ((ULONGLONG)GetCurrentThreadId() << 20) ^
             (ULONGLONG)now.QuadPart;
    value *= 0xBF58476D1CE4E5B9ull;
    value ^= value >> 31;
    for (int i = 0; i < TEMPORARY_RANDOM_LENGTH; ++i) {
        out[i] = digits[value % (sizeof digits - 1)];
        value /= sizeof digits - 1;
    }
    out[TEMPORARY_RANDOM_LENGTH] = 0;
}

// Length of the directory part of path, its last separator included ("C:" included for a
// drive-relative name); 0 for a bare name.
static size_t DirectoryPartLength(const char *path)
{
    size_t length = strlen(path);
    while (length > 0 && path[length - 1] != '\\' && path[length - 1] != '/' &&
           !(length == 2 && path[1] == ':'))
        --length;
    return length;
}

// A temporary that the copy made (it may carry the source's read-only attribute) is removed.
static void RemoveTemporaryA(const char *path)
{
    SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path);
}

static void RemoveTemporaryW(const WCHAR *path)
{
    SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path);
}

static BOOL NameTaken(DWORD error)
{
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

#define MOVE_FLAGS (MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)

// The usual case: the temporary's path fits MAX_PATH beside the destination.
static BOOL CopyThroughTemporary(const char *source, const char *destination,
                                 size_t directoryLength)
{
    char temporary[MAX_PATH];
    memcpy(temporary, destination, directoryLength);
    memcpy(temporary + directoryLength, TEMPORARY_PREFIX, sizeof TEMPORARY_PREFIX - 1);
    char *suffix = temporary + directoryLength + sizeof TEMPORARY_PREFIX - 1;

    for (int attempt = 0;; ++attempt) {
        TemporarySuffix(suffix);
        if (CopyFileA(source, temporary, TRUE))
            break;
        DWORD error = GetLastError();
        if (!NameTaken(error) || attempt + 1 == TEMPORARY_ATTEMPTS) {
            if (!NameTaken(error))
                RemoveTemporaryA(temporary); // whatever a failed copy may have left
            SetLastError(error);
            return FALSE;
        }
    }
    if (MoveFileExA(temporary, destination, MOVE_FLAGS))
        return TRUE;
    DWORD error = GetLastError();
    RemoveTemporaryA(temporary);
    SetLastError(error);
    return FALSE;
}

// A destination so near the path limit that the temporary's path would not fit: the temporary
// is named by its full path in the long form, which has no such limit, through the wide calls.
static BOOL CopyThroughLongTemporary(const char *source, const char *destination)
{
    UINT codePage = FileApiCodePage();
    WCHAR wideSource[MAX_PATH], wideDestination[MAX_PATH];
    if (!MultiByteToWideChar(codePage, 0, source, -1, wideSource, MAX_PATH) ||
        !MultiByteToWideChar(codePage, 0, destination, -1, wideDestination, MAX_PATH)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    WCHAR full[LONG_PATH_SIZE];
    WCHAR *name = NULL;
    DWORD fullLength = GetFullPathNameW(wideDestination, LONG_PATH_SIZE, full, &name);
    if (fullLength == 0 || fullLength >= LONG_PATH_SIZE || !name) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }

    // "\\?\C:\dir\" or "\\?\UNC\server\share\dir\", then the temporary's name.
    WCHAR temporary[LONG_PATH_SIZE + 16];
    const WCHAR *directory = full;
    size_t used;
    if (full[0] == L'\\' && full[1] == L'\\' && (full[2] == L'?' || full[2] == L'.') &&
        full[3] == L'\\') {
        used = 0; // already in a device or long form
    } else if (full[0] == L'\\' && full[1] == L'\\') {
        wcscpy(temporary, L"\\\\?\\UNC");
        used = wcslen(temporary);
        directory = full + 1; // keep one backslash of the two
    } else {
        wcscpy(temporary, L"\\\\?\\");
        used = wcslen(temporary);
    }
    size_t directoryLength = (size_t)(name - directory);
    memcpy(temporary + used, directory, directoryLength * sizeof(WCHAR));
    used += directoryLength;
    for (const char *prefix = TEMPORARY_PREFIX; *prefix; ++prefix)
        temporary[used++] = (WCHAR)*prefix;

    for (int attempt = 0;; ++attempt) {
        char suffix[TEMPORARY_RANDOM_LENGTH + 1];
        TemporarySuffix(suffix);
        for (int i = 0; i <= TEMPORARY_RANDOM_LENGTH; ++i)
            temporary[used + i] = (WCHAR)suffix[i];
        if (CopyFileW(wideSource, temporary, TRUE))
            break;
        DWORD error = GetLastError();
        if (!NameTaken(error) || attempt + 1 == TEMPORARY_ATTEMPTS) {
            if (!NameTaken(error))
                RemoveTemporaryW(temporary);
            SetLastError(error);
            return FALSE;
        }
    }
    if (MoveFileExW(temporary, wideDestination, MOVE_FLAGS))
        return TRUE;
    DWORD error = GetLastError();
    RemoveTemporaryW(temporary);
    SetLastError(error);
    return FALSE;
}

// CopyFileA refuses to overwrite a read-only, hidden or system file, and the rename on Windows a
// read-only one; the replace through a temporary would overwrite a hidden or system file and drop
// its attribute. This check refuses all three, as CopyFileA does, on every file system and before
// anything is copied, and whatever else of the attributes refused holds. A destination that the
// lookup found under another name (its short name, or with its trailing dots or spaces stripped)
// is another file, and is refused too. FALSE with ERROR_ACCESS_DENIED when it is refused; TRUE
// also when nothing is there.
static BOOL MayReplace(const char *destination, DWORD refused)
{
    WIN32_FIND_DATAA existing;
    HANDLE search = FindFirstFileA(destination, &existing);
    if (search == INVALID_HANDLE_VALUE)
        return TRUE;
    FindClose(search);
    refused |= FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    if ((existing.dwFileAttributes & refused) || !FoundAsAsked(destination, &existing)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

BOOL ReplaceWithCopy(LPCSTR source, LPCSTR destination)
{
    if (WriteRefused())
        return FALSE;
    if (!source || !destination || !*destination) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!MayReplace(destination, 0))
        return FALSE;
    size_t directoryLength = DirectoryPartLength(destination);
    BOOL copied = directoryLength + TEMPORARY_NAME_LENGTH < MAX_PATH
                      ? CopyThroughTemporary(source, destination, directoryLength)
                      : CopyThroughLongTemporary(source, destination);
    // A copy keeps all that CopyFileA keeps, so under -a nothing is ever left out.
    if (copied)
        SetLastError(ERROR_SUCCESS);
    return copied;
}

// The checks of ReplaceWithCopy that come before anything is written, and those that CopyFileA
// makes of its source, of a destination that is a directory, and of the destination's directory.
BOOL CopyWouldBeMade(LPCSTR source, LPCSTR destination, BOOL directoryMade)
{
    if (!source || !destination || !*destination) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HANDLE file = CreateFileA(source, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    CloseHandle(file);
    if (!MayReplace(destination, FILE_ATTRIBUTE_DIRECTORY))
        return FALSE;
    if (directoryMade)
        return TRUE;
    size_t directoryLength = DirectoryPartLength(destination);
    char directory[MAX_PATH + 1];
    if (directoryLength == 0)
        return TRUE; // the current directory
    if (directoryLength >= sizeof directory) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    memcpy(directory, destination, directoryLength);
    directory[directoryLength] = 0;
    DWORD attributes = GetFileAttributesA(directory);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return FALSE;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    return TRUE;
}
