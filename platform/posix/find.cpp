// find.cpp: directory listings (ListFirst, ListNext), exact lookups (FindFirstFileA), and the
// directory calls.
//
// A listing gives the entries in the order the file system gives, "." and ".." included, each
// with its name and its kind: a directory, a symbolic link (FILE_ATTRIBUTE_REPARSE_POINT, never
// a directory, so that nothing that walks these listings can follow one), a device, FIFO or
// socket (FILE_ATTRIBUTE_DEVICE), or a plain file (FILE_ATTRIBUTE_NORMAL), which the walk's
// workers may open without looking at it first. Sizes and times are left zero: filling them
// would cost a stat per entry, and the tool reads sizes from open files instead. FindFirstFileA
// looks a path up as it is, never as a pattern, so a POSIX name that holds '*' or '?' is only
// ever found as itself, "*" included.
//
// Like the rest of the layer, it implements only what the tool uses: besides the listings and
// the lookups, the tool removes directories with RemoveEmptyDirectory and makes them with
// CreateMirrorDirectory, and calls no CreateDirectoryA or DeleteFileA. Listings, removals and the
// look at a source directory's mode keep the guard of GuardSourceRoot (file.cpp): beneath the
// source root nothing is reached through a directory that became a link.
#include "posix.h"
#include "../shared.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

static_assert(sizeof(((struct dirent *)0)->d_name) <= MAX_PATH,
              "every directory entry name must fit cFileName");

// An exact lookup has nothing to list after its one entry, so all of them share this record.
static FindRecord ExactLookupRecord = {HANDLE_KIND_FIND, NULL};

