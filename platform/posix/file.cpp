// file.cpp: opening, sizing, positioning, reading and flushing files, their information and
// final paths, leases, and CloseHandle.
//
// Windows keeps a file that is open for reading with FILE_SHARE_READ from being written by
// anyone else; POSIX has no such share modes. This file gives the tool the same guarantee in two
// steps. At open time a Linux read lease serves as a probe: the kernel grants one only while no
// descriptor anywhere has the file open for writing, so a refused lease means a writer exists and
// the open fails with ERROR_SHARING_VIOLATION. A later writer is caught by the second step, the
// change check: a read compares the file's size and modification time with those seen at open
// time and fails with ERROR_LOCK_VIOLATION once they differ, so a comparison never rests on
// content that changed while it was read.
//
// Both steps cost system calls on the path of every file, so they are made as cheap as the
// guarantee allows. A small file (up to LEASE_HOLD_LIMIT bytes, which the tool reads with one
// read) keeps its lease until it is closed: closing the descriptor drops the lease, so that
// costs one call instead of a take and a release, and a writer that comes meanwhile waits for
// the close, which follows within microseconds. A larger file, or one that is kept open for
// longer (a source under -e, which shares deletion), gives its lease back at once, so that a
// writer is never held up by a long read. The lease also proves that the descriptor is a regular
// file (the kernel grants leases on nothing else), so a small file whose kind and state a lookup
// has just given needs no fstat after its open; its change check, which then also makes sure that
// the file read is the one that was looked up, is made once, on the read that reaches its end,
// rather than after every read. Larger files are checked after every read.
//
// Handles are FileRecord (posix.h). Reads use pread at an offset kept in the record, so moving
// the file pointer costs no system call.
//
// Every open of the layer goes through OpenPath, which keeps the source tree's promise of
// GuardSourceRoot: the walk learns the kind of each entry from its parent's listing and hands on
// full paths, so a source directory that someone replaces with a symbolic link while the run is
// under way would otherwise be walked, read and emptied through, and -e would move files that
// lie outside both trees. Beneath the guarded root a path is therefore resolved from the root's
// descriptor, opened once, with openat2 and RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH: one call, as
// the open by path was. Only where the last component is a link (which the walk lists as a file,
// and which is followed as it always was) does the open take the parent directory that way
// first and then the name from it. Where openat2 is missing the path is walked one component at
// a time with O_NOFOLLOW, which costs a call per component.
//
// Like the rest of the layer, this file implements only what the tool uses: the size comes from
// GetFileSizeEx alone, and the file pointer only moves to a distance from the start (FILE_BEGIN).
#include "posix.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

// Seconds from 1601-01-01, where FILETIME starts, to 1970-01-01, where time_t starts.
#define FILETIME_UNIX_EPOCH_SECONDS 11644473600LL
// Files up to this size keep their read lease until they are closed; the tool reads them whole
// with one read (its comparison chunk is as large).
#define LEASE_HOLD_LIMIT (64 * 1024)

// The guarded source root. GuardSourceRoot sets it once, before the walk starts the workers,
// which only read it. rootFd is -1 with error set when the root could not be opened.
struct SourceGuard {
    BOOL active;
    int rootFd;
    int error;
    char root[PLATFORM_PATH_LIMIT];
    size_t rootLength;
    // The destination and copy roots where they lie textually beneath the source root; their
    // paths are those trees' own.
    char others[2][PLATFORM_PATH_LIMIT];
    size_t otherLengths[2];
};
static SourceGuard Guard = {FALSE, -1, 0, {0}, 0, {{0}, {0}}, {0, 0}};
// Set once openat2 turned out to be missing; from then on paths are walked by components.
static int Openat2Missing;

// The part of path after root and its separators, or NULL when path is neither root nor beneath
// it (a root "a" does not hold "ab").
static const char *PartBeneath(const char *path, const char *root, size_t length)
{
    if (length == 0 || strncmp(path, root, length) != 0)
        return NULL;
    const char *rest = path + length;
    if (root[length - 1] != '/' && *rest && *rest != '/')
        return NULL;
    while (*rest == '/')
        ++rest;
    return rest;
}

