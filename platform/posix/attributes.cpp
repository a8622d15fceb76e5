// attributes.cpp: what -a keeps of a file or a directory beyond its bytes, on POSIX.
//
// The attributes kept are the owner and group, the mode, the access and modification times and
// the extended attributes (the POSIX ACLs are two of them, system.posix_acl_access and
// system.posix_acl_default). They are read from the source into one record and given to the
// target through its descriptor alone, in the order that keeps every moment safe: the owner
// first (a change of owner clears the set-ID bits and file capabilities, so these come after
// it), then the extended attributes (an access ACL sets the group bits of the mode, which the
// mode then states again), then the mode, with the set-user and set-group ID bits only when the
// owner was kept, so that no file runs as a user it does not belong to, and the times last,
// since every other change moves the change time only. Names that the target holds and the
// source lacks (an ACL that a new file inherited from its directory's default ACL) are removed,
// so that the target holds what the source holds; security.* names, which the system gives a
// file of its own accord, are left as they are.
//
// What the target's file system cannot hold, or the process may not give, is recorded as not
// kept and never fails the file: an extended attribute refused (no support for extended
// attributes, or a trusted.* or security.* name that only a privileged process may set), and an
// owner that a process run as root could not give. A process run by another user can give a
// file only its own user and groups, so an owner it cannot give is expected and not recorded;
// the set-ID bits are then dropped, as the copies without -a always drop them.
#include "posix.h"
#include "../shared.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

static BOOL KeepAttributesOn;

void SetKeepAttributes(BOOL keep)
{
    KeepAttributesOn = keep;
}

BOOL KeepingAttributes(void)
{
    return KeepAttributesOn;
}

// A file's extended attributes, one entry after another: the name and its terminator, the
// value's length (a uint32_t, unaligned) and the value.
struct ExtendedAttributes {
    char *data;
    size_t size;
};

// What is kept of a source: its state (owner, group, mode, times) and its extended attributes.
struct KeptAttributes {
    struct stat st;
    ExtendedAttributes extended;
};

struct _KEPT_DIRECTORY {
    KeptAttributes kept;
    BOOL allRead; // whether the source's extended attributes could be read
    dev_t device; // the created directory, which alone gets the attributes
    ino_t inode;
    char path[1];
};

// Whether a failed extended-attribute call means only that the file system has none.
static BOOL NoExtendedAttributes(int error)
{
    return error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS;
}

// The list of names of fd's extended attributes, in a buffer to free, its length in *length. NULL
// with *length 0 when there is none or the file system has none; NULL with *length -1 and errno
// set when the list cannot be read. A list that grows between the two calls is read again.
static char *ListNames(int fd, ssize_t *length)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t size = flistxattr(fd, NULL, 0);
        if (size <= 0) {
            *length = size < 0 && !NoExtendedAttributes(errno) ? -1 : 0;
            return NULL;
        }
        char *names = (char *)malloc((size_t)size);
        if (!names) {
            errno = ENOMEM;
            *length = -1;
            return NULL;
        }
        ssize_t got = flistxattr(fd, names, (size_t)size);
        if (got >= 0) {
            *length = got;
            return names;
        }
        int error = errno;
        free(names);
        if (error != ERANGE) {
            errno = error;
            *length = -1;
            return NULL;
        }
    }
    errno = ERANGE;
    *length = -1;
    return NULL;
}

// Appends count bytes to the record, growing it; FALSE when no memory is left.
static BOOL Append(ExtendedAttributes *record, size_t *capacity, const void *bytes, size_t count)
{
    if (record->size + count > *capacity) {
        size_t grown = *capacity ? *capacity : 1024;
        while (grown < record->size + count)
            grown *= 2;
        char *data = (char *)realloc(record->data, grown);
        if (!data)
            return FALSE;
        record->data = data;
        *capacity = grown;
    }
    memcpy(record->data + record->size, bytes, count);
    record->size += count;
    return TRUE;
}

// Reads the value of fd's extended attribute name into a buffer to free; its length in *length.
// NULL with errno set when it cannot be read (ENODATA when it is gone since it was listed).
static char *ReadValue(int fd, const char *name, ssize_t *length)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t size = fgetxattr(fd, name, NULL, 0);
        if (size < 0)
            return NULL;
        char *value = (char *)malloc(size ? (size_t)size : 1);
        if (!value) {
            errno = ENOMEM;
            return NULL;
        }
        ssize_t got = fgetxattr(fd, name, value, (size_t)size);
        if (got >= 0) {
            *length = got;
            return value;
        }
        int error = errno;
        free(value);
        if (error != ERANGE) {
            errno = error;
            return NULL;
        }
    }
    errno = ERANGE;
    return NULL;
}

