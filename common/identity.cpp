// identity.cpp: which file a path names, and whether a directory lies inside another.
//
// Two paths name the same file when the volume and the file index of what they open are equal
// (device and inode on POSIX). Strings are never compared for this: links, "." and ".."
// components and differences of case all lead to the same identity. The front end's root checks
// and the walk both use these helpers.
//
// A second mount of the same storage (a FUSE pass-through, an NFS export of a local directory)
// shows a directory with a volume of its own but, as a rule, with the same file index and the
// same change time; the walk tells such a directory by both.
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
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetPathInformation(path, &info))
        return FALSE;
    *identity = IdentityOf(&info);
    return TRUE;
}

// Where the climb from a path through ".." components ended.
enum ClimbEnd { CLIMB_INSIDE, CLIMB_OUTSIDE, CLIMB_UNKNOWN };

static ClimbEnd Climb(const char *path, const FileIdentity *ancestor)
{
    char parent[PATH_BUFFER_SIZE];
    size_t length = strlen(path);
    if (length >= sizeof parent)
        return CLIMB_UNKNOWN;
    memcpy(parent, path, length + 1);
    FileIdentity previous;
    if (!GetPathIdentity(parent, &previous))
        return CLIMB_UNKNOWN;
    for (;;) {
        // Append a separator (unless there is one) and "..".
        BOOL separator = length > 0 && parent[length - 1] != PATH_SEPARATOR;
        // A climb that no longer fits a path buffer ends as LiesInside always ended it: a root
        // spelled that long is taken as lying nowhere further up.
        if (length + separator + 2 >= PATH_BUFFER_SIZE)
            return CLIMB_OUTSIDE;
        if (separator)
            parent[length++] = PATH_SEPARATOR;
        parent[length++] = '.';
        parent[length++] = '.';
        parent[length] = 0;

        FileIdentity current;
        if (!GetPathIdentity(parent, &current))
            return CLIMB_UNKNOWN;
        if (SameIdentity(&current, &previous))
            return CLIMB_OUTSIDE; // the top of the volume, whose ".." is itself
        if (SameIdentity(&current, ancestor))
            return CLIMB_INSIDE;
        previous = current;
    }
}

BOOL LiesInside(const char *path, const FileIdentity *ancestor)
{
    return Climb(path, ancestor) == CLIMB_INSIDE;
}

BOOL MayLieInside(const char *path, const FileIdentity *ancestor)
{
    // Nothing lies inside what is no directory (a root that names a file is not walked).
    DIRECTORY_STAMP stamp;
    if (!GetDirectoryStamp(path, FALSE, &stamp))
        return FALSE;
    return Climb(path, ancestor) != CLIMB_OUTSIDE;
}

BOOL SameDirectoryThroughMounts(const char *first, const char *second)
{
    // A change to the directory between the lookups (a copy landing in it) would make one
    // directory look like two; it shows as a change of the first directory's time between its
    // two lookups, and the comparison is then made again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        DIRECTORY_STAMP before, other, after;
        if (!GetDirectoryStamp(first, TRUE, &before) || !GetDirectoryStamp(second, TRUE, &other) ||
            !GetDirectoryStamp(first, TRUE, &after) || before.index != other.index)
            return FALSE;
        if (other.changeTime == before.changeTime || other.changeTime == after.changeTime)
            return TRUE;
        if (before.changeTime == after.changeTime)
            return FALSE;
    }
    return FALSE;
}