BOOL GuardSourceRoot(LPCSTR sourceRoot, LPCSTR destinationRoot, LPCSTR copyRoot)
{
    if (Guard.rootFd >= 0)
        close(Guard.rootFd);
    memset(&Guard, 0, sizeof Guard);
    Guard.rootFd = -1;
    if (!sourceRoot)
        return TRUE;
    size_t length = strlen(sourceRoot);
    if (length == 0 || length >= sizeof Guard.root) {
        SetLastError(length ? ERROR_FILENAME_EXCED_RANGE : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    memcpy(Guard.root, sourceRoot, length + 1);
    Guard.rootLength = length;
    const char *others[2] = {destinationRoot, copyRoot};
    for (int i = 0; i < 2; ++i) {
        const char *rest = others[i] ? PartBeneath(others[i], Guard.root, length) : NULL;
        size_t otherLength = others[i] ? strlen(others[i]) : 0;
        if (rest && *rest && otherLength < sizeof Guard.others[i]) {
            memcpy(Guard.others[i], others[i], otherLength + 1);
            Guard.otherLengths[i] = otherLength;
        }
    }
    Guard.active = TRUE;
    // The root itself is followed should it be a link: the user named it.
    Guard.rootFd = open(sourceRoot, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (Guard.rootFd < 0) {
        Guard.error = errno;
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL SourceRelative(const char *path, const char **relative)
{
    if (!Guard.active || !path)
        return FALSE;
    const char *rest = PartBeneath(path, Guard.root, Guard.rootLength);
    if (!rest)
        return FALSE;
    for (int i = 0; i < 2; ++i) {
        if (Guard.otherLengths[i] && PartBeneath(path, Guard.others[i], Guard.otherLengths[i]))
            return FALSE;
    }
    *relative = rest;
    return TRUE;
}

// Whether relative is a path that stays below its directory by its names alone: not empty, not
// absolute, and without a "." or ".." component.
static BOOL PlainRelative(const char *relative)
{
    if (!*relative || *relative == '/')
        return FALSE;
    for (const char *c = relative; *c;) {
        const char *end = strchrnul(c, '/');
        size_t length = (size_t)(end - c);
        if ((length == 1 && c[0] == '.') || (length == 2 && c[0] == '.' && c[1] == '.'))
            return FALSE;
        c = *end ? end + 1 : end;
    }
    return TRUE;
}

static int Openat2(int dirFd, const char *relative, int flags)
{
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = (uint64_t)(unsigned)(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    return (int)syscall(SYS_openat2, dirFd, relative, &how, sizeof how);
}

// Whether name in dirFd is a symbolic link, for telling a link from a file where openat gives
// ENOTDIR for both.
static BOOL IsLinkAt(int dirFd, const char *name)
{
    struct stat st;
    return fstatat(dirFd, *name ? name : ".", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(st.st_mode);
}

int OpenBeneathByComponents(int dirFd, const char *relative, int flags)
{
    if (strcmp(relative, ".") == 0)
        return openat(dirFd, ".", flags | O_CLOEXEC);
    if (!PlainRelative(relative)) {
        errno = ELOOP;
        return -1;
    }
    char component[MAX_PATH];
    int current = dirFd;
    const char *next = relative;
    int error = 0;
    for (const char *slash; (slash = strchr(next, '/')) != NULL; next = slash + 1) {
        size_t length = (size_t)(slash - next);
        if (length == 0)
            continue; // "a//b"
        if (length >= sizeof component) {
            error = ENAMETOOLONG;
            break;
        }
        memcpy(component, next, length);
        component[length] = '\0';
        int child = openat(current, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            error = errno == ENOTDIR && IsLinkAt(current, component) ? ELOOP : errno;
            break;
        }
        if (current != dirFd)
            close(current);
        current = child;
    }
    int fd = -1;
    if (!error) {
        // A trailing separator leaves the directory reached so far as the last component.
        const char *last = *next ? next : ".";
        fd = openat(current, last, flags | O_NOFOLLOW | O_CLOEXEC);
        error = errno;
        // O_NOFOLLOW refuses a link with ELOOP, except that O_PATH opens the link itself and
        // O_DIRECTORY finds it no directory.
        if (fd >= 0 && (flags & O_PATH)) {
            struct stat st;
            if (fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
                close(fd);
                fd = -1;
                error = ELOOP;
            }
        } else if (fd < 0 && error == ENOTDIR && IsLinkAt(current, last)) {
            error = ELOOP;
        }
    }
    if (current != dirFd)
        close(current);
    if (fd < 0)
        errno = error;
    return fd;
}

int OpenBeneath(int dirFd, const char *relative, int flags)
{
    if (strcmp(relative, ".") == 0)
        return openat(dirFd, ".", flags | O_CLOEXEC);
    if (!PlainRelative(relative)) {
        errno = ELOOP;
        return -1;
    }
    if (!__atomic_load_n(&Openat2Missing, __ATOMIC_RELAXED)) {
        int fd = Openat2(dirFd, relative, flags);
        if (fd >= 0)
            return fd;
        int error = errno;
        if (error == EXDEV) {
            errno = ELOOP; // out of dirFd: refused as a link out of it is
            return -1;
        }
        // A system-call filter may refuse openat2 with EPERM, which the file itself can also
        // give; only when the directory itself cannot be opened so is the call missing.
        if (error == EPERM) {
            int probe = Openat2(dirFd, ".", O_PATH);
            if (probe >= 0)
                close(probe);
            else if (errno == EPERM)
                error = ENOSYS;
        }
        if (error != ENOSYS && error != E2BIG) {
            errno = error;
            return -1;
        }
        __atomic_store_n(&Openat2Missing, 1, __ATOMIC_RELAXED);
    }
    return OpenBeneathByComponents(dirFd, relative, flags);
}

int OpenUnderGuard(const char *relative, int flags)
{
    if (Guard.rootFd < 0) {
        errno = Guard.error ? Guard.error : EBADF;
        return -1;
    }
    return OpenBeneath(Guard.rootFd, *relative ? relative : ".", flags);
}

// The directory part of relative into buffer ("." when it has none); FALSE when it does not fit.
static BOOL ParentPart(const char *relative, const char *name, char *buffer, size_t size)
{
    size_t length = (size_t)(name - relative);
    while (length > 0 && relative[length - 1] == '/')
        --length;
    if (length == 0) {
        strcpy(buffer, ".");
        return TRUE;
    }
    if (length >= size)
        return FALSE;
    memcpy(buffer, relative, length);
    buffer[length] = '\0';
    return TRUE;
}

int OpenPath(const char *path, int flags)
{
    // The overlap checks climb from a directory by appending ".." and read the identity of what
    // each step reaches (GetPathInformation); such an information-only open reads nothing of a
    // file, and so goes by path as it always did, also beneath the source root. The walk's own
    // paths never hold a "." or ".." component.
    const char *relative;
    if (!SourceRelative(path, &relative) ||
        ((flags & O_PATH) && *relative && !PlainRelative(relative)))
        return open(path, flags | O_CLOEXEC);
    int fd = OpenUnderGuard(relative, flags);
    if (fd >= 0 || errno != ELOOP || !*relative || !PlainRelative(relative))
        return fd;
    // The last component may be a link, which the open follows as it always did: its directory
    // is reached without links, and the name opened from there.
    const char *slash = strrchr(relative, '/');
    const char *name = slash ? slash + 1 : relative;
    char parentPart[PLATFORM_PATH_LIMIT];
    if (!*name || !ParentPart(relative, name, parentPart, sizeof parentPart)) {
        errno = ELOOP;
        return -1;
    }
    int parent = OpenUnderGuard(parentPart, O_PATH | O_DIRECTORY);
    if (parent < 0)
        return -1;
    fd = openat(parent, name, flags | O_CLOEXEC);
    int error = errno;
    close(parent);
    errno = error;
    return fd;
}

int OpenParentDirectory(const char *path, const char **name)
{
    const char *slash = strrchr(path, '/');
    *name = slash ? slash + 1 : path;
    if (!**name || strcmp(*name, ".") == 0 || strcmp(*name, "..") == 0) {
        SetLastError(ERROR_INVALID_NAME);
        return -1;
    }
    char directory[PLATFORM_PATH_LIMIT];
    const char *relative;
    int fd;
    if (SourceRelative(path, &relative) && *relative) {
        // relative and *name both point into path.
        if (!ParentPart(relative, *name, directory, sizeof directory)) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return -1;
        }
        fd = OpenUnderGuard(directory, O_PATH | O_DIRECTORY);
    } else {
        if (!DirectoryOf(path, directory, sizeof directory))
            return -1;
        fd = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0)
        SetLastErrorFromErrno(errno);
    return fd;
}

DWORD HandleKindOf(HANDLE handle)
{
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return 0;
    return ((HandleRecord *)handle)->kind;
}

static FileRecord *FileRecordOf(HANDLE handle)
{
    if (HandleKindOf(handle) != HANDLE_KIND_FILE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return NULL;
    }
    return (FileRecord *)handle;
}

BOOL ContentUnchanged(const struct stat *before, const struct stat *now)
{
    return before->st_size == now->st_size && before->st_mtim.tv_sec == now->st_mtim.tv_sec &&
           before->st_mtim.tv_nsec == now->st_mtim.tv_nsec;
}

// Leases are a Linux feature that not every file system offers (network and FUSE file systems
// often refuse with EINVAL), and a process may only take one on a file it owns unless it has
// CAP_LEASE (EACCES otherwise). The lease break signal, SIGIO, is made harmless first, since a
// writer may open the file while a lease is held.
int TakeReadLease(int fd)
{
    IgnoreLeaseBreakSignal();
    if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
        return LEASE_TAKEN;
    return errno == EAGAIN ? LEASE_REFUSED : LEASE_UNAVAILABLE;
}

// While a writer waits for the lease, the kernel reports the type the lease is being broken to.
BOOL LeaseUnbroken(int fd) { return fcntl(fd, F_GETLEASE) == F_RDLCK; }

void ReleaseLease(int fd) { fcntl(fd, F_SETLEASE, F_UNLCK); }

// A path may be opened for reading if it names a regular file, or a directory when the caller
// asked for one. Devices, FIFOs and sockets are refused before they are opened: opening some
// devices has effects of its own (a tape rewinds, a watchdog arms), and a FIFO could block.
static BOOL OpenableKind(mode_t mode, BOOL allowDirectory)
{
    return S_ISREG(mode) || (allowDirectory && S_ISDIR(mode));
}

// Looks path up before its open, into *st, and refuses a kind that OpenableKind does not allow.
static BOOL LookUpOpenable(const char *path, BOOL allowDirectory, struct stat *st)
{
    if (stat(path, st) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    if (!OpenableKind(st->st_mode, allowDirectory)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

// Fills *opened from the descriptor fd just opened and refuses a kind that OpenableKind does not
// allow; closes fd when it fails.
static BOOL CheckOpened(int fd, BOOL allowDirectory, struct stat *opened)
{
    if (fstat(fd, opened) != 0) {
        int error = errno;
        close(fd);
        SetLastErrorFromErrno(error);
        return FALSE;
    }
    if (!OpenableKind(opened->st_mode, allowDirectory)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

// Opens path with the given open flags if it names a kind of file that OpenableKind allows, and
// fills *opened from the descriptor. The kind is checked before the open as well, except for an
// O_PATH descriptor, which reads nothing and so cannot disturb a device or block on a FIFO;
// O_NONBLOCK keeps any other open from blocking should the name have been replaced by a FIFO
// since the stat, and the check after the open refuses what it then finds.
static int OpenOfKind(const char *path, int flags, BOOL allowDirectory, struct stat *opened)
{
    if (!(flags & O_PATH)) {
        struct stat st;
        if (!LookUpOpenable(path, allowDirectory, &st))
            return -1;
        flags |= O_NONBLOCK | O_NOCTTY;
    }
    int fd = OpenPath(path, flags);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return -1;
    }
    return CheckOpened(fd, allowDirectory, opened) ? fd : -1;
}

// Probes the regular file just opened as fd for a writer elsewhere with a read lease, unless
// shareMode lets writers in. Where the probe cannot be made the open goes ahead without it: the
// change check of the reads still keeps a comparison from using content that a writer changed,
// which is the promise that matters. FALSE, with fd closed and ERROR_SHARING_VIOLATION, when a
// writer holds the file; otherwise *lease says what became of the probe.
static BOOL ProbeForWriters(int fd, DWORD shareMode, int *lease)
{
    *lease = (shareMode & FILE_SHARE_WRITE) ? LEASE_UNAVAILABLE : TakeReadLease(fd);
    if (*lease != LEASE_REFUSED)
        return TRUE;
    close(fd);
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
}

// Keeps a lease just taken on fd only for a small file that is not shared for deletion (see the
// top of this file), and gives it back otherwise. Returns whether the lease is held.
static BOOL KeepLeaseOfSmallFile(int fd, int lease, DWORD shareMode, off_t size)
{
    BOOL hold = !(shareMode & FILE_SHARE_DELETE) && size <= LEASE_HOLD_LIMIT;
    if (lease == LEASE_TAKEN && !hold)
        ReleaseLease(fd);
    return lease == LEASE_TAKEN && hold;
}

// Opens path read-only as CreateFileA(GENERIC_READ, shareMode) does. *looked is the state of what
// path named just before (from the caller's lookup when lookedUp, else from the stat here);
// O_NONBLOCK and O_NOCTTY keep the open from blocking or taking a terminal should the name have
// been replaced meanwhile. Without FILE_SHARE_WRITE a regular file is probed with a read lease,
// which *leaseHeld says is kept (a small file that is not shared for deletion: see the top of
// this file). *opened comes from fstat after the open, which refuses a kind that OpenableKind does
// not allow, except where the lease is kept and the caller trusts the lookup (trustLookup): then
// *opened is *looked, unverified, and the caller must make sure on the last read that the file
// read is the one looked up, as ReadFile does.
static int OpenReadable(const char *path, DWORD shareMode, BOOL allowDirectory, BOOL lookedUp,
                        BOOL trustLookup, struct stat *looked, struct stat *opened,
                        BOOL *leaseHeld)
{
    *leaseHeld = FALSE;
    if (!lookedUp && !LookUpOpenable(path, allowDirectory, looked))
        return -1;
    int fd = OpenPath(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return -1;
    }
    // A name replaced since the lookup by something other than a regular file gets no lease,
    // and the fstat below refuses it.
    if (S_ISREG(looked->st_mode)) {
        int lease;
        if (!ProbeForWriters(fd, shareMode, &lease))
            return -1;
        *leaseHeld = KeepLeaseOfSmallFile(fd, lease, shareMode, looked->st_size);
    }
    if (*leaseHeld && trustLookup) {
        // The kernel grants a lease on a regular file only, so the descriptor's kind is known.
        *opened = *looked;
        return fd;
    }
    return CheckOpened(fd, allowDirectory, opened) ? fd : -1;
}

int OpenForReading(const char *path, DWORD shareMode, BOOL allowDirectory, struct stat *opened)
{
    struct stat looked;
    BOOL leaseHeld;
    return OpenReadable(path, shareMode, allowDirectory, FALSE, TRUE, &looked, opened,
                        &leaseHeld);
}
// Opens an existing regular file for writing, without truncating it.
static int OpenForWriting(const char *path, BOOL alsoRead, struct stat *opened)
{
    return OpenOfKind(path, alsoRead ? O_RDWR : O_WRONLY, FALSE, opened);
}

// Opens path for its information only, as an access of 0 asks.
static int OpenForInformation(const char *path, BOOL allowDirectory, struct stat *opened)
{
    return OpenOfKind(path, O_PATH, allowDirectory, opened);
}

// The handle for the open descriptor fd; it takes over fd and pathCopy, and on failure closes and
// frees them. unverified: *opened is the state that a lookup gave just before the open (see
// OpenReadable), to be checked against the descriptor on the last read.
static HANDLE NewFileHandle(int fd, DWORD access, DWORD shareMode, const struct stat *opened,
                            BOOL unverified, char *pathCopy)
{
    FileRecord *record = (FileRecord *)malloc(sizeof *record);
    if (!record) {
        close(fd);
        free(pathCopy);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    record->kind = HANDLE_KIND_FILE;
    record->fd = fd;
    record->access = access;
    // The change check guards what is read, so it applies where the caller forbade writers and
    // reads the file; it means nothing for a directory, whose size is not its content.
    record->checkChanges = (access & GENERIC_READ) && !(shareMode & FILE_SHARE_WRITE) &&
                           S_ISREG(opened->st_mode);
    // A file that keeps its lease cannot be opened for writing until it is closed (or the
    // system's lease-break time has passed), so one check on the read that reaches its end
    // suffices; a file without a held lease is checked after every read.
    record->checkAtEnd = unverified;
    record->offset = 0;
    record->opened = *opened;
    record->path = pathCopy;
    return record;
}

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creation, DWORD flagsAndAttributes, HANDLE)
{
    if (!path || creation != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    BOOL keepPath = (access & GENERIC_WRITE) != 0;
    size_t pathLength = strlen(path);
    char *pathCopy = NULL;
    if (keepPath) {
        pathCopy = (char *)malloc(pathLength + 1);
        if (!pathCopy) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return INVALID_HANDLE_VALUE;
        }
        memcpy(pathCopy, path, pathLength + 1);
    }

    BOOL allowDirectory = (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
    struct stat looked, opened;
    BOOL leaseHeld = FALSE;
    int fd;
    if (access & GENERIC_WRITE)
        fd = OpenForWriting(path, (access & GENERIC_READ) != 0, &opened);
    else if (access & GENERIC_READ)
        fd = OpenReadable(path, shareMode, allowDirectory, FALSE, TRUE, &looked, &opened,
                          &leaseHeld);
    else
        fd = OpenForInformation(path, allowDirectory, &opened);
    if (fd < 0) {
        free(pathCopy);
        return INVALID_HANDLE_VALUE;
    }

    return NewFileHandle(fd, access, shareMode, &opened, leaseHeld, pathCopy);
}

HANDLE LookUpAndOpen(LPCSTR path, DWORD shareMode, LPWIN32_FIND_DATAA entry, BOOL *found)
{
    struct stat st;
    *found = path && LookUpPath(path, &st, entry);
    if (!*found)
        return INVALID_HANDLE_VALUE;
    // A regular file found by the lookup (which does not follow a final link) is not looked up
    // again before its open.
    struct stat opened;
    BOOL leaseHeld;
    int fd = OpenReadable(path, shareMode, FALSE, S_ISREG(st.st_mode), TRUE, &st, &opened,
                          &leaseHeld);
    if (fd < 0)
        return INVALID_HANDLE_VALUE;
    return NewFileHandle(fd, GENERIC_READ, shareMode, &opened, leaseHeld, NULL);
}

// A plain file of a listing is opened without the stat before the open: the listing's kind, read
// a moment earlier, stands for the stat's, which also only told what the name was a moment
// before the open, and a name that became a device, FIFO or socket since can still not block
// the open (O_NONBLOCK, O_NOCTTY) and is refused by the fstat after it. The lease is taken before
// that fstat, so the state it gives is that of a file that nobody could open for writing since.
HANDLE OpenListedFile(LPCSTR path, DWORD shareMode, BOOL listedPlain)
{
    if (!listedPlain || !path)
        return CreateFileA(path, GENERIC_READ, shareMode, NULL, OPEN_EXISTING, 0, NULL);
    int fd = OpenPath(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    int lease;
    struct stat opened;
    if (!ProbeForWriters(fd, shareMode, &lease) || !CheckOpened(fd, FALSE, &opened))
        return INVALID_HANDLE_VALUE;
    BOOL leaseHeld = KeepLeaseOfSmallFile(fd, lease, shareMode, opened.st_size);
    return NewFileHandle(fd, GENERIC_READ, shareMode, &opened, leaseHeld, NULL);
}

// GetFileSizeEx gives the size recorded at open time (or by the lookup just before it) and costs
// no system call. A size that changed since would not be the size of the content that is read,
// but no whole read of such a handle succeeds anyway: the change check of ReadFile fails it.
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size)
{
    FileRecord *record = FileRecordOf(file);
    if (!record)
        return FALSE;
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size->QuadPart = (LONGLONG)record->opened.st_size;
    return TRUE;
}

// The tool only moves back to the start of a file, so the position is the distance itself
// (FILE_BEGIN); the other methods are refused.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method)
{
    FileRecord *record = FileRecordOf(file);
    if (!record)
        return INVALID_SET_FILE_POINTER;
    if (method != FILE_BEGIN) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_SET_FILE_POINTER;
    }

    // Without a high part the distance is a signed 32-bit value; with one the two halves make a
    // signed 64-bit value.
    LONGLONG position =
        distanceHigh ? (LONGLONG)(((uint64_t)(uint32_t)*distanceHigh << 32) | (uint32_t)distance)
                     : (LONGLONG)distance;
    if (position < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    record->offset = position;
    if (distanceHigh)
        *distanceHigh = (LONG)(uint32_t)((uint64_t)position >> 32);
    DWORD low = (DWORD)(uint64_t)position;
    if (low == INVALID_SET_FILE_POINTER)
        SetLastError(ERROR_SUCCESS); // tells a real position from the error value
    return low;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped)
{
    if (read)
        *read = 0;
    FileRecord *record = FileRecordOf(file);
    if (!record)
        return FALSE;
    if (overlapped || (!buffer && count > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!(record->access & GENERIC_READ)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    ssize_t got;
    do
        got = pread(record->fd, buffer, count, (off_t)record->offset);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    // The read that reaches the end of the file as it was opened, or falls short of what it
    // asked for, is the last one of a whole read, and is always checked.
    BOOL last = (DWORD)got < count || record->offset + got >= (LONGLONG)record->opened.st_size;
    if (record->checkChanges && (last || !record->checkAtEnd)) {
        struct stat now;
        if (fstat(record->fd, &now) != 0) {
            SetLastErrorFromErrno(errno);
            return FALSE;
        }
        // The identity matters where the state came from the lookup before the open.
        if (!ContentUnchanged(&record->opened, &now) || now.st_dev != record->opened.st_dev ||
            now.st_ino != record->opened.st_ino) {
            SetLastError(ERROR_LOCK_VIOLATION);
            return FALSE;
        }
    }
    record->offset += got;
    if (read)
        *read = (DWORD)got;
    return TRUE;
}

// Syncs the directory that holds path, so that a name just made or replaced there (a copy
// renamed into place) survives a crash along with the file's content.
static BOOL FlushParentDirectory(const char *path)
{
    const char *slash = strrchr(path, '/');
    char directoryPath[PLATFORM_PATH_LIMIT];
    if (!slash) {
        strcpy(directoryPath, ".");
    } else {
        size_t length = slash == path ? 1 : (size_t)(slash - path);
        if (length >= sizeof directoryPath) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return FALSE;
        }
        memcpy(directoryPath, path, length);
        directoryPath[length] = '\0';
    }
    int fd = open(directoryPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    int result = fsync(fd);
    int error = errno;
    close(fd);
    // Some file systems cannot sync a directory and say so with EINVAL; their names are then as
    // durable as they can be made.
    if (result != 0 && error != EINVAL) {
        SetLastErrorFromErrno(error);
        return FALSE;
    }
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file)
{
    FileRecord *record = FileRecordOf(file);
    if (!record)
        return FALSE;
    if (!(record->access & (GENERIC_READ | GENERIC_WRITE))) {
        SetLastError(ERROR_ACCESS_DENIED); // an information-only descriptor cannot be synced
        return FALSE;
    }
    if (fsync(record->fd) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return record->path ? FlushParentDirectory(record->path) : TRUE;
}

static void ToFileTime(const struct timespec *time, FILETIME *out)
{
    LONGLONG ticks = ((LONGLONG)time->tv_sec + FILETIME_UNIX_EPOCH_SECONDS) * 10000000LL +
                     time->tv_nsec / 100;
    if (ticks < 0)
        ticks = 0; // before 1601: not representable
    out->dwLowDateTime = (DWORD)(uint64_t)ticks;
    out->dwHighDateTime = (DWORD)((uint64_t)ticks >> 32);
}

BOOL GetFileTime(HANDLE file, FILETIME *creation, FILETIME *lastAccess, FILETIME *lastWrite)
{
    // The state recorded at the open answers without a system call: the quick check asks this
    // of every file it passes, and its reads would be checked against that state anyway.
    FileRecord *record = FileRecordOf(file);
    if (!record)
        return FALSE;
    if (creation)
        memset(creation, 0, sizeof *creation);
    if (lastAccess)
        ToFileTime(&record->opened.st_atim, lastAccess);
    if (lastWrite)
        ToFileTime(&record->opened.st_mtim, lastWrite);
    return TRUE;
}

BOOL GetFileAttributesExA(LPCSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info)
{
    if (!path || !info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (level != GetFileExInfoStandard) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    struct stat st;
    if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    WIN32_FILE_ATTRIBUTE_DATA *data = (WIN32_FILE_ATTRIBUTE_DATA *)info;
    memset(data, 0, sizeof *data);
    if (S_ISDIR(st.st_mode))
        data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    else if (S_ISLNK(st.st_mode))
        data->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
    else if (!S_ISREG(st.st_mode))
        data->dwFileAttributes = FILE_ATTRIBUTE_DEVICE;
    else
        data->dwFileAttributes =
            (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    ToFileTime(&st.st_atim, &data->ftLastAccessTime);
    ToFileTime(&st.st_mtim, &data->ftLastWriteTime);
    uint64_t size = (uint64_t)st.st_size;
    data->nFileSizeHigh = (DWORD)(size >> 32);
    data->nFileSizeLow = (DWORD)size;
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info)
{
    FileRecord *record = FileRecordOf(file);
    if (!record)
        return FALSE;
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st;
    if (fstat(record->fd, &st) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    memset(info, 0, sizeof *info);
    DWORD attributes = 0;
    if (S_ISDIR(st.st_mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (!(st.st_mode & S_IWUSR))
        attributes |= FILE_ATTRIBUTE_READONLY;
    info->dwFileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
    // POSIX stat keeps no creation time; ftCreationTime stays zero.
    ToFileTime(&st.st_atim, &info->ftLastAccessTime);
    ToFileTime(&st.st_mtim, &info->ftLastWriteTime);
    // dev_t and ino_t are 64 bits wide. The volume number folds the device's high half into
    // its low half, so that devices differing only above bit 31 still get different numbers.
    uint64_t device = (uint64_t)st.st_dev;
    info->dwVolumeSerialNumber = (DWORD)(device ^ (device >> 32));
    uint64_t size = (uint64_t)st.st_size;
    info->nFileSizeHigh = (DWORD)(size >> 32);
    info->nFileSizeLow = (DWORD)size;
    info->nNumberOfLinks = st.st_nlink > 0xFFFFFFFFu ? 0xFFFFFFFFu : (DWORD)st.st_nlink;
    uint64_t index = (uint64_t)st.st_ino;
    info->nFileIndexHigh = (DWORD)(index >> 32);
    info->nFileIndexLow = (DWORD)index;
    return TRUE;
}

DWORD OpenedFilePath(HANDLE file, LPSTR path, DWORD size)
{
    FileRecord *record = FileRecordOf(file);
    if (!record)
        return 0;
    if (!path && size > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", record->fd);
    char resolved[PLATFORM_PATH_LIMIT];
    ssize_t length = readlink(link, resolved, sizeof resolved);
    if (length < 0) {
        SetLastErrorFromErrno(errno);
        return 0;
    }
    if ((size_t)length >= sizeof resolved) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    if ((DWORD)length >= size)
        return (DWORD)length + 1;
    memcpy(path, resolved, (size_t)length);
    path[length] = '\0';
    return (DWORD)length;
}

BOOL CloseHandle(HANDLE handle)
{
    switch (HandleKindOf(handle)) {
    case HANDLE_KIND_FILE: {
        FileRecord *record = (FileRecord *)handle;
        // Linux releases the descriptor even when close reports an error, so the record goes
        // either way; the error is still passed on.
        int result = close(record->fd);
        int error = errno;
        free(record->path);
        record->kind = 0;
        free(record);
        if (result != 0 && error != EINTR) {
            SetLastErrorFromErrno(error);
            return FALSE;
        }
        return TRUE;
    }
    case HANDLE_KIND_FIND:
        return FindClose(handle);
    case HANDLE_KIND_THREAD:
        return CloseThreadHandle(handle);
    default:
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
}
