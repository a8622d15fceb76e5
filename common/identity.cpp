// identity.cpp: which file a path names.
//
// Two paths name the same file when the volume and the file index of what they open are equal
// (device and inode on POSIX). Strings are never compared for this: links, "." and ".."
// components and differences of case all lead to the same identity.
#include "common/uptree.h"

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION *info)
{
    FileIdentity identity;
    identity.volume = info->dwVolumeSerialNumber;
    identity.indexHigh = info->nFileIndexHigh;
    identity.indexLow = info->nFileIndexLow;
    return identity;
}

BOOL SameIdentity(const FileIdentity *first, const FileIdentity *second)
{
    return first->volume == second->volume && first->indexHigh == second->indexHigh &&
           first->indexLow == second->indexLow;
}

BOOL GetPathIdentity(const char *path, FileIdentity *identity)
{
    // No access right is asked for: only the file's information is read, and directories open
    // only with backup semantics.
    HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        return FALSE;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL known = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    if (known)
        *identity = IdentityOf(&info);
    return known;
}
