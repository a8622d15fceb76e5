// copy.cpp: ReplaceWithCopy, a whole-file copy that replaces its destination atomically.
//
// The source is opened as CreateFileA opens a file for reading with FILE_SHARE_READ: regular
// files only, and not while another process holds it open for writing. The content goes into a
// new file in the destination's directory, which only takes the destination's name once it is
// complete, so the destination holds either its old content or the whole new one. Where the
// file system allows, that new file is made with O_TMPFILE and has no name until it is linked
// into place, so a copy that is killed half way leaves nothing behind; elsewhere it is a named
// temporary that every failure removes. A temporary's name is made from the destination's name,
// so a copy killed while its temporary had a name leaves one that the next copy to the same
// destination finds and removes. Temporaries are named relative to their directory, so a
// destination whose path just fits the path limit can still be replaced. The kernel copies the
// data (copy_file_range, which can share blocks or copy on the server), with a read and write
// loop where it cannot. A source that changes during the copy, or is not the file that its
// lookup found, fails it. The copy takes the source's permission bits (never set-user or
// set-group ID) and its access and modification times; under -a it keeps the source's holes and
// takes all the attributes that attributes.cpp keeps, before it takes the destination's name.
// Nothing is synced here; a caller that needs the copy on disk flushes it.
//
// Like the rest of the layer, it implements only what the tool uses: a copy always replaces its
// destination, and failIfExists TRUE fails with ERROR_NOT_SUPPORTED.
#include "posix.h"
#include "../shared.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

// Kernel copies are asked for in pieces of this size, so that a huge file does not hold the
// source's and destination's locks for one enormous call.
#define COPY_RANGE_CHUNK (64u * 1024u * 1024u)
// The buffer of the read and write loop.
#define COPY_BUFFER_SIZE (128u * 1024u)
// The temporary's name: ".uptree-" and 16 hexadecimal digits, short enough for any name limit.
#define TEMPORARY_PREFIX ".uptree-"
#define TEMPORARY_NAME_SIZE (sizeof TEMPORARY_PREFIX + 16)

BOOL DirectoryOf(const char *path, char *directory, size_t size)
{
    const char *slash = strrchr(path, '/');
    if (!slash) {
        strcpy(directory, ".");
        return TRUE;
    }
    size_t length = slash == path ? 1 : (size_t)(slash - path);
    if (length >= size) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    memcpy(directory, path, length);
    directory[length] = '\0';
    return TRUE;
}

// The name of the temporary for destination, in the destination's directory: a 64-bit hash of
// the destination's name. The walk hands every destination to one worker only, so a temporary
// of that name that already exists was left by a copy that was killed, and may be removed.
static void TemporaryNameFor(const char *destination, char *name)
{
    const char *slash = strrchr(destination, '/');
    uint64_t hash = 0xCBF29CE484222325ull; // FNV-1a
    for (const unsigned char *c = (const unsigned char *)(slash ? slash + 1 : destination); *c;
         ++c)
        hash = (hash ^ *c) * 0x100000001B3ull;
    snprintf(name, TEMPORARY_NAME_SIZE, "%s%016llx", TEMPORARY_PREFIX, (unsigned long long)hash);
}

// Whether a copy_file_range failure means only that this pair of files cannot be copied by the
// kernel (old kernels, different file systems, file systems without support), so that the read
// and write loop should do it instead.
static BOOL KernelCopyRefused(int error)
{
    return error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP ||
           error == EPERM || error == EBADF || error == ETXTBSY;
}

// Writes all of buffer at offset, however many calls it takes.
static BOOL WriteAll(int fd, const char *buffer, size_t count, off_t offset)
{
    while (count > 0) {
        ssize_t written = pwrite(fd, buffer, count, offset);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            SetLastErrorFromErrno(errno);
            return FALSE;
        }
        buffer += written;
        count -= (size_t)written;
        offset += written;
    }
    return TRUE;
}

