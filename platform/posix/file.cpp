// file.cpp: opening, sizing, positioning, reading and flushing files, their information and
// final paths, leases, and CloseHandle.
//
// Windows keeps a file that is open for reading with FILE_SHARE_READ from being written by
// anyone else; POSIX has no such share modes. This file gives the tool the same guarantee in two
// steps. At open time a Linux read lease serves as a probe: the kernel grants one only while no
// descriptor anywhere has the file open for writing, so a refused lease means a writer exists and
// the open fails with ERROR_SHARING_VIOLATION. The lease is released at once, so a writer that
// comes later is never held up. Such a later writer is caught by the second step: every read
// compares the file's size and modification time with those seen at open time and fails with
// ERROR_LOCK_VIOLATION once they differ, so a comparison never rests on content that changed
// while it was read.
//
// Handles are FileRecord (posix.h). Reads use pread at an offset kept in the record, so moving
// the file pointer costs no system call.
//
// Like the rest of the layer, this file implements only what the tool uses: the size comes from
// GetFileSizeEx alone, and the file pointer only moves to a distance from the start (FILE_BEGIN).
#include "posix.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

// Seconds from 1601-01-01, where FILETIME starts, to 1970-01-01, where time_t starts.
#define FILETIME_UNIX_EPOCH_SECONDS 11644473600LL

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

// Whether a writer holds the file open, asked of the kernel through a read lease on fd, which
// must be open read-only; the lease is let go at once. Where the probe cannot be made the open
// goes ahead without it: the change check of every read still keeps a comparison from using
// content that a writer changed, which is the promise that matters.
static BOOL OpenForWritingElsewhere(int fd)
{
    int lease = TakeReadLease(fd);
    if (lease == LEASE_TAKEN)
        ReleaseLease(fd);
    return lease == LEASE_REFUSED;
}

// A path may be opened for reading if it names a regular file, or a directory when the caller
// asked for one. Devices, FIFOs and sockets are refused before they are opened: opening some
// devices has effects of its own (a tape rewinds, a watchdog arms), and a FIFO could block.
static BOOL OpenableKind(mode_t mode, BOOL allowDirectory)
{
    return S_ISREG(mode) || (allowDirectory && S_ISDIR(mode));
}

// Opens path with the given open flags if it names a kind of file that OpenableKind allows, and
// fills *opened from the descriptor. The kind is checked before the open as well, except for an
// O_PATH descriptor, which reads nothing and so cannot disturb a device or block on a FIFO;
// O_NONBLOCK keeps any other open from blocking should the name have been replaced by a FIFO
// since the stat, and the check after the open refuses what it then finds.
// A path that its caller has just looked up and found to be a regular file (knownRegular) needs
// no second lookup before the open: the check after the open covers a name replaced meanwhile
// either way, as it does for one replaced after the stat below.
static int OpenOfKind(const char *path, int flags, BOOL allowDirectory, BOOL knownRegular,
                      struct stat *opened)
{
    if (!(flags & O_PATH)) {
        if (!knownRegular) {
            struct stat st;
            if (stat(path, &st) != 0) {
                SetLastErrorFromErrno(errno);
                return -1;
            }
            if (!OpenableKind(st.st_mode, allowDirectory)) {
                SetLastError(ERROR_ACCESS_DENIED);
                return -1;
            }
        }
        flags |= O_NONBLOCK | O_NOCTTY;
    }
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return -1;
    }
    if (fstat(fd, opened) != 0) {
        int error = errno;
        close(fd);
        SetLastErrorFromErrno(error);
        return -1;
    }
    if (!OpenableKind(opened->st_mode, allowDirectory)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    return fd;
}

static int OpenReadable(const char *path, DWORD shareMode, BOOL allowDirectory, BOOL knownRegular,
                        struct stat *opened)
{
    int fd = OpenOfKind(path, O_RDONLY, allowDirectory, knownRegular, opened);
    if (fd >= 0 && S_ISREG(opened->st_mode) && !(shareMode & FILE_SHARE_WRITE) &&
        OpenForWritingElsewhere(fd)) {
        close(fd);
        SetLastError(ERROR_SHARING_VIOLATION);
        return -1;
    }
    return fd;
}

int OpenForReading(const char *path, DWORD shareMode, BOOL allowDirectory, struct stat *opened)
{
    return OpenReadable(path, shareMode, allowDirectory, FALSE, opened);
}

// Opens an existing regular file for writing, without truncating it.
static int OpenForWriting(const char *path, BOOL alsoRead, struct stat *opened)
{
    return OpenOfKind(path, alsoRead ? O_RDWR : O_WRONLY, FALSE, FALSE, opened);
}

// Opens path for its information only, as an access of 0 asks.
static int OpenForInformation(const char *path, BOOL allowDirectory, struct stat *opened)
{
    return OpenOfKind(path, O_PATH, allowDirectory, FALSE, opened);
}

// The handle for the open descriptor fd; it takes over fd and pathCopy, and on failure closes and
// frees them.
static HANDLE NewFileHandle(int fd, DWORD access, DWORD shareMode, const struct stat *opened,
                            char *pathCopy)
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
    struct stat opened;
    int fd;
    if (access & GENERIC_WRITE)
        fd = OpenForWriting(path, (access & GENERIC_READ) != 0, &opened);
    else if (access & GENERIC_READ)
        fd = OpenForReading(path, shareMode, allowDirectory, &opened);
    else
        fd = OpenForInformation(path, allowDirectory, &opened);
    if (fd < 0) {
        free(pathCopy);
        return INVALID_HANDLE_VALUE;
    }

    return NewFileHandle(fd, access, shareMode, &opened, pathCopy);
}

HANDLE LookUpAndOpen(LPCSTR path, DWORD shareMode, LPWIN32_FIND_DATAA entry, BOOL *found)
{
    struct stat st;
    *found = path && LookUpPath(path, &st, entry);
    if (!*found)
        return INVALID_HANDLE_VALUE;
    struct stat opened;
    int fd = OpenReadable(path, shareMode, FALSE, S_ISREG(st.st_mode), &opened);
    if (fd < 0)
        return INVALID_HANDLE_VALUE;
    return NewFileHandle(fd, GENERIC_READ, shareMode, &opened, NULL);
}

// GetFileSizeEx gives the size recorded at open time and costs no system call. A size that
// changed since would not be the size of the content that is read, but no read of such a handle
// succeeds anyway: the change check of ReadFile fails it.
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
    if (record->checkChanges) {
        struct stat now;
        if (fstat(record->fd, &now) != 0) {
            SetLastErrorFromErrno(errno);
            return FALSE;
        }
        if (!ContentUnchanged(&record->opened, &now)) {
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
