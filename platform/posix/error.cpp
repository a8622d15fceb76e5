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

// The English text that Windows gives for each code the layer sets, so that a message in the
// report reads the same from both builds.
struct ErrorText {
    DWORD code;
    const char *text;
};

static const ErrorText ErrorTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully"},
    {ERROR_INVALID_FUNCTION, "Incorrect function"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified"},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified"},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file"},
    {ERROR_ACCESS_DENIED, "Access is denied"},
    {ERROR_INVALID_HANDLE, "The handle is invalid"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command"},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation"},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive"},
    {ERROR_NO_MORE_FILES, "There are no more files"},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device"},
    {ERROR_READ_FAULT, "The system cannot read from the specified device"},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process"},
    {ERROR_LOCK_VIOLATION, "The process cannot access the file because another process has "
                           "locked a portion of the file"},
    {ERROR_HANDLE_EOF, "Reached the end of the file"},
    {ERROR_NOT_SUPPORTED, "The request is not supported"},
    {ERROR_FILE_EXISTS, "The file exists"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect"},
    {ERROR_BROKEN_PIPE, "The pipe has been ended"},
    {ERROR_DISK_FULL, "There is not enough space on the disk"},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect"},
    {ERROR_NEGATIVE_SEEK,
     "An attempt was made to move the file pointer before the beginning of the file"},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty"},
    {ERROR_BUSY, "The requested resource is in use"},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists"},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long"},
    {ERROR_DIRECTORY, "The directory name is invalid"},
    {ERROR_NOACCESS, "Invalid access to memory location"},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error"},
    {ERROR_INVALID_USER_BUFFER,
     "The supplied user buffer is not valid for the requested operation"},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system"},
};

DWORD DescribeError(DWORD error, LPSTR text, DWORD size)
{
    for (const ErrorText &entry : ErrorTexts) {
        if (entry.code == error)
            return (DWORD)snprintf(text, size, "%s", entry.text) < size ? (DWORD)strlen(text)
                                                                       : size - 1;
    }
    int length = snprintf(text, size, "Error %lu", (unsigned long)error);
    return length < 0 ? 0 : (DWORD)length < size ? (DWORD)length : size - 1;
}
