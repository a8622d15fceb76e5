// stamp.cpp: what identifies a directory, read with one call and without opening it.
//
// The walk looks up every directory that it enters in each tree, so the lookup is a single
// stat-like call. The device number is folded into 32 bits exactly as GetFileInformationByHandle
// folds it (file.cpp), so that a stamp and a handle's information name a directory alike.
//
// A FUSE or NFS file system may answer a lookup from attributes it cached a moment ago, when a
// change made to the storage underneath has not reached it yet. A fresh lookup therefore asks
// with statx and AT_STATX_FORCE_SYNC, which makes such a file system fetch the attributes anew;
// where statx is missing (other systems, old kernels) it is a plain stat.
#include "posix.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

static void FillStamp(uint64_t device, uint64_t inode, int64_t seconds, int64_t nanoseconds,
                      DIRECTORY_STAMP *stamp)
{
    stamp->volume = (DWORD)(device ^ (device >> 32));
    stamp->index = inode;
    stamp->changeTime = (ULONGLONG)(seconds * 1000000000 + nanoseconds);
}

BOOL GetDirectoryStamp(LPCSTR path, BOOL fresh, DIRECTORY_STAMP *stamp)
{
    if (!path || !stamp) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
#if defined(__linux__) && defined(STATX_CTIME)
    struct statx extended;
    int flags = fresh ? AT_STATX_FORCE_SYNC : AT_STATX_SYNC_AS_STAT;
    if (statx(AT_FDCWD, path, flags, STATX_TYPE | STATX_INO | STATX_CTIME, &extended) == 0) {
        if (!S_ISDIR(extended.stx_mode)) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
        FillStamp((uint64_t)makedev(extended.stx_dev_major, extended.stx_dev_minor),
                  extended.stx_ino, extended.stx_ctime.tv_sec, extended.stx_ctime.tv_nsec, stamp);
        return TRUE;
    }
    if (errno != ENOSYS) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
#else
    (void)fresh;
#endif
    struct stat st;
    if (stat(path, &st) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    FillStamp((uint64_t)st.st_dev, (uint64_t)st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec,
              stamp);
    return TRUE;
}
