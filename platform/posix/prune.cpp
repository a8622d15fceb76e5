// prune.cpp: the verbs that remove destination entries under -p and keep old files under -b.
//
// RemoveIfUnchanged removes an entry that the destination holds and the source lacks with the
// same care as DeleteIfUnchanged (delete.cpp): the name is first moved out of reach, within its
// directory and without replacing anything, to a set-aside name; only then is what was moved
// compared with what the listing saw (device, inode, type, size, modification time), and only
// then is it unlinked, or renamed into the backup tree. An entry that fails a check is renamed
// back. A regular file is held open with a read lease from before the move to the end, so that
// a writer elsewhere is seen (the lease is refused, or broken) and the file kept. The entry is
// never followed: a symbolic link is moved and removed as the link, a directory is never
// removed here (RemoveEmptyDirectory does that once it is empty).
//
// A file moved into the backup tree is renamed there when both lie on one file system; across
// file systems it is copied to its backup name, created exclusively, written through to the disk
// and only then unlinked from its set-aside name. A symbolic link is copied as a link. Nothing
// that already has the backup name is ever replaced.
#include "posix.h"
#include "../shared.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

static ULONGLONG Nanoseconds(const struct timespec *time)
{
    return (ULONGLONG)time->tv_sec * 1000000000ull + (ULONGLONG)time->tv_nsec;
}

static void StateOf(const struct stat *st, ENTRY_STATE *state)
{
    state->attributes = S_ISDIR(st->st_mode)   ? FILE_ATTRIBUTE_DIRECTORY
                        : S_ISLNK(st->st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT
                                               : FILE_ATTRIBUTE_NORMAL;
    state->volume = (DWORD)(st->st_dev ^ (st->st_dev >> 32));
    state->index = (ULONGLONG)st->st_ino;
    state->size = (ULONGLONG)st->st_size;
    state->writeTime = Nanoseconds(&st->st_mtim);
    state->changeTime = Nanoseconds(&st->st_ctim);
}

BOOL LookUpEntryState(LPCSTR path, ENTRY_STATE *state)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    StateOf(&st, state);
    return TRUE;
}

// Whether now shows the entry that listed describes, unchanged; the change time only when asked
// (a rename sets it).
static BOOL SameEntry(const struct stat *now, const ENTRY_STATE *listed, BOOL changeTime)
{
    ENTRY_STATE state;
    StateOf(now, &state);
    return state.attributes == listed->attributes && state.volume == listed->volume &&
           state.index == listed->index && state.size == listed->size &&
           state.writeTime == listed->writeTime &&
           (!changeTime || state.changeTime == listed->changeTime);
}

// Copies the file that fd has open to a new file at target, created exclusively with mode, and
// writes it through to the disk. FALSE, with the last error set and no file left at target,
// when anything fails.
static BOOL CopyOpenFile(int fd, const char *target, mode_t mode)
{
    int out = open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
    if (out < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    char buffer[64 * 1024];
    off_t offset = 0;
    BOOL copied = TRUE;
    for (;;) {
        ssize_t got = pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        for (ssize_t written = 0; written < got;) {
            ssize_t put = write(out, buffer + written, (size_t)(got - written));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                copied = FALSE;
                break;
            }
            written += put;
        }
        if (!copied)
            break;
        offset += got;
    }
    int error = errno;
    if (copied && fsync(out) != 0) {
        copied = FALSE;
        error = errno;
    }
    if (close(out) != 0 && copied) {
        copied = FALSE;
        error = errno;
    }
    if (!copied) {
        unlink(target);
        SetLastErrorFromErrno(error ? error : EIO);
    }
    return copied;
}