// Fills record with every extended attribute of fd. TRUE also when fd's file system has none
// (the record is then empty); FALSE, with errno set and the record empty, when they cannot be
// read. An attribute removed while they are read is left out.
static BOOL ReadExtendedAttributes(int fd, ExtendedAttributes *record)
{
    record->data = NULL;
    record->size = 0;
    ssize_t length;
    char *names = ListNames(fd, &length);
    if (length < 0)
        return FALSE;
    size_t capacity = 0;
    BOOL ok = TRUE;
    for (ssize_t at = 0; ok && at < length; at += (ssize_t)strlen(names + at) + 1) {
        const char *name = names + at;
        ssize_t valueLength = 0;
        char *value = ReadValue(fd, name, &valueLength);
        if (!value) {
            if (errno == ENODATA)
                continue;
            ok = FALSE;
            break;
        }
        uint32_t stored = (uint32_t)valueLength;
        ok = Append(record, &capacity, name, strlen(name) + 1) &&
             Append(record, &capacity, &stored, sizeof stored) &&
             Append(record, &capacity, value, (size_t)valueLength);
        if (!ok)
            errno = ENOMEM;
        free(value);
    }
    free(names);
    if (!ok) {
        int error = errno;
        free(record->data);
        record->data = NULL;
        record->size = 0;
        errno = error;
    }
    return ok;
}

// Walks the entries of a record: the entry at *at, its name, value and value length; FALSE at
// the end. *at moves to the next entry.
static BOOL NextEntry(const ExtendedAttributes *record, size_t *at, const char **name,
                      const char **value, uint32_t *length)
{
    if (*at >= record->size)
        return FALSE;
    *name = record->data + *at;
    size_t position = *at + strlen(*name) + 1;
    memcpy(length, record->data + position, sizeof *length);
    *value = record->data + position + sizeof *length;
    *at = position + sizeof *length + *length;
    return TRUE;
}

// The value of name in the record, or NULL when it has none.
static const char *FindEntry(const ExtendedAttributes *record, const char *wanted,
                             uint32_t *length)
{
    size_t at = 0;
    const char *name, *value;
    while (NextEntry(record, &at, &name, &value, length)) {
        if (strcmp(name, wanted) == 0)
            return value;
    }
    return NULL;
}

// Gives target exactly the extended attributes of wanted: those it lacks or holds with another
// value are set, those wanted lacks removed (but for security.* names). *changed becomes TRUE
// when anything was set or removed. FALSE when one could not be set or removed.
static BOOL WriteExtendedAttributes(int target, const ExtendedAttributes *wanted, BOOL *changed)
{
    ExtendedAttributes present;
    BOOL readable = ReadExtendedAttributes(target, &present);
    BOOL kept = TRUE;
    size_t at = 0;
    const char *name, *value;
    uint32_t length;
    while (readable && NextEntry(&present, &at, &name, &value, &length)) {
        uint32_t wantedLength;
        if (strncmp(name, "security.", 9) == 0 || FindEntry(wanted, name, &wantedLength))
            continue;
        if (fremovexattr(target, name) == 0)
            *changed = TRUE;
        else if (errno != ENODATA)
            kept = FALSE;
    }
    at = 0;
    while (NextEntry(wanted, &at, &name, &value, &length)) {
        uint32_t presentLength;
        const char *current = readable ? FindEntry(&present, name, &presentLength) : NULL;
        if (current && presentLength == length && memcmp(current, value, length) == 0)
            continue;
        if (fsetxattr(target, name, value, length, 0) == 0)
            *changed = TRUE;
        else
            kept = FALSE;
    }
    free(present.data);
    return kept;
}

// Reads what is kept of the file open as fd, whose state is st. FALSE when its extended
// attributes cannot be read (they are then not kept; the rest is).
static BOOL ReadKept(int fd, const struct stat *st, KeptAttributes *kept)
{
    kept->st = *st;
    return ReadExtendedAttributes(fd, &kept->extended);
}

static BOOL SameTime(const struct timespec *first, const struct timespec *second)
{
    return first->tv_sec == second->tv_sec && first->tv_nsec == second->tv_nsec;
}

