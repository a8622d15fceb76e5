// prune.cpp: the verbs that remove destination entries under -p and keep old files under -b, on
// Windows.
//
// An entry is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT: a symbolic link or junction is
// opened as the link, never as what it leads to), sharing reading and deletion only, so that the
// open fails while anyone has it open for writing and no writer can come while it is held. It is
// removed only when that handle shows the entry that the listing saw (volume, file index, kind,
// size, modification time), by marking it for deletion through the handle, which deletes the
// file that the handle has open and no other. A move into the backup tree renames the entry
// while the handle is held and then checks that the backup name opens as that same file (were
// another file renamed over the path in between, it is renamed back and the entry counts as
// kept); across volumes the file is copied to its backup name, which must not exist, and then
// deleted through the handle.
#include "internal.h"
#include "../shared.h"

#define TEMPORARY_PREFIX "~upt"
#define TEMPORARY_NAME_LENGTH 10

static ULONGLONG TimeOf(const FILETIME *time)
{
    return (ULONGLONG)time->dwHighDateTime << 32 | time->dwLowDateTime;
}

static void StateOf(const BY_HANDLE_FILE_INFORMATION *info, ENTRY_STATE *state)
{
    state->attributes = (info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                            ? FILE_ATTRIBUTE_REPARSE_POINT
                        : (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                            ? FILE_ATTRIBUTE_DIRECTORY
                            : FILE_ATTRIBUTE_NORMAL;
    state->volume = info->dwVolumeSerialNumber;
    state->index = (ULONGLONG)info->nFileIndexHigh << 32 | info->nFileIndexLow;
    state->size = (ULONGLONG)info->nFileSizeHigh << 32 | info->nFileSizeLow;
    state->writeTime = TimeOf(&info->ftLastWriteTime);
    state->changeTime = 0;
}

static HANDLE OpenEntry(LPCSTR path, DWORD access, DWORD share)
{
    return CreateFileA(path, access, share, NULL, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, NULL);
}

BOOL LookUpEntryState(LPCSTR path, ENTRY_STATE *state)
{
    HANDLE entry = OpenEntry(path, FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (entry == INVALID_HANDLE_VALUE)
        return FALSE;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL known = GetFileInformationByHandle(entry, &info);
    DWORD error = GetLastError();
    CloseHandle(entry);
    if (!known) {
        SetLastError(error);
        return FALSE;
    }
    StateOf(&info, state);
    return TRUE;
}

static BOOL SameEntry(const ENTRY_STATE *now, const ENTRY_STATE *listed)
{
    return now->attributes == listed->attributes && now->volume == listed->volume &&
           now->index == listed->index && now->size == listed->size &&
           now->writeTime == listed->writeTime;
}

static BOOL MarkForDeletion(HANDLE entry)
{
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition);
}

// Renames the entry that entry has open from path to backupPath, or copies it there across
// volumes and then marks it for deletion. TRUE when path no longer holds it and backupPath does.
static BOOL MoveToBackup(HANDLE entry, LPCSTR path, const ENTRY_STATE *listed, LPCSTR backupPath)
{
    if (MoveFileExA(path, backupPath, MOVEFILE_WRITE_THROUGH)) {
        ENTRY_STATE moved;
        if (LookUpEntryState(backupPath, &moved) && SameEntry(&moved, listed))
            return TRUE;
        // Another file took the path between the open and the rename: it goes back.
        MoveFileExA(backupPath, path, 0);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (GetLastError() != ERROR_NOT_SAME_DEVICE)
        return FALSE;
    if (listed->attributes != FILE_ATTRIBUTE_NORMAL) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!CopyFileA(path, backupPath, TRUE))
        return FALSE;
    if (MarkForDeletion(entry))
        return TRUE;
    // The copy is whole, and the entry stays as well.
    return FALSE;
}

BOOL RemoveIfUnchanged(LPCSTR path, const ENTRY_STATE *listed, LPCSTR backupPath)
{
    if (WriteRefused())
        return FALSE;
    if (listed->attributes == FILE_ATTRIBUTE_DIRECTORY) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    HANDLE entry = OpenEntry(path, GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE);
    if (entry == INVALID_HANDLE_VALUE)
        return FALSE;
    BOOL removed = FALSE;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(entry, &info)) {
        ENTRY_STATE now;
        StateOf(&info, &now);
        if (!SameEntry(&now, listed))
            SetLastError(ERROR_ACCESS_DENIED);
        else if (backupPath)
            removed = MoveToBackup(entry, path, listed, backupPath);
        else
            removed = MarkForDeletion(entry);
    }
    DWORD error = GetLastError();
    CloseHandle(entry);
    SetLastError(error);
    return removed;
}

BOOL BackUpFile(LPCSTR path, LPCSTR backupPath, BOOL *absent)
{
    if (WriteRefused())
        return FALSE;
    *absent = FALSE;
    if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        *absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return *absent;
    }
    if (CreateHardLinkA(backupPath, path, NULL))
        return TRUE;
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS || error == ERROR_PATH_NOT_FOUND)
        return FALSE;
    return CopyFileA(path, backupPath, TRUE);
}

BOOL IsTemporaryName(const char *name)
{
    if (strlen(name) != TEMPORARY_NAME_LENGTH || _strnicmp(name, TEMPORARY_PREFIX, 4) != 0)
        return FALSE;
    for (const char *c = name + 4; *c; ++c)
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z')))
            return FALSE;
    return TRUE;
}