// Copies bytes [*offset, size) of source to the same place in target through a buffer.
static BOOL CopyThroughBuffer(int source, int target, off_t *offset, off_t size)
{
    char *buffer = (char *)malloc(COPY_BUFFER_SIZE);
    if (!buffer) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    BOOL ok = TRUE;
    while (ok && *offset < size) {
        size_t want = (size_t)(size - *offset) < COPY_BUFFER_SIZE ? (size_t)(size - *offset)
                                                                  : COPY_BUFFER_SIZE;
        ssize_t got = pread(source, buffer, want, *offset);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            SetLastErrorFromErrno(errno);
            ok = FALSE;
        } else if (got == 0) {
            SetLastError(ERROR_LOCK_VIOLATION); // the source is shorter than it was at open
            ok = FALSE;
        } else {
            ok = WriteAll(target, buffer, (size_t)got, *offset);
            *offset += got;
        }
    }
    free(buffer);
    return ok;
}

// Copies bytes [offset, size) of source to the same place in target, by the kernel where it
// can.
static BOOL CopyContent(int source, int target, off_t offset, off_t size)
{
    while (offset < size) {
        size_t want = (size_t)(size - offset) < COPY_RANGE_CHUNK ? (size_t)(size - offset)
                                                                 : COPY_RANGE_CHUNK;
        loff_t in = offset, out = offset;
        ssize_t copied = copy_file_range(source, &in, target, &out, want, 0);
        if (copied > 0) {
            offset += copied;
            continue;
        }
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0 && !KernelCopyRefused(errno)) {
            SetLastErrorFromErrno(errno);
            return FALSE;
        }
        // A refusal, or 0 bytes where data should be: some file systems report 0 rather than
        // an error for copies they cannot make, so the buffer loop takes over and finds out
        // whether the source really ended early.
        return CopyThroughBuffer(source, target, &offset, size);
    }
    return TRUE;
}

