// delete.cpp: DeleteIfUnchanged, which deletes a source file only while it is the file that was
// compared, and the names under which it sets a file aside meanwhile.
//
// It is the only way that the POSIX layer deletes a file: like the rest of the layer, it
// implements only what the tool uses, and the tool deletes nothing else (there is no DeleteFileA).
//
// POSIX has no call that removes a name only while the name leads to a given file: a check of
// the name and an unlink are two calls, and a file renamed over the name between them would be
// deleted in its place. So the name is first taken out of reach, in one step that replaces
// nothing: the file is renamed within its directory, on the directory's descriptor, to a name of
// the tool's own (renameat2 with RENAME_NOREPLACE). Beneath the source root that descriptor is
// reached from the root's own without following a link (GuardSourceRoot), so that a directory
// replaced by a link to another place never leads the move or the unlink there. Only then is
// the file that was moved examined: it must be the very file that the caller holds open, whose
// inode therefore cannot have been freed and its number handed to another file, unchanged since
// the caller opened it, with no writer anywhere. And the destination, opened again by its path,
// must still be the file that was compared or placed: were it the source itself seen through
// another mount (bindfs, an NFS export of the source directory), which no identity check can
// tell, it would have vanished or changed with the move. Only then is the set-aside name removed
// (unlinkat on the directory's descriptor). A file that fails a check is renamed back, again
// without replacing anything; when a newer file has taken the name meanwhile, both are kept, the
// caller's under its set-aside name.
//
// From the first check to the unlink the file holds a read lease. The kernel grants one only while
// nobody has the file open for writing, and while it is held an open for writing or a truncate
// elsewhere waits until it is let go, microseconds later; such an attempt breaks the lease, and the
// file is then kept. The size, modification time and change time are compared with those of the
// opened file under the lease, before the move, for the rename itself sets the change time; the
// lease covers the rest. Where leases are not available (see file.cpp) the size and modification
// time are compared once more after the move instead.
//
// Where the file system cannot rename without replacing (the flag is refused with EINVAL or
// ENOSYS: NFS, many FUSE file systems, old kernels), the set-aside name is first reserved by
// creating an empty file of that name exclusively, and a plain rename then replaces that
// placeholder, the tool's own empty file, and nothing else. Putting a file back there takes a
// hard link, which never replaces, and an unlink; where there are no hard links either, a file
// that cannot be put back stays under its set-aside name.
//
// Set-aside names are ".uptree-", eight hexadecimal digits of a hash of the file's name and eight
// of a serial number that the run counts up from a random start. A run killed between the move
// and the unlink leaves the file under such a name. A later run tells it from one of its own by
// the serial and, under -e, removes it only when the destination holds its content under a name
// that fits the hash (jobs/filejob.cpp); it never compares, copies or reports it as a file.
#include "posix.h"
#include "../shared.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#define SET_ASIDE_PREFIX ".uptree-"
#define SET_ASIDE_PREFIX_LENGTH (sizeof SET_ASIDE_PREFIX - 1)
#define SET_ASIDE_NAME_LENGTH (SET_ASIDE_PREFIX_LENGTH + 16)
static_assert(SET_ASIDE_NAME_LENGTH + 1 == SET_ASIDE_BUFFER_SIZE, "posix.h sizes the set-aside name");
// Set-aside names already taken are skipped; a few attempts are plenty, for a name is only ever
// taken by a hash collision within this run or by an earlier run's leftover.
#define SET_ASIDE_ATTEMPTS 4

static uint32_t SerialBase;
static uint32_t SerialsDrawn;
static pthread_once_t SerialOnce = PTHREAD_ONCE_INIT;

static void DrawSerialBase(void)
{
    uint32_t base;
    if (getrandom(&base, sizeof base, GRND_NONBLOCK) != (ssize_t)sizeof base) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        base = (uint32_t)now.tv_nsec ^ ((uint32_t)now.tv_sec << 12) ^
               ((uint32_t)getpid() * 0x9E3779B9u);
    }
    SerialBase = base;
}

// FNV-1a over the name, 32 bits.
static uint32_t NameHash(const char *name)
{
    uint32_t hash = 0x811C9DC5u;
    for (const unsigned char *c = (const unsigned char *)name; *c; ++c)
        hash = (hash ^ *c) * 0x01000193u;
    return hash;
}

