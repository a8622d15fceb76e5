// backup.cpp: the backup tree of -b, where the old destination files go that an update replaces
// or a prune removes.
//
// A file keeps its path relative to the destination root below the backup root; the directories
// on the way are made as they are needed, each no more open than the destination directory it
// stands for (CreateMirrorDirectory). A file is never put where something already is: the
// platform's verbs refuse to replace anything, and the file then stays in the destination, its
// update not made ("-") or its deletion reported as failed. So nothing that the run removes from
// the destination is lost: it is in the backup tree, or still where it was.
#include "jobs/jobs.h"

#include "walk/walk.h"

// A directory that a lookup shows as a directory, not a link to one.
static BOOL IsPlainDirectory(const char *path)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE)
        return FALSE;
    FindClose(search);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

BOOL BackupPathOf(const char *relative, char *backupPath)
{
    char directory[PATH_BUFFER_SIZE];
    char mirrored[PATH_BUFFER_SIZE];
    if (!JoinPath(Settings.backupRoot, relative, backupPath))
        return FALSE;
    // Every directory between the backup root and the file, from the top down.
    for (size_t i = 0; relative[i]; ++i) {
        if (relative[i] != PATH_SEPARATOR && relative[i] != '/')
            continue;
        char part[PATH_BUFFER_SIZE];
        memcpy(part, relative, i);
        part[i] = 0;
        if (!JoinPath(Settings.backupRoot, part, directory) ||
            !JoinPath(Settings.destinationRoot, part, mirrored))
            return FALSE;
        if (IsPlainDirectory(directory))
            continue;
        // Another worker may make it at the same moment: what counts is that it is there.
        CreateMirrorDirectory(mirrored, directory);
        if (!IsPlainDirectory(directory))
            return FALSE;
    }
    return TRUE;
}

void NoteBackedUp(const char *relative)
{
    // The one place where a file is known to be kept in the backup tree; nothing is printed.
    (void)relative;
    InterlockedIncrement(&BackupCount);
}

// Whether nothing is at path (a lookup that does not follow a link finds nothing there).
static BOOL NothingAt(const char *path)
{
    ENTRY_STATE state;
    return !LookUpEntryState(path, &state) &&
           (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND);
}

BOOL BackUpBeforeUpdate(const FileJob *job)
{
    // A destination that is not there has nothing to keep, and makes no backup directories.
    if (NothingAt(job->destinationPath))
        return TRUE;
    const char *relative = job->sourcePath + job->rootPrefixLength;
    char backupPath[PATH_BUFFER_SIZE];
    if (!BackupPathOf(relative, backupPath))
        return FALSE;
    BOOL absent;
    if (!BackUpFile(job->destinationPath, backupPath, &absent))
        return FALSE;
    if (!absent)
        NoteBackedUp(relative);
    return TRUE;
}

BOOL BackupWouldBeMade(const FileJob *job)
{
    if (NothingAt(job->destinationPath))
        return TRUE;
    char backupPath[PATH_BUFFER_SIZE];
    // Whatever is there, a link that leads nowhere included, keeps the old file from going there.
    return JoinPath(Settings.backupRoot, job->sourcePath + job->rootPrefixLength, backupPath) &&
           NothingAt(backupPath);
}
