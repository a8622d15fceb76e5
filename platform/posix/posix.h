// posix.h: what the parts of the POSIX layer share and the core never sees.
//
// The layer implements only what the tool uses: each Win32 call that win32.h declares for POSIX
// is there because the core makes it, and for the arguments that the core passes; the rest of a
// call's range fails with ERROR_NOT_SUPPORTED, as win32.h says beside the call.
//
// Every HANDLE that the layer gives out points to a small record whose first field is its kind,
// so that CloseHandle and the waits can tell a file from a listing or a thread, and can refuse a
// handle of the wrong kind. The kinds are arbitrary non-zero magic numbers rather than 1, 2, 3, so
// that a pointer to something else is unlikely to pass for a handle.
#pragma once

#include "../win32.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#define HANDLE_KIND_FILE 0x46494C45u   // "FILE"
#define HANDLE_KIND_FIND 0x46494E44u   // "FIND"
#define HANDLE_KIND_THREAD 0x54485244u // "THRD"

struct HandleRecord {
    DWORD kind;
};

// An open file. The content check of ReadFile compares a fresh fstat with `opened`.
struct FileRecord {
    DWORD kind;
    int fd;
    DWORD access;        // the GENERIC_READ and GENERIC_WRITE bits it was opened with
    BOOL checkChanges;   // opened without FILE_SHARE_WRITE: reads fail once the file changed
    BOOL checkAtEnd;     // its lease is held: only the read that reaches the end is checked
    LONGLONG offset;     // the file pointer; reads use pread at it
    struct stat opened;  // the file's state when it was opened
    char *path;          // kept for FlushFileBuffers; else NULL
};

// A directory listing, or (directory == NULL) the result of an exact lookup, which has no
// further entries.
struct FindRecord {
    DWORD kind;
    DIR *directory;
};

// One step of a polling loop: tells the processor that this is a spin.
static inline void SpinPause(void)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// The kind of a handle, or 0 for NULL and INVALID_HANDLE_VALUE.
DWORD HandleKindOf(HANDLE handle);

// The one translation of errno values into Win32 error codes (error.cpp).
DWORD Win32ErrorFromErrno(int error);
// Sets the calling thread's last error from an errno value.
void SetLastErrorFromErrno(int error);

// Opens path for reading as CreateFileA(GENERIC_READ, shareMode) does: regular files only (and
// directories when allowDirectory), never blocking, refusing a file open for writing elsewhere
// when shareMode lacks FILE_SHARE_WRITE. A small file (up to 64 KiB) that is not shared for
// deletion keeps its read lease until the descriptor is closed, so that a writer waits for the
// close, and *opened is then the state that the stat just before the open gave, not verified
// against the descriptor: the caller must check with fstat once it has read the file that the
// descriptor's file has that device, inode, size and modification time. Otherwise *opened comes
// from fstat. Returns the descriptor, or -1 with the last error set (file.cpp; ReplaceWithCopy
// opens its source with it).
int OpenForReading(const char *path, DWORD shareMode, BOOL allowDirectory, struct stat *opened);
// The source-root guard (file.cpp; GuardSourceRoot in win32.h says what it promises).
//
// Whether path lies beneath the guarded source root and is not one of the other trees' paths:
// TRUE with *relative pointing into path at the part after the root and its separators ("" for
// the root itself). FALSE for every path while no guard is set.
BOOL SourceRelative(const char *path, const char **relative);
// Opens relative, a path beneath the guarded source root as SourceRelative gives it ("" for the
// root itself), with the open flags given, as OpenBeneath opens it from the root's descriptor.
// Returns the descriptor, or -1 with errno set (to the guard's own error when the root could not
// be opened).
int OpenUnderGuard(const char *relative, int flags);
// Opens relative, a path below the directory dirFd, with the open flags given (O_CLOEXEC is
// added), following no symbolic link in any component, the last one included, and never
// leaving dirFd: a link anywhere, an absolute or empty path and a "." or ".." component (the
// whole path "." excepted, which is dirFd itself) fail with ELOOP. Where the kernel has openat2
// this is one call; where it has not (ENOSYS, or EPERM from a system-call filter) the process
// uses OpenBeneathByComponents from then on. Returns the descriptor, or -1 with errno set.
int OpenBeneath(int dirFd, const char *relative, int flags);
// The same in one openat call per component, each with O_NOFOLLOW: what OpenBeneath falls back
// on. Declared here so that the tests reach it on a kernel that has openat2.
int OpenBeneathByComponents(int dirFd, const char *relative, int flags);
// Opens path as open(path, flags | O_CLOEXEC) does, a last component that is a symbolic link
// followed, except that beneath the guarded source root no other component may be a link
// (ELOOP): one call where the last component is not a link, three where it is. An
// information-only open (O_PATH) of a path that holds a "." or ".." component beneath the root
// (the climb of the overlap checks) goes by path. Returns the descriptor, or -1 with errno set.
int OpenPath(const char *path, int flags);
// Opens (O_PATH) the directory that holds the last component of path, reached beneath the guarded
// source root as OpenUnderGuard reaches it and by its path elsewhere, and points *name at that
// component within path. Returns the descriptor, or -1 with the last error set
// (ERROR_INVALID_NAME for a path whose last component is empty, "." or "..").
int OpenParentDirectory(const char *path, const char **name);