static DWORD AttributesOfMode(mode_t mode)
{
    if (S_ISDIR(mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISLNK(mode))
        return FILE_ATTRIBUTE_REPARSE_POINT;
    return FILE_ATTRIBUTE_NORMAL;
}

// Fills data from one directory entry. The entry type normally comes with the entry; only file
// systems that do not record it cost a stat, which never follows a link.
static void FillFromEntry(DIR *directory, const struct dirent *entry, LPWIN32_FIND_DATAA data)
{
    memset(data, 0, sizeof *data);
    strcpy(data->cFileName, entry->d_name);
    switch (entry->d_type) {
    case DT_DIR:
        data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        break;
    case DT_LNK:
        data->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
        break;
    case DT_CHR:
    case DT_BLK:
    case DT_FIFO:
    case DT_SOCK:
        data->dwFileAttributes = FILE_ATTRIBUTE_DEVICE;
        break;
    case DT_UNKNOWN: {
        struct stat st;
        // An entry that vanished since the listing was read is reported as a file: whoever
        // opens it next finds it missing and handles that.
        if (fstatat(dirfd(directory), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            data->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
        else if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
            data->dwFileAttributes = AttributesOfMode(st.st_mode);
        else
            data->dwFileAttributes = FILE_ATTRIBUTE_DEVICE;
        break;
    }
    default:
        data->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
        break;
    }
}

// Reads the next entry. Returns FALSE with ERROR_NO_MORE_FILES at the end of the listing and with
// the translated errno when the listing broke, so that the caller can tell the two apart.
static BOOL ReadNextEntry(DIR *directory, LPWIN32_FIND_DATAA data)
{
    errno = 0;
    struct dirent *entry = readdir(directory);
    if (!entry) {
        if (errno != 0)
            SetLastErrorFromErrno(errno);
        else
            SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    FillFromEntry(directory, entry, data);
    return TRUE;
}

// Opens the directory at path for reading its entries. Beneath the guarded source root it is
// reached from the root's descriptor, and a link in its place, or in the place of any directory
// above it, is refused (ELOOP), as the walk never follows one; elsewhere opendir follows links.
// NULL with errno set when it cannot be opened.
static DIR *OpenListing(const char *path)
{
    const char *relative;
    if (!SourceRelative(path, &relative))
        return opendir(path);
    int fd = OpenUnderGuard(relative, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (fd < 0)
        return NULL;
    DIR *directory = fdopendir(fd);
    if (!directory) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return directory;
}

HANDLE ListFirst(LPCSTR directoryPath, LPWIN32_FIND_DATAA data)
{
    if (!directoryPath || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    DIR *directory = OpenListing(directoryPath);
    if (!directory) {
        SetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    if (!ReadNextEntry(directory, data)) {
        // A listing without even "." has nothing to find, as on Windows.
        if (GetLastError() == ERROR_NO_MORE_FILES)
            SetLastError(ERROR_FILE_NOT_FOUND);
        closedir(directory);
        return INVALID_HANDLE_VALUE;
    }
    FindRecord *record = (FindRecord *)malloc(sizeof *record);
    if (!record) {
        closedir(directory);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    record->kind = HANDLE_KIND_FIND;
    record->directory = directory;
    return record;
}

BOOL LookUpPath(const char *path, struct stat *st, LPWIN32_FIND_DATAA data)
{
    if (fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    // The name is the last component; trailing separators, which the lookup accepted for a
    // directory, are not part of it.
    size_t end = strlen(path);
    while (end > 1 && path[end - 1] == '/')
        --end;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/')
        --start;
    if (end - start >= sizeof data->cFileName) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    memset(data, 0, sizeof *data);
    memcpy(data->cFileName, path + start, end - start);
    data->dwFileAttributes = AttributesOfMode(st->st_mode);
    return TRUE;
}

HANDLE FindFirstFileA(LPCSTR path, LPWIN32_FIND_DATAA data)
{
    if (!path || !data || !*path) {
        SetLastError(path && data ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    return LookUpPath(path, &st, data) ? (HANDLE)&ExactLookupRecord : INVALID_HANDLE_VALUE;
}

BOOL ListNext(HANDLE listing, LPWIN32_FIND_DATAA data)
{
    if (HandleKindOf(listing) != HANDLE_KIND_FIND || !data) {
        SetLastError(data ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    FindRecord *record = (FindRecord *)listing;
    if (!record->directory) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return ReadNextEntry(record->directory, data);
}

BOOL FindClose(HANDLE find)
{
    if (HandleKindOf(find) != HANDLE_KIND_FIND) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    FindRecord *record = (FindRecord *)find;
    if (record == &ExactLookupRecord)
        return TRUE;
    closedir(record->directory);
    record->kind = 0;
    free(record);
    return TRUE;
}

// The mirror of a source directory keeps its owner's read, write and search permission, which
// the run needs to fill it, and of the group and other permission bits only those that the
// source directory has; set-user-ID, set-group-ID and sticky bits are not taken over. The mode is
// given to mkdir, so the directory never exists with more permission than that, even for a
// moment. A link's own mode would grant everything, so a link never gives its mode: beneath the
// guarded source root the directory is reached as its listing is, and a link that has taken its
// place since the listing is refused and grants nothing; elsewhere the mode is read through a
// final link, that of the directory it leads to.
static BOOL ExamineSourceDirectory(const char *path, struct stat *st)
{
    const char *relative;
    if (!SourceRelative(path, &relative))
        return stat(path, st) == 0;
    int fd = OpenUnderGuard(relative, O_PATH | O_DIRECTORY);
    if (fd < 0)
        return FALSE;
    BOOL examined = fstat(fd, st) == 0;
    close(fd);
    return examined;
}

BOOL CreateMirrorDirectory(LPCSTR sourceDirectory, LPCSTR path)
{
    if (WriteRefused())
        return FALSE;
    mode_t shared = 0;
    struct stat st;
    if (ExamineSourceDirectory(sourceDirectory, &st) && S_ISDIR(st.st_mode))
        shared = st.st_mode & (S_IRWXG | S_IRWXO);
    if (mkdir(path, S_IRWXU | shared) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

// rmdir removes only an empty directory, and marks nothing on the way. Beneath the guarded
// source root the directory is removed from its parent's descriptor (unlinkat with
// AT_REMOVEDIR), the parent reached without following a link, so that a directory swapped for
// a link above it never leads the removal elsewhere; a link in its own place is refused, as
// rmdir refuses it, with ERROR_PATH_NOT_FOUND.
BOOL RemoveEmptyDirectory(LPCSTR path)
{
    if (WriteRefused())
        return FALSE;
    const char *relative;
    if (!SourceRelative(path, &relative) || !*relative) {
        if (rmdir(path) != 0) {
            SetLastErrorFromErrno(errno);
            return FALSE;
        }
        return TRUE;
    }
    const char *name;
    int parent = OpenParentDirectory(path, &name);
    if (parent < 0)
        return FALSE;
    int result = unlinkat(parent, name, AT_REMOVEDIR);
    int error = errno;
    close(parent);
    if (result != 0) {
        SetLastErrorFromErrno(error);
        return FALSE;
    }
    return TRUE;
}
