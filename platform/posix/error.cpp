// error.cpp: the last-error value and the translation of errno into Win32 error codes.
//
// Each thread has its own last error, as on Windows. Every failing call of the layer turns its
// errno into a Win32 code here and nowhere else, so that the core sees one consistent set of
// codes (the ones win32.h lists) whichever call failed. Like the rest of the layer, it implements
// only what the tool uses.
#include "posix.h"

#include <errno.h>

static thread_local DWORD LastError = ERROR_SUCCESS;

DWORD GetLastError(void) { return LastError; }

void SetLastError(DWORD error) { LastError = error; }

DWORD Win32ErrorFromErrno(int error)
{
    switch (error) {
    case 0:
        // A failure whose cause the system did not say must still read as a failure.
        return ERROR_INVALID_FUNCTION;
    case ENOENT:
    case ENXIO: // a device or socket with nothing behind it
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: // unlink or a write open of a directory, refused on Windows as access denied
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        // The core retries reads that fail with this code; a short-lived lack of kernel memory
        // is exactly the case that the retry is for.
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOBUFS:
        // No buffer space: the system could not take the caller's buffer for now, which the
        // core retries as well.
        return ERROR_INVALID_USER_BUFFER;
    case EFAULT:
        // A buffer that is not mapped: a fault in the caller, not a passing shortage, so it
        // must not fall into the core's retry codes.
        return ERROR_NOACCESS;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case EIO:
        // The same errno comes from reads, writes and fsync alike; Windows reports a device
        // error of any direction with this code.
        return ERROR_IO_DEVICE;
    case EAGAIN: // a lease refused because the file is open for writing; EWOULDBLOCK is EAGAIN
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case EINVAL:
    case EOVERFLOW:
        return ERROR_INVALID_PARAMETER;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    case EBUSY:
        return ERROR_BUSY;
    case ENOSYS:
    case EOPNOTSUPP: // ENOTSUP is the same value on Linux
        return ERROR_NOT_SUPPORTED;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

void SetLastErrorFromErrno(int error) { LastError = Win32ErrorFromErrno(error); }