// Gives the file open as target what kept holds, in the order the opening paragraph gives, and
// only where it differs; the times of a new copy or a created directory always, for one made
// within the clock tick of its source's last change has that modification time already but not
// its access time.
// *changed becomes TRUE when anything was changed, *allKept FALSE when
// something could not be given (see the opening paragraph). FALSE, with the last error set,
// when the mode or the times cannot be set, or target cannot be examined.
static BOOL ApplyKept(int target, const KeptAttributes *kept, BOOL newCopy, BOOL *changed,
                      BOOL *allKept)
{
    struct stat now;
    if (fstat(target, &now) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    BOOL ownerKept = now.st_uid == kept->st.st_uid && now.st_gid == kept->st.st_gid;
    if (!ownerKept) {
        if (fchown(target, kept->st.st_uid, kept->st.st_gid) == 0) {
            ownerKept = TRUE;
            *changed = TRUE;
        } else if (geteuid() == 0) {
            *allKept = FALSE;
        }
    }
    if (!WriteExtendedAttributes(target, &kept->extended, changed))
        *allKept = FALSE;
    // The owner's change and an access ACL move the mode, so it is looked at again.
    if (fstat(target, &now) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    mode_t mode = kept->st.st_mode & (ownerKept ? 07777 : 01777);
    if ((now.st_mode & 07777) != mode) {
        // A file system that refuses the set-ID or sticky bits (exFAT through FUSE) still gets
        // the permission bits, which every copy gets.
        if (fchmod(target, mode) == 0) {
            *changed = TRUE;
        } else if ((mode & ~0777) && fchmod(target, mode & 0777) == 0) {
            *changed = TRUE;
            *allKept = FALSE;
        } else {
            SetLastErrorFromErrno(errno);
            return FALSE;
        }
    }
    if (newCopy || !SameTime(&now.st_mtim, &kept->st.st_mtim)) {
        struct timespec times[2] = {kept->st.st_atim, kept->st.st_mtim};
        if (futimens(target, times) != 0) {
            SetLastErrorFromErrno(errno);
            return FALSE;
        }
        *changed = TRUE;
    }
    return TRUE;
}

BOOL KeepAttributesOfSource(int source, const struct stat *opened, int target, DWORD *result)
{
    KeptAttributes kept;
    BOOL changed = FALSE, allKept = ReadKept(source, opened, &kept);
    BOOL ok = ApplyKept(target, &kept, TRUE, &changed, &allKept);
    free(kept.extended.data);
    *result = allKept ? ERROR_SUCCESS : ERROR_ATTRIBUTES_NOT_KEPT;
    return ok;
}

BOOL ReapplyAttributes(LPCSTR source, LPCSTR destination, BOOL *reapplied)
{
    *reapplied = FALSE;
    if (WriteRefused())
        return FALSE;
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // The source goes through the guard: no link in a directory component beneath its root.
    int sourceFd = OpenPath(source, flags);
    if (sourceFd < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    int destinationFd = open(destination, flags | O_NOFOLLOW);
    if (destinationFd < 0) {
        int error = errno;
        close(sourceFd);
        if (error == ELOOP) {
            SetLastError(ERROR_SUCCESS); // a link: left alone
            return TRUE;
        }
        SetLastErrorFromErrno(error);
        return FALSE;
    }
    BOOL ok = FALSE;
    struct stat sourceState, destinationState;
    KeptAttributes kept;
    kept.extended.data = NULL;
    if (fstat(sourceFd, &sourceState) != 0 || fstat(destinationFd, &destinationState) != 0) {
        SetLastErrorFromErrno(errno);
    } else if (!S_ISREG(sourceState.st_mode) || !S_ISREG(destinationState.st_mode) ||
               sourceState.st_size != destinationState.st_size) {
        SetLastError(ERROR_ACCESS_DENIED);
    } else {
        BOOL allKept = ReadKept(sourceFd, &sourceState, &kept);
        ok = ApplyKept(destinationFd, &kept, FALSE, reapplied, &allKept);
        if (ok)
            SetLastError(allKept ? ERROR_SUCCESS : ERROR_ATTRIBUTES_NOT_KEPT);
    }
    DWORD error = GetLastError();
    free(kept.extended.data);
    close(destinationFd);
    close(sourceFd);
    SetLastError(error);
    return ok;
}

PKEPT_DIRECTORY CaptureDirectoryAttributes(LPCSTR sourceDirectory, LPCSTR created)
{
    size_t length = strlen(created);
    PKEPT_DIRECTORY record = (PKEPT_DIRECTORY)malloc(sizeof *record + length);
    if (!record) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    memcpy(record->path, created, length + 1);
    struct stat source, made;
    // Beneath the guarded source root the directory is reached as its listing is, never
    // through a link that has taken its place since.
    const char *relative;
    int fd = SourceRelative(sourceDirectory, &relative)
                 ? OpenUnderGuard(relative, O_RDONLY | O_DIRECTORY)
                 : open(sourceDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &source) != 0 || lstat(created, &made) != 0) {
        SetLastErrorFromErrno(errno);
        if (fd >= 0)
            close(fd);
        free(record);
        return NULL;
    }
    if (!S_ISDIR(made.st_mode)) {
        close(fd);
        free(record);
        SetLastError(ERROR_DIRECTORY);
        return NULL;
    }
    record->allRead = ReadKept(fd, &source, &record->kept);
    close(fd);
    record->device = made.st_dev;
    record->inode = made.st_ino;
    return record;
}

BOOL ApplyDirectoryAttributes(PKEPT_DIRECTORY kept)
{
    if (WriteRefused())
        return FALSE;
    BOOL ok = FALSE;
    int fd = open(kept->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat now;
    if (fd < 0 || fstat(fd, &now) != 0) {
        SetLastErrorFromErrno(errno);
    } else if (now.st_dev != kept->device || now.st_ino != kept->inode) {
        SetLastError(ERROR_ACCESS_DENIED); // not the directory that the run made
    } else {
        BOOL changed = FALSE, allKept = kept->allRead;
        ok = ApplyKept(fd, &kept->kept, TRUE, &changed, &allKept);
        if (ok)
            SetLastError(allKept ? ERROR_SUCCESS : ERROR_ATTRIBUTES_NOT_KEPT);
    }
    DWORD error = GetLastError();
    if (fd >= 0)
        close(fd);
    free(kept->kept.extended.data);
    free(kept);
    SetLastError(error);
    return ok;
}