// The exact lookup of FindFirstFileA (find.cpp): the state of what path names, a final symbolic
// link not followed, into *st, and its name and attributes into *data. FALSE with the last
// error set when nothing is there or the name does not fit cFileName.
BOOL LookUpPath(const char *path, struct stat *st, LPWIN32_FIND_DATAA data);

// Whether a file kept the size and modification time it had in `before`.
BOOL ContentUnchanged(const struct stat *before, const struct stat *now);

// Takes a read lease on fd, which must be open read-only (file.cpp). The kernel grants one only
// while no descriptor anywhere has the file open for writing; while it is held, an open for
// writing or a truncate elsewhere waits until it is released (or the system's lease-break time
// passes) and leaves the lease marked as breaking. Returns LEASE_TAKEN (release it with
// ReleaseLease), LEASE_REFUSED (a writer has the file open) or LEASE_UNAVAILABLE (the file system
// offers no leases, or the user may not take one on this file: see file.cpp).
#define LEASE_TAKEN 1
#define LEASE_REFUSED 0
#define LEASE_UNAVAILABLE (-1)
int TakeReadLease(int fd);
// Whether a lease that TakeReadLease took is still whole: FALSE once a writer has asked for the
// file.
BOOL LeaseUnbroken(int fd);
void ReleaseLease(int fd);

// Drops the creator's reference to a thread record (thread.cpp), for CloseHandle.
BOOL CloseThreadHandle(HANDLE thread);

// Makes the signal that breaks a read lease harmless (startup.cpp); once, for every caller.
// file.cpp calls it before it probes a file with a lease, PlatformStartUp at the start of a run.
void IgnoreLeaseBreakSignal(void);

// Interrupt signals (interrupt.cpp). CatchInterruptSignals, part of the process set-up,
// installs the handler that records the first SIGINT, SIGTERM or SIGHUP for InterruptRequested,
// leaving alone those that the process was started with ignored. FillInterruptSignals fills set
// with the three; every thread that the layer starts has them blocked (thread.cpp).
void CatchInterruptSignals(void);
void FillInterruptSignals(sigset_t *set);

// The directory part of path into directory, a buffer of size bytes: "." when path has none,
// "/" for a file in the root. FALSE with ERROR_FILENAME_EXCED_RANGE when it does not fit
// (copy.cpp).
BOOL DirectoryOf(const char *path, char *directory, size_t size);

// attributes.cpp: whether copies keep attributes (SetKeepAttributes).
BOOL KeepingAttributes(void);
// attributes.cpp: gives target, the new copy of the source open as source whose state opened
// holds, the source's attributes as SetKeepAttributes describes. *result becomes ERROR_SUCCESS,
// or ERROR_ATTRIBUTES_NOT_KEPT when some could not be given. FALSE, with the last error set, when
// the mode or the times cannot be set, which fails the copy as it fails one without -a.
BOOL KeepAttributesOfSource(int source, const struct stat *opened, int target, DWORD *result);

// Set-aside names (delete.cpp). SetAside moves the entry named name in directoryFd to a new
// set-aside name, left in aside (a buffer of SET_ASIDE_BUFFER_SIZE bytes), without replacing
// anything: FALSE, with the last error set, when nothing was moved. PutBack gives it its name
// back, again without replacing anything: FALSE when another entry has taken the name, or when
// that cannot be done without replacing (the entry then stays under its set-aside name).
#define SET_ASIDE_BUFFER_SIZE 25
BOOL SetAside(int directoryFd, const char *name, char *aside);
BOOL PutBack(int directoryFd, const char *aside, const char *name);