static BOOL ReadHexWord(const char *text, uint32_t *value);

// A new set-aside name for a file named name, in out (SET_ASIDE_NAME_LENGTH + 1 bytes). A file
// that already has a set-aside name (an earlier run's, being removed now) keeps the hash of the
// name it was set aside from, so that a run killed while it removes the file leaves a name that
// the next run still matches with the destination that holds its content.
static void MakeSetAsideName(const char *name, char *out)
{
    pthread_once(&SerialOnce, DrawSerialBase);
    uint32_t serial = SerialBase + __atomic_add_fetch(&SerialsDrawn, 1u, __ATOMIC_SEQ_CST);
    BOOL earlier;
    uint32_t hash;
    if (!IsSetAsideName(name, &earlier) || !ReadHexWord(name + SET_ASIDE_PREFIX_LENGTH, &hash))
        hash = NameHash(name);
    snprintf(out, SET_ASIDE_NAME_LENGTH + 1, SET_ASIDE_PREFIX "%08x%08x", hash, serial);
}

// Reads eight lower-case hexadecimal digits.
static BOOL ReadHexWord(const char *text, uint32_t *value)
{
    uint32_t result = 0;
    for (int i = 0; i < 8; ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9')
            result = result << 4 | (uint32_t)(c - '0');
        else if (c >= 'a' && c <= 'f')
            result = result << 4 | (uint32_t)(c - 'a' + 10);
        else
            return FALSE;
    }
    *value = result;
    return TRUE;
}

BOOL IsSetAsideName(const char *name, BOOL *earlier)
{
    uint32_t hash, serial;
    if (strlen(name) != SET_ASIDE_NAME_LENGTH ||
        memcmp(name, SET_ASIDE_PREFIX, SET_ASIDE_PREFIX_LENGTH) != 0 ||
        !ReadHexWord(name + SET_ASIDE_PREFIX_LENGTH, &hash) ||
        !ReadHexWord(name + SET_ASIDE_PREFIX_LENGTH + 8, &serial))
        return FALSE;
    pthread_once(&SerialOnce, DrawSerialBase);
    // This run's serials are SerialBase + 1 to SerialBase + SerialsDrawn, modulo 2^32.
    uint32_t drawn = __atomic_load_n(&SerialsDrawn, __ATOMIC_SEQ_CST);
    *earlier = serial - SerialBase - 1u >= drawn;
    return TRUE;
}

BOOL SetAsideNameFits(const char *setAside, const char *original)
{
    BOOL earlier;
    uint32_t hash;
    return IsSetAsideName(setAside, &earlier) &&
           ReadHexWord(setAside + SET_ASIDE_PREFIX_LENGTH, &hash) && hash == NameHash(original);
}