// Copies the first size bytes of source into target so that the holes of a sparse source stay
// holes: only the ranges that SEEK_DATA and SEEK_HOLE give as data are copied (copy_file_range
// keeps holes on some file systems but fills them on others), and the length is set at the end,
// which leaves a hole at the end a hole too. A file system that cannot tell data from holes
// gets every byte.
static BOOL CopyKeepingHoles(int source, int target, off_t size)
{
    off_t offset = 0;
    while (offset < size) {
        off_t data = lseek(source, offset, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break; // nothing but a hole up to the end
        if (data < 0 && (errno == EINVAL || errno == EOPNOTSUPP))
            return CopyContent(source, target, offset, size);
        if (data < 0) {
            SetLastErrorFromErrno(errno);
            return FALSE;
        }
        if (data >= size)
            break;
        off_t hole = lseek(source, data, SEEK_HOLE);
        if (hole < 0) {
            SetLastErrorFromErrno(errno);
            return FALSE;
        }
        if (hole > size)
            hole = size;
        if (!CopyContent(source, target, data, hole))
            return FALSE;
        offset = hole;
    }
    if (ftruncate(target, size) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

// Gives the unnamed file fd the name `name` in directory directoryFd (AT_FDCWD for a path).
// linkat through /proc/self/fd works for any user; where /proc is not mounted, AT_EMPTY_PATH
// does the same for a process that may use it.
static int LinkUnnamed(int fd, int directoryFd, const char *name)
{
    char procPath[64];
    snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, procPath, directoryFd, name, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    int error = errno;
    if (error == ENOENT && linkat(fd, "", directoryFd, name, AT_EMPTY_PATH) == 0)
        return 0;
    errno = error;
    return -1;
}

// Opens the destination's directory, once, for the names made and removed there (a temporary
// is named relative to it, so that a destination whose path just fits the path limit can still
// be replaced). Only a copy that replaces a file, or one that needs a named temporary, needs it:
// a new file is linked into place by its path.
static BOOL OpenDirectory(const char *directory, int *directoryFd)
{
    if (*directoryFd >= 0)
        return TRUE;
    *directoryFd = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*directoryFd < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

// Whether a file that exists at destination may be replaced by a copy of the source, opened
// with the state *opened. The destination is looked at as a name (lstat: a link there is
// replaced, not written through) and as the file it leads to (stat: a copy onto the source
// itself, even through a link, must not happen, for the source would be gone the moment the
// destination is replaced); a directory is never replaced. TRUE also when nothing is there any
// more.
static BOOL MayReplace(const char *destination, const struct stat *opened)
{
    struct stat existing, target;
    if (lstat(destination, &existing) != 0)
        return TRUE;
    if (stat(destination, &target) == 0 && target.st_dev == opened->st_dev &&
        target.st_ino == opened->st_ino) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (S_ISDIR(existing.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

// Puts the finished unnamed file fd at destination. It is linked there directly, which makes a
// missing destination without a lookup first; where a file is there already (EEXIST), and
// MayReplace allows it, the copy is linked under its temporary name in the destination's
// directory and renamed over the destination, which replaces it in one step.
static BOOL PlaceUnnamed(int fd, const char *directory, int *directoryFd, const char *destination,
                         const struct stat *opened)
{
    if (LinkUnnamed(fd, AT_FDCWD, destination) == 0)
        return TRUE;
    if (errno != EEXIST) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    if (!MayReplace(destination, opened) || !OpenDirectory(directory, directoryFd))
        return FALSE;
    int parent = *directoryFd;
    char temporary[TEMPORARY_NAME_SIZE];
    TemporaryNameFor(destination, temporary);
    int linked = LinkUnnamed(fd, parent, temporary);
    if (linked != 0 && errno == EEXIST && unlinkat(parent, temporary, 0) == 0)
        linked = LinkUnnamed(fd, parent, temporary); // a killed copy's temporary is gone
    if (linked != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    if (renameat(parent, temporary, AT_FDCWD, destination) == 0)
        return TRUE;
    int error = errno;
    unlinkat(parent, temporary, 0);
    SetLastErrorFromErrno(error);
    return FALSE;
}

// Puts the finished named temporary at destination, or removes it when that fails.
static BOOL PlaceNamed(int directoryFd, const char *temporary, const char *destination)
{
    if (renameat(directoryFd, temporary, AT_FDCWD, destination) != 0) {
        int error = errno;
        unlinkat(directoryFd, temporary, 0);
        SetLastErrorFromErrno(error);
        return FALSE;
    }
    return TRUE;
}

// Makes the file that receives the copy in directory: unnamed when the file system supports
// O_TMPFILE (then *temporary is left empty), else a named temporary whose name is put in
// temporary, a buffer of TEMPORARY_NAME_SIZE, in the directory opened as *directoryFd (opened
// here if it is not yet).
static int CreateTarget(const char *directory, int *directoryFd, const char *destination,
                        char *temporary)
{
    temporary[0] = '\0';
    int fd = open(directory, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    // Without O_TMPFILE support the kernel or file system answers with one of these; any other
    // error (no such directory, no access, no space) would meet a named temporary too.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        SetLastErrorFromErrno(errno);
        return -1;
    }
    if (!OpenDirectory(directory, directoryFd))
        return -1;
    TemporaryNameFor(destination, temporary);
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    fd = openat(*directoryFd, temporary, flags, 0600);
    if (fd < 0 && errno == EEXIST && unlinkat(*directoryFd, temporary, 0) == 0)
        fd = openat(*directoryFd, temporary, flags, 0600); // a killed copy's temporary is gone
    if (fd < 0) {
        temporary[0] = '\0';
        SetLastErrorFromErrno(errno);
        return -1;
    }
    return fd;
}

// Fills the target from the source and gives it the source's permission bits and times, or
// under -a all the attributes that KeepAttributesOfSource gives, with *attributes telling
// whether they were all kept.
static BOOL FillTarget(int source, const struct stat *opened, int target, DWORD *attributes)
{
    BOOL keep = KeepingAttributes();
    if (!(keep ? CopyKeepingHoles(source, target, opened->st_size)
               : CopyContent(source, target, 0, opened->st_size)))
        return FALSE;
    struct stat now;
    if (fstat(source, &now) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    // The identity too: for a small source the state at hand is that of its lookup before the
    // open (see OpenForReading), and only this check ties it to the file that was copied.
    if (!ContentUnchanged(opened, &now) || now.st_dev != opened->st_dev ||
        now.st_ino != opened->st_ino) {
        SetLastError(ERROR_LOCK_VIOLATION);
        return FALSE;
    }
    if (keep)
        return KeepAttributesOfSource(source, opened, target, attributes);
    if (fchmod(target, opened->st_mode & 0777) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    struct timespec times[2] = {opened->st_atim, opened->st_mtim};
    if (futimens(target, times) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL ReplaceWithCopy(LPCSTR source, LPCSTR destination)
{
    if (WriteRefused())
        return FALSE;
    if (!source || !destination) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BOOL ok = FALSE;
    int sourceFd = -1, directoryFd = -1, targetFd = -1;
    char temporary[TEMPORARY_NAME_SIZE];
    temporary[0] = '\0';
    char directory[PLATFORM_PATH_LIMIT];
    struct stat opened;
    DWORD attributes = ERROR_SUCCESS;

    sourceFd = OpenForReading(source, FILE_SHARE_READ, FALSE, &opened);
    if (sourceFd < 0)
        goto out;
    if (!DirectoryOf(destination, directory, sizeof directory))
        goto out;
    // Whether a destination is there, and may be replaced, is asked only once the copy is made:
    // an unnamed copy finds out when it is linked into place (most copies of an update make a
    // file that is missing, and so cost no lookup), a named one just before its rename.
    targetFd = CreateTarget(directory, &directoryFd, destination, temporary);
    if (targetFd < 0 || !FillTarget(sourceFd, &opened, targetFd, &attributes))
        goto out;
    if (temporary[0]) {
        if (!MayReplace(destination, &opened))
            goto out;
        // The named temporary is renamed by name, so its descriptor can go first.
        int closed = close(targetFd);
        targetFd = -1;
        if (closed != 0 && errno != EINTR) {
            SetLastErrorFromErrno(errno);
            goto out;
        }
        ok = PlaceNamed(directoryFd, temporary, destination);
        temporary[0] = '\0'; // placed, or removed by PlaceNamed
    } else {
        ok = PlaceUnnamed(targetFd, directory, &directoryFd, destination, &opened);
    }

out:
    // Keep the failure's own error across the clean-up calls.
    DWORD error = GetLastError();
    if (targetFd >= 0)
        close(targetFd);
    if (temporary[0])
        unlinkat(directoryFd, temporary, 0);
    if (directoryFd >= 0)
        close(directoryFd);
    if (sourceFd >= 0)
        close(sourceFd);
    SetLastError(ok ? attributes : error);
    return ok;
}

// The checks of ReplaceWithCopy that come before anything is written, in its order.
BOOL CopyWouldBeMade(LPCSTR source, LPCSTR destination, BOOL directoryMade)
{
    if (!source || !destination) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat opened, parent;
    int sourceFd = OpenForReading(source, FILE_SHARE_READ, FALSE, &opened);
    if (sourceFd < 0)
        return FALSE;
    DWORD error = ERROR_SUCCESS;
    char directory[PLATFORM_PATH_LIMIT];
    if (!MayReplace(destination, &opened))
        error = GetLastError();
    if (error == ERROR_SUCCESS && !directoryMade) {
        if (!DirectoryOf(destination, directory, sizeof directory)) {
            error = GetLastError();
        } else if (stat(directory, &parent) != 0) {
            SetLastErrorFromErrno(errno);
            error = GetLastError();
        } else if (!S_ISDIR(parent.st_mode)) {
            error = ERROR_DIRECTORY;
        }
    }
    close(sourceFd);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