// Copies the symbolic link named name in directoryFd to a new link at target.
static BOOL CopyLink(int directoryFd, const char *name, const char *target)
{
    char destination[PLATFORM_PATH_LIMIT];
    ssize_t length = readlinkat(directoryFd, name, destination, sizeof destination - 1);
    if (length < 0 || (size_t)length >= sizeof destination - 1) {
        SetLastErrorFromErrno(length < 0 ? errno : ENAMETOOLONG);
        return FALSE;
    }
    destination[length] = 0;
    if (symlink(destination, target) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

// Puts the entry named aside in directoryFd (a regular file open as fd, or a link, as st says)
// at backupPath without replacing anything: a rename on one file system, else a copy, after
// which the set-aside entry is unlinked. TRUE when the entry is gone from directoryFd and held
// at backupPath.
static BOOL MoveToBackup(int directoryFd, const char *aside, int fd, const struct stat *st,
                         const char *backupPath)
{
    if (renameat2(directoryFd, aside, AT_FDCWD, backupPath, RENAME_NOREPLACE) == 0)
        return TRUE;
    if (errno == EINVAL || errno == ENOSYS) {
        // No renaming without replacing here: a hard link never replaces.
        if (linkat(directoryFd, aside, AT_FDCWD, backupPath, 0) == 0) {
            unlinkat(directoryFd, aside, 0);
            return TRUE;
        }
    }
    if (errno != EXDEV && errno != EPERM && errno != EINVAL && errno != ENOSYS &&
        errno != EOPNOTSUPP) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    BOOL copied = S_ISLNK(st->st_mode)  ? CopyLink(directoryFd, aside, backupPath)
                  : S_ISREG(st->st_mode) ? CopyOpenFile(fd, backupPath, st->st_mode)
                                         : FALSE;
    if (!copied) {
        if (!S_ISLNK(st->st_mode) && !S_ISREG(st->st_mode))
            SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (unlinkat(directoryFd, aside, 0) != 0) {
        // The backup is whole; the entry stays under its set-aside name as well.
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveIfUnchanged(LPCSTR path, const ENTRY_STATE *listed, LPCSTR backupPath)
{
    if (WriteRefused())
        return FALSE;
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    char directory[PLATFORM_PATH_LIMIT];
    if (!*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
        listed->attributes == FILE_ATTRIBUTE_DIRECTORY) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    if (!DirectoryOf(path, directory, sizeof directory))
        return FALSE;
    int directoryFd = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    struct stat now;
    if (fstatat(directoryFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
        SetLastErrorFromErrno(errno);
        close(directoryFd);
        return FALSE;
    }
    if (!SameEntry(&now, listed, TRUE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        close(directoryFd);
        return FALSE;
    }
    // A regular file is held open, and leased where it can be, so that a writer is seen.
    int fd = -1;
    int lease = LEASE_UNAVAILABLE;
    if (S_ISREG(now.st_mode)) {
        fd = openat(directoryFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat opened;
        if (fd < 0 || fstat(fd, &opened) != 0 || !SameEntry(&opened, listed, TRUE)) {
            SetLastErrorFromErrno(fd < 0 ? errno : EACCES);
            if (fd >= 0)
                close(fd);
            close(directoryFd);
            return FALSE;
        }
        lease = TakeReadLease(fd);
        if (lease == LEASE_REFUSED) {
            SetLastError(ERROR_SHARING_VIOLATION);
            close(fd);
            close(directoryFd);
            return FALSE;
        }
    }

    BOOL removed = FALSE;
    char aside[SET_ASIDE_BUFFER_SIZE];
    if (SetAside(directoryFd, name, aside)) {
        struct stat moved;
        if (fstatat(directoryFd, aside, &moved, AT_SYMLINK_NOFOLLOW) != 0) {
            SetLastErrorFromErrno(errno);
        } else if (!SameEntry(&moved, listed, FALSE)) {
            SetLastError(ERROR_ACCESS_DENIED);
        } else if (lease == LEASE_TAKEN && !LeaseUnbroken(fd)) {
            SetLastError(ERROR_SHARING_VIOLATION);
        } else if (backupPath) {
            removed = MoveToBackup(directoryFd, aside, fd, &moved, backupPath);
        } else if (unlinkat(directoryFd, aside, 0) == 0) {
            removed = TRUE;
        } else {
            SetLastErrorFromErrno(errno);
        }
        if (!removed) {
            DWORD why = GetLastError();
            PutBack(directoryFd, aside, name);
            SetLastError(why);
        }
    }
    if (lease == LEASE_TAKEN)
        ReleaseLease(fd);
    if (fd >= 0)
        close(fd);
    close(directoryFd);
    return removed;
}

BOOL BackUpFile(LPCSTR path, LPCSTR backupPath, BOOL *absent)
{
    if (WriteRefused())
        return FALSE;
    *absent = FALSE;
    struct stat st;
    if (lstat(path, &st) != 0) {
        *absent = errno == ENOENT || errno == ENOTDIR;
        SetLastErrorFromErrno(errno);
        return *absent;
    }
    // A second name for the file keeps it whole once the update renames its copy over path.
    if (linkat(AT_FDCWD, path, AT_FDCWD, backupPath, 0) == 0)
        return TRUE;
    if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    if (S_ISLNK(st.st_mode)) {
        char directory[PLATFORM_PATH_LIMIT];
        const char *slash = strrchr(path, '/');
        if (!DirectoryOf(path, directory, sizeof directory))
            return FALSE;
        int directoryFd = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (directoryFd < 0) {
            SetLastErrorFromErrno(errno);
            return FALSE;
        }
        BOOL copied = CopyLink(directoryFd, slash ? slash + 1 : path, backupPath);
        close(directoryFd);
        return copied;
    }
    if (!S_ISREG(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    BOOL copied = CopyOpenFile(fd, backupPath, st.st_mode);
    close(fd);
    return copied;
}

BOOL IsTemporaryName(const char *name)
{
    BOOL earlier;
    return IsSetAsideName(name, &earlier);
}