// Whether the file that record holds open still has the size and modification time it had when
// it was opened, and with changeTime also the change time (which a rename of it sets).
static BOOL StillAsOpened(const FileRecord *record, BOOL changeTime)
{
    struct stat now;
    if (fstat(record->fd, &now) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    if (!ContentUnchanged(&record->opened, &now) ||
        (changeTime && (now.st_ctim.tv_sec != record->opened.st_ctim.tv_sec ||
                        now.st_ctim.tv_nsec != record->opened.st_ctim.tv_nsec))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

static BOOL NoReplaceRefused(int error) { return error == EINVAL || error == ENOSYS; }

// Moves the file named name in directoryFd to a new set-aside name, which is left in aside,
// without replacing anything. True when it was moved; false, with the last error set, when
// nothing was (the name is gone, say).
BOOL SetAside(int directoryFd, const char *name, char *aside)
{
    for (int attempt = 0; attempt < SET_ASIDE_ATTEMPTS; ++attempt) {
        MakeSetAsideName(name, aside);
        if (renameat2(directoryFd, name, directoryFd, aside, RENAME_NOREPLACE) == 0)
            return TRUE;
        if (errno == EEXIST)
            continue;
        if (!NoReplaceRefused(errno)) {
            SetLastErrorFromErrno(errno);
            return FALSE;
        }
        // No renaming without replacing here: reserve the name with a placeholder of our own,
        // which the plain rename then replaces.
        int placeholder = openat(directoryFd, aside,
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (placeholder < 0) {
            if (errno == EEXIST)
                continue;
            SetLastErrorFromErrno(errno);
            return FALSE;
        }
        close(placeholder);
        if (renameat(directoryFd, name, directoryFd, aside) == 0)
            return TRUE;
        int error = errno;
        unlinkat(directoryFd, aside, 0);
        SetLastErrorFromErrno(error);
        return FALSE;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return FALSE;
}

// Gives the set-aside file its name back, without replacing anything: false when another file
// has taken the name, or when that cannot be done without replacing.
BOOL PutBack(int directoryFd, const char *aside, const char *name)
{
    if (renameat2(directoryFd, aside, directoryFd, name, RENAME_NOREPLACE) == 0)
        return TRUE;
    if (!NoReplaceRefused(errno))
        return FALSE;
    if (linkat(directoryFd, aside, directoryFd, name, 0) != 0)
        return FALSE;
    // Should this unlink fail, the file merely keeps a second name, which a later run removes.
    unlinkat(directoryFd, aside, 0);
    return TRUE;
}

// Whether the file set aside in directoryFd is the file that record holds open. A symbolic link
// counts as the file it leads to, which is what the comparison opened and read; the link is what
// was moved and what the unlink removes.
static BOOL IsHeldFile(int directoryFd, const char *aside, const FileRecord *record)
{
    struct stat moved;
    if (fstatat(directoryFd, aside, &moved, 0) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    if (moved.st_dev != record->opened.st_dev || moved.st_ino != record->opened.st_ino) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

// The checks and the unlink, once the name is out of reach. True when the file was deleted.
static BOOL DeleteSetAside(int directoryFd, const char *aside, const FileRecord *record,
                           BOOL leased, const char *destination,
                           const BY_HANDLE_FILE_INFORMATION *destinationState)
{
    if (!IsHeldFile(directoryFd, aside, record) ||
        !SameFileStillAt(destination, destinationState))
        return FALSE;
    if (leased ? !LeaseUnbroken(record->fd) : !StillAsOpened(record, FALSE)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (unlinkat(directoryFd, aside, 0) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

// A POSIX file is deleted whatever its own permission bits, and a link as a link, so nothing
// that can be seen beforehand keeps it.
BOOL DeletionWouldProceed(LPCSTR path, HANDLE compared)
{
    (void)path;
    (void)compared;
    return TRUE;
}

DeleteOutcome DeleteIfUnchanged(const char *path, HANDLE compared, const char *destination,
                                const BY_HANDLE_FILE_INFORMATION *destinationState)
{
    if (WriteRefused())
        return SOURCE_KEPT;
    if (HandleKindOf(compared) != HANDLE_KIND_FILE || !path || !destination || !destinationState) {
        SetLastError(ERROR_INVALID_HANDLE);
        return SOURCE_KEPT;
    }
    FileRecord *record = (FileRecord *)compared;
    if (!(record->access & GENERIC_READ) || !S_ISREG(record->opened.st_mode)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return SOURCE_KEPT;
    }
    // Beneath the source root the directory is reached without following a link (file.cpp),
    // so that every call below acts in the directory that the walk listed, or in none.
    const char *name;
    int directoryFd = OpenParentDirectory(path, &name);
    if (directoryFd < 0)
        return SOURCE_KEPT;

    DeleteOutcome outcome = SOURCE_KEPT;
    int lease = TakeReadLease(record->fd);
    char aside[SET_ASIDE_NAME_LENGTH + 1];
    if (lease == LEASE_REFUSED) {
        SetLastError(ERROR_SHARING_VIOLATION);
    } else if (StillAsOpened(record, TRUE) && SetAside(directoryFd, name, aside)) {
        if (DeleteSetAside(directoryFd, aside, record, lease == LEASE_TAKEN, destination,
                           destinationState)) {
            outcome = SOURCE_DELETED;
        } else {
            DWORD why = GetLastError();
            outcome = PutBack(directoryFd, aside, name) ? SOURCE_KEPT : SOURCE_SET_ASIDE;
            SetLastError(why);
        }
    }
    if (lease == LEASE_TAKEN)
        ReleaseLease(record->fd);
    close(directoryFd);
    return outcome;
}
