// win32.h: the one operating-system header of uptree.
//
// The core (common/, frontend/, walk/, jobs/) includes this header and no other system header.
// On Windows it brings in the platform's own <windows.h>; everywhere else it declares the small
// slice of Win32 that the tool calls, implemented on POSIX in platform/posix/. The declarations
// below mean what they mean on Windows, within the limits that each comment states; a call that
// fails returns FALSE (or INVALID_HANDLE_VALUE, NULL, WAIT_FAILED) and leaves its reason for
// GetLastError as a Win32 error code. The slice holds only what the core calls: a call that it
// does not make is not declared, and where it uses only part of a call's range (one seek method,
// waits without a time-out) the rest fails with ERROR_NOT_SUPPORTED, as the comment beside the
// declaration says.
//
// The layer also chooses four constants for common/: the path separator, the size of a path
// buffer (the platform's path limit, terminator included), the name of the usage file, and
// whether names are matched without regard to ASCII case (by the -x patterns).
//
// Where the tool needs something that no Win32 call gives as it needs it, the layer offers a
// verb of the tool's own, declared for both platforms at the end of this header with its
// contract, and implemented in platform/posix/ and platform/win32/ under the same file name.
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define PLATFORM_PATH_SEPARATOR '\\'
#define PLATFORM_PATH_LIMIT MAX_PATH
#define PLATFORM_USAGE_FILE ".\\usage.txt"
#define PLATFORM_NAMES_IGNORE_CASE 1 // names that differ only in ASCII case name one file

#else // POSIX

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define PLATFORM_PATH_SEPARATOR '/'
#define PLATFORM_PATH_LIMIT 4096 // PATH_MAX, terminator included
#define PLATFORM_USAGE_FILE "./usage.txt"
#define PLATFORM_NAMES_IGNORE_CASE 0

#define WINAPI

typedef int BOOL;
typedef unsigned char BOOLEAN;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef size_t SIZE_T;
typedef void *HANDLE;
typedef void *HGLOBAL;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef DWORD *LPDWORD;
typedef LONG *PLONG;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef unsigned int UINT;

typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef struct _SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;
typedef struct _OVERLAPPED *LPOVERLAPPED;
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID);

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define MAX_PATH 260
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

// Access rights, share modes, creation dispositions and flags of CreateFileA.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define OPEN_EXISTING 3
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

// File attributes, as FindFirstFileA and GetFileInformationByHandle report them.
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u

#define FILE_BEGIN 0
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

// Threads and waits. CREATE_SUSPENDED is defined for the core's StartThread, which passes it only
// when asked to start a thread suspended; CreateThread refuses it.
#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define INFINITE 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_FAILED 0xFFFFFFFFu

// Memory.
#define GMEM_FIXED 0x0000u
#define GMEM_ZEROINIT 0x0040u
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

// The Win32 error codes that GetLastError returns here (see platform/posix/error.cpp).
#define ERROR_SUCCESS 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_OUTOFMEMORY 14
#define ERROR_NOT_SAME_DEVICE 17
#define ERROR_WRITE_PROTECT 19
#define ERROR_NO_MORE_FILES 18
#define ERROR_WRITE_FAULT 29
#define ERROR_READ_FAULT 30
#define ERROR_SHARING_VIOLATION 32
#define ERROR_LOCK_VIOLATION 33
#define ERROR_HANDLE_EOF 38
#define ERROR_NOT_SUPPORTED 50
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BROKEN_PIPE 109
#define ERROR_DISK_FULL 112
#define ERROR_INVALID_NAME 123
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_DIR_NOT_EMPTY 145
#define ERROR_BUSY 170
#define ERROR_ALREADY_EXISTS 183
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_DIRECTORY 267
#define ERROR_EAS_NOT_SUPPORTED 282
#define ERROR_NOACCESS 998
#define ERROR_IO_DEVICE 1117
#define ERROR_INVALID_USER_BUFFER 1784
#define ERROR_CANT_RESOLVE_FILENAME 1921

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    char cFileName[MAX_PATH];
    char cAlternateFileName[14];
} WIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

typedef struct _CRITICAL_SECTION {
    pthread_mutex_t mutex;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

// An exact lookup of path (no wildcards), without following a final symbolic link: a symbolic
// link never carries FILE_ATTRIBUTE_DIRECTORY (it has FILE_ATTRIBUTE_REPARSE_POINT, even when it
// leads to a directory). Only cFileName and dwFileAttributes are filled. The handle has no
// further entries; FindClose closes it. Directories are listed with ListFirst and ListNext.
HANDLE FindFirstFileA(LPCSTR path, LPWIN32_FIND_DATAA data);
BOOL FindClose(HANDLE find);


// Opens an existing file. GENERIC_READ opens regular files only (with FILE_FLAG_BACKUP_SEMANTICS
// directories too); a share mode without FILE_SHARE_WRITE refuses, with ERROR_SHARING_VIOLATION,
// a file that another process holds open for writing, and makes ReadFile fail with
// ERROR_LOCK_VIOLATION once the file's size or modification time differ from those it had when
// it was opened. The read that reaches the end of the file as it was opened (or delivers less
// than it asked for) is always checked; an earlier read may not be (on POSIX a file of up to
// 64 KiB, which keeps writers out from its open to its close, is checked on that read only), so
// content counts as read unchanged only once such a last read has succeeded. GENERIC_WRITE opens for writing without truncating (for FlushFileBuffers).
// Without GENERIC_READ and GENERIC_WRITE (an access of 0) the file is opened for its information
// only, and writers elsewhere are not looked for. FILE_SHARE_DELETE changes nothing: a POSIX file
// may always be renamed or deleted while it is open. Only OPEN_EXISTING is supported.
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creation, DWORD flagsAndAttributes, HANDLE templateFile);
// Gives the size that the file had when it was opened (a read fails once it has another).
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
// Moves the file pointer to distance (with *distanceHigh, a 64-bit distance) from the start of
// the file and returns the low part of the new position; fails with INVALID_SET_FILE_POINTER.
// Only FILE_BEGIN is supported: another method fails with ERROR_NOT_SUPPORTED.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped);
BOOL FlushFileBuffers(HANDLE file);
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
// Gives the file's times as they were when it was opened, in FILETIME units (100 ns; a finer
// POSIX time is cut to them); any pointer may be NULL. The creation time is always zero, for
// POSIX keeps none. A change after the open is not seen here: a file opened without
// FILE_SHARE_WRITE had no writer then, and its reads fail once it has changed (CreateFileA).
BOOL GetFileTime(HANDLE file, FILETIME *creation, FILETIME *lastAccess, FILETIME *lastWrite);
BOOL CloseHandle(HANDLE handle);

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel } GET_FILEEX_INFO_LEVELS;
typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;
// Looks path up without following a final symbolic link (one lstat) and fills the
// WIN32_FILE_ATTRIBUTE_DATA that info points to: FILE_ATTRIBUTE_DIRECTORY for a directory,
// FILE_ATTRIBUTE_REPARSE_POINT for a link, FILE_ATTRIBUTE_DEVICE for a FIFO, socket or device,
// FILE_ATTRIBUTE_NORMAL for a regular file (FILE_ATTRIBUTE_READONLY added without the owner's
// write permission), the size, and the access and modification times as GetFileTime gives
// them. Only GetFileExInfoStandard is supported (ERROR_NOT_SUPPORTED otherwise). FALSE with the
// last error set when nothing is there or it cannot be looked up.
BOOL GetFileAttributesExA(LPCSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info);


// Threads. Each routine runs on an OS thread of its own for as long as it runs; the layer may
// keep ended OS threads in a small cache and run a later routine on one of them. A thread handle
// is signalled once its routine has returned; what the routine returns is not kept (there is no
// GetExitCodeThread, nor ResumeThread or ExitThread).
//
// Starts routine(argument) at once and returns the thread's handle, or NULL when no thread can
// be had (ERROR_NOT_ENOUGH_MEMORY for a lack of resources). A stack larger than the default is
// honoured. Of the creation flags only STACK_SIZE_PARAM_IS_A_RESERVATION is accepted: any other,
// CREATE_SUSPENDED among them, fails with ERROR_NOT_SUPPORTED.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine,
                    LPVOID argument, DWORD creationFlags, LPDWORD threadId);
// Accepts any priority and applies none (see thread.cpp); FALSE for a handle that is no thread.
BOOL SetThreadPriority(HANDLE thread, int priority);
// Wait until one thread (waitAll FALSE: the lowest-numbered ended one is returned as
// WAIT_OBJECT_0 + index) or every thread (waitAll TRUE: WAIT_OBJECT_0) of up to
// MAXIMUM_WAIT_OBJECTS handles has ended. Only thread handles may be waited for
// (ERROR_INVALID_HANDLE otherwise), and only without a time-out: milliseconds other than
// INFINITE fails with ERROR_NOT_SUPPORTED. A failure returns WAIT_FAILED.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds);

// Critical sections may be entered again by their holder. Entering or leaving one never fails:
// a lock call that fails (a section never initialised, or left by a thread that does not hold
// it) can only be a bug, and aborts the process.
void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
LONG InterlockedIncrement(LONG volatile *value);
LONG InterlockedExchangeAdd(LONG volatile *value, LONG addend);
LONGLONG InterlockedExchangeAdd64(LONGLONG volatile *value, LONGLONG addend);

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL GlobalFree(HGLOBAL memory);
void Sleep(DWORD milliseconds);
DWORD GetLastError(void);
void SetLastError(DWORD error);
int lstrlenA(LPCSTR text);
int _stricmp(const char *first, const char *second);

#endif // _WIN32

// ---- The tool's own verbs ----
//
// Where the tool needs more than a Win32 call promises, it calls a verb of its own instead. Each
// is declared here with its contract, for both platforms, and implemented under the same file
// name in platform/posix/ and platform/win32/.

// find.cpp: lists the directory at directory (a path without a pattern): the first entry, or
// INVALID_HANDLE_VALUE with the last error set when the directory cannot be listed. ListNext
// gives the next entry, and fails with ERROR_NO_MORE_FILES at the end of the listing and with
// another code when the listing broke off, so that the caller can tell a whole listing from a
// part of one; FindClose ends the listing. Entries come in the order the file system gives,
// "." and ".." included. An entry that leads elsewhere (a symbolic link, a junction) never
// carries FILE_ATTRIBUTE_DIRECTORY, so that nothing that walks these listings can follow one out
// of its tree or round in a circle. A name that does not fit cFileName (possible on Windows,
// where a 255-character name can need 765 bytes in UTF-8) comes back as its first MAX_PATH bytes
// without a terminator, never cut to another name. dwFileAttributes and cFileName are filled.
HANDLE ListFirst(LPCSTR directory, LPWIN32_FIND_DATAA data);
BOOL ListNext(HANDLE listing, LPWIN32_FIND_DATAA data);

// find.cpp: removes the directory at path if it is empty; FALSE with ERROR_DIR_NOT_EMPTY (or
// the failed call's error) otherwise. A directory that still holds an entry is refused without
// being marked for deletion first (which on Windows would keep the files in it from being
// opened while the workers still handle them).
BOOL RemoveEmptyDirectory(LPCSTR path);

// file.cpp: guards the source tree for the rest of the run; the walk calls it once, with the
// three roots as the run uses them (copyRoot NULL without a copy tree), before it touches the
// source. On POSIX the source root is opened once (following the root itself should it be a
// link: the user named it), and from then on every path that the layer is given that lies
// textually beneath sourceRoot (the root's string, a separator, more) is resolved from that
// descriptor, never through a symbolic link in any component below the root, and never out of
// it: a listing (ListFirst), an open (CreateFileA, and the source of ReplaceWithCopy), a
// deletion (DeleteIfUnchanged, RemoveEmptyDirectory) and the source of CreateMirrorDirectory.
// The last component of a file that is opened may still be a link, which is followed as it
// always was (the walk lists a link as a file); a directory that is listed may not be one.
// A path that a component turned into a link fails with ERROR_CANT_RESOLVE_FILENAME, as does one
// that holds a "." or ".." component, except where only its information is read
// (GetPathInformation, as the overlap checks climb through ".."). Paths beneath destinationRoot or copyRoot are those trees'
// own and are left as they are, even where such a root lies inside the source root. Returns
// FALSE, with the reason for GetLastError, when the source root cannot be opened as a directory;
// every path beneath it, the root itself included, then fails with that error. NULL for
// sourceRoot ends the guard. On Windows it does nothing and returns TRUE (see the README).
BOOL GuardSourceRoot(LPCSTR sourceRoot, LPCSTR destinationRoot, LPCSTR copyRoot);

// shared.cpp: the information of the file or directory at path, links followed, as
// GetFileInformationByHandle gives it for a handle opened with no access rights (so that
// neither a writer elsewhere nor the file's permissions stand in the way). FALSE with the last
// error set when nothing can be opened there.
BOOL GetPathInformation(LPCSTR path, LPBY_HANDLE_FILE_INFORMATION info);

// file.cpp: looks path up exactly, as FindFirstFileA does, and opens what it finds for reading as
// CreateFileA(path, GENERIC_READ, shareMode, NULL, OPEN_EXISTING, 0, NULL) does. *found tells
// whether anything of that name exists (a directory, a link, a file that cannot be opened);
// when it does, *entry holds its name and attributes as FindFirstFileA gives them. Returns the
// handle, or INVALID_HANDLE_VALUE with the last error set when nothing was found or what was
// found could not be opened. A regular file found by the lookup is not looked up again before
// its open (on POSIX the open then checks what it opened, as every open does). On Windows an
// entry that the lookup found under another name than the path's last component (a file whose
// 8.3 short name that is, or one that Win32's stripping of trailing dots and spaces reached) is
// another file: *found is TRUE and nothing is opened (ERROR_INVALID_NAME).
HANDLE LookUpAndOpen(LPCSTR path, DWORD shareMode, LPWIN32_FIND_DATAA entry, BOOL *found);
// Opens for reading (CreateFileA with GENERIC_READ, shareMode and OPEN_EXISTING) a file that a
// directory listing showed; listedPlain says that the listing showed it as a plain file: no
// directory, link or device. On POSIX such a file is opened without the look at its kind that
// every other open makes first (the listing's kind stands for it, and the open then checks what
// it opened, as every open does); on Windows this is CreateFileA. INVALID_HANDLE_VALUE with the
// last error set on failure.
HANDLE OpenListedFile(LPCSTR path, DWORD shareMode, BOOL listedPlain);

// file.cpp: the path of the file that file has open, links resolved, in the ordinary form that
// the other calls take (on Windows without the "\\?\" or "\\?\UNC\" prefix that
// GetFinalPathNameByHandleA gives, so that ".." components appended to it work). Returns the
// path's length; when size is too small, the size it needs, terminator included; 0 with the
// last error set on failure: ERROR_FILENAME_EXCED_RANGE for a path that does not fit the path
// limit. On POSIX it reads /proc/self/fd, and so fails where /proc is not mounted.
DWORD OpenedFilePath(HANDLE file, LPSTR path, DWORD size);

// copy.cpp: copies the regular file source over destination, replacing it atomically: the copy
// is written under a temporary name in the destination's directory and renamed over the
// destination, so that the destination holds its old content or the whole new one, and no
// temporary is left behind when the copy fails. The source is opened as OpenForRead opens it
// (not while another process holds it open for writing), and a change to it during the copy
// fails the copy. The copy takes the source's permission bits (never set-user or set-group ID)
// and times on POSIX (all that SetKeepAttributes lists when it is on), and what CopyFileA keeps
// on Windows (attributes, times); on Windows a
// read-only, hidden or system destination is never replaced, as CopyFileA replaces none, nor
// one that the destination path reaches only under another name (its short name, or its name
// with trailing dots or spaces), and these fail with ERROR_ACCESS_DENIED. On POSIX a copy onto the source itself (the same
// file through another name) fails with ERROR_SHARING_VIOLATION and touches nothing. Nothing is
// flushed to disk here. Returns FALSE with the last error set on failure; TRUE with the last
// error ERROR_SUCCESS, or ERROR_ATTRIBUTES_NOT_KEPT (below) when attributes are kept and some
// could not be.
BOOL ReplaceWithCopy(LPCSTR source, LPCSTR destination);

// Attributes (-a). What a copy or a directory keeps of its source beyond its bytes.
//
// attributes.cpp: whether ReplaceWithCopy keeps the source's attributes; main sets it once,
// before the first copy, from -a. Off, the copy is exactly as described above. On, on POSIX, the
// copy keeps the holes of a sparse source, and before it takes the destination's name it gets
// the source's owner and group (which only a process run as root can give to another user's
// file), its extended attributes (ACLs among them) where the destination's file system holds
// them, then its mode, with the set-user and set-group ID bits only when the owner was kept, and
// its access and modification times. On Windows CopyFileA already keeps what it keeps (the
// attributes and the last-write time), and nothing changes. Never fails.
void SetKeepAttributes(BOOL keep);

// The last error that ReplaceWithCopy, ReapplyAttributes and ApplyDirectoryAttributes leave on
// success when some attribute could not be given (the destination's file system refused an
// extended attribute, or the owner could not be set by a process run as root); the file or
// directory itself is complete. ERROR_SUCCESS when everything was kept.
#define ERROR_ATTRIBUTES_NOT_KEPT ERROR_EAS_NOT_SUPPORTED

// attributes.cpp: gives the destination file, found equal to the source, the source's
// attributes where they differ, as a copy under SetKeepAttributes(TRUE) gives them: on POSIX the
// owner and group (as root), the extended attributes, the mode and the times; on Windows the
// read-only, hidden, system and archive attributes and the last-write time. The destination is
// opened without following a link (a link there is left alone, with nothing applied) and changed
// through that descriptor or handle alone, so a path swapped meanwhile gets nothing. Nothing is
// written when nothing differs (the access time is not compared, for reading a file moves it).
// *reapplied tells whether anything was changed. Returns TRUE, with the last error
// ERROR_SUCCESS or ERROR_ATTRIBUTES_NOT_KEPT; FALSE with the reason for GetLastError when either
// file cannot be opened, is no regular file, or the sizes differ.
BOOL ReapplyAttributes(LPCSTR source, LPCSTR destination, BOOL *reapplied);

// The attributes that -a gives a directory which the run created: taken from its source when the
// directory is made, and given to it once the run has finished with its contents (every entry
// added moves a directory's modification time, and a source without write permission for its
// owner would keep the copies out).
typedef struct _KEPT_DIRECTORY *PKEPT_DIRECTORY;

// attributes.cpp: records the attributes of sourceDirectory (following links: on POSIX owner,
// group, mode, times and extended attributes; on Windows the times) and the identity of the
// directory at created. NULL, with the reason for GetLastError, when either cannot be examined
// or no memory is left; the created directory then keeps what it was made with.
PKEPT_DIRECTORY CaptureDirectoryAttributes(LPCSTR sourceDirectory, LPCSTR created);

// attributes.cpp: gives the created directory the attributes recorded for it (owner first, then
// extended attributes, mode and times), opening it without following a link and only while it
// is still the directory that was created; then frees kept. Returns TRUE with the last error
// ERROR_SUCCESS or ERROR_ATTRIBUTES_NOT_KEPT; FALSE with the reason for GetLastError when the
// directory is gone, replaced, or refuses its mode or times (kept is freed all the same).
BOOL ApplyDirectoryAttributes(PKEPT_DIRECTORY kept);

// What DeleteIfUnchanged did.
enum DeleteOutcome {
    SOURCE_DELETED,  // the file is deleted
    SOURCE_KEPT,     // nothing was removed: the path names what it named before the call
    SOURCE_SET_ASIDE // the file is kept, but under a set-aside name in its directory, for another
                     // file took its name while it was out of reach and it could not be put back
};

// delete.cpp: deletes the file at path, under -e, only if it is the file that `compared` holds
// open and no other, and only while the destination still holds it. compared is the handle
// through which the file was read (opened with GENERIC_READ and without FILE_SHARE_WRITE, so
// that no writer had it open then; with FILE_SHARE_DELETE, so that it may be deleted while
// open); the caller closes it afterwards. The file is deleted only while path names that very
// file, unchanged since compared was opened (its size, modification time and change time), and
// while nobody has it open for writing; a symbolic link at path is deleted as a link, and only on
// POSIX, where a link is compared as the file it leads to (on Windows a link is never the
// compared file). destination is the file that holds its content, destinationState that file's
// information (GetFileInformationByHandle) when it was compared or placed: once the file at path
// is out of reach (POSIX) or marked for deletion (Windows), destination is opened again by its
// path and must still be that file (volume, file index and size). A destination that is the
// source itself seen through another mount (bindfs, a network export of the source) vanishes
// or changes with it, and the file is kept. No other file is ever deleted, even when path is
// renamed over, truncated or written at the same moment: at worst the file is kept. Returns
// SOURCE_DELETED, or SOURCE_KEPT with the last error saying why (ERROR_SHARING_VIOLATION for a
// writer, ERROR_ACCESS_DENIED for another or a changed file, the failed call's error otherwise),
// or SOURCE_SET_ASIDE (POSIX only, which removes a name by first moving the file out of reach
// under a name of the tool's own; see IsSetAsideName).
DeleteOutcome DeleteIfUnchanged(const char *path, HANDLE compared, const char *destination,
                                const BY_HANDLE_FILE_INFORMATION *destinationState);

// delete.cpp: whether name (a name within a directory, without a path) is one that
// DeleteIfUnchanged gives a file while it is out of reach. Such a file was left by a run that was
// killed before it could delete it, or by one that could not put it back; *earlier tells those,
// TRUE, from this run's own, FALSE, which are still being worked on. Never on Windows, which sets
// nothing aside.
BOOL IsSetAsideName(const char *name, BOOL *earlier);
// delete.cpp: whether a file named original may have been set aside under the name setAside.
// The match is by a hash of the name, so more than one name may fit.
BOOL SetAsideNameFits(const char *setAside, const char *original);

// names.cpp: whether a name that a listing gave (without a path) reaches that very entry when a
// path is built with it. Always TRUE on POSIX. On Windows FALSE for a name that Win32 path
// handling changes or cannot hold: one that ends in a dot or a space (which are stripped, so
// "a." would reach "a"), a device name that Windows reserves in every directory (CON, PRN, AUX,
// NUL, COM1-9, LPT1-9, with any extension: "nul", "aux.txt"), and a name holding a character
// that no Windows name holds, '?' among them, which stands for a character that the file-API
// code page cannot hold (ListFirst). "." and ".." are TRUE. Never fails.
BOOL NameReachesItself(const char *name);

// names.cpp: whether path, looked up as FindFirstFileA looks it up, is either missing or found as
// an entry that carries path's last component as its name (equal under the file system's case
// rule). Always TRUE on POSIX. On Windows FALSE, with ERROR_INVALID_NAME, when the lookup reached
// an entry of another name: a file or directory whose 8.3 short name the component is, or one
// that the component reaches only once Win32 strips its trailing dots and spaces.
BOOL PathNamesItself(LPCSTR path);

// names.cpp: makes root, a root directory as the user gave it, into the one string that the run
// uses for it, in place; size is root's buffer size. On Windows a drive-relative root ("X:",
// "X:dir") is made absolute (GetFullPathNameA), so that it names one directory, below the
// drive's current directory, for the walk and the overlap checks alike; FALSE, with root
// untouched and ERROR_FILENAME_EXCED_RANGE, when the result does not fit MAX_PATH or size.
// Other roots are left as given: the process's one current directory resolves them alike. On POSIX the root stays as given, and the call
// returns TRUE.
BOOL MakeRootAbsolute(LPSTR root, DWORD size);

// Process set-up: main calls it first, before anything else of the layer. On POSIX it gives the
// process what the tool expects of a Windows one: a closed pipe on standard output is a write
// error rather than a fatal signal, the process may keep as many files open as the system lets
// it (the walk holds one listing open per level), and interrupts are caught (below). On Windows
// it puts standard output in binary mode (every line ends in "\n", usage.txt is printed byte for
// byte), sets a console's output code page to UTF-8 for the run, and catches interrupts. It
// also starts the clock of ElapsedMilliseconds. Nothing in it can fail the run.
void PlatformStartUp(void);

// startup.cpp: writes one line of output, the length bytes at text (which end in "\n"), to
// standard output with one call, so that the bytes of a name leave together. On POSIX the line
// goes into standard output's buffer (fwrite). On Windows, when standard output is a console,
// the buffer is flushed and the line, converted from the file-API code page (UTF-8 under the
// manifest) to UTF-16, is written with one WriteConsoleW, so that a console shows each name
// whole in any output code page; a line that cannot be converted, and every line sent to a pipe
// or a file, goes into the buffer byte for byte. A failed write is not reported, as printf's is
// not.
void WriteOutputLine(const char *text, DWORD length);

// startup.cpp: whether standard error is a terminal (a console on Windows: GetFileType says
// character device and GetConsoleMode succeeds; isatty on POSIX). FALSE when it is a file, a
// pipe, closed, or cannot be told. Never fails.
BOOL ErrorOutputIsTerminal(void);

// startup.cpp: writes the length bytes at text to standard error at once, unbuffered (for the
// progress line, which rewrites itself with "\r"). A failed write is not reported.
void WriteErrorText(const char *text, DWORD length);

// error.cpp: writes the system's message for a Win32 error code into text (size bytes, at least
// one), without a line end or a final period, and returns its length. On Windows it is
// FormatMessageA's text in the user's language; on POSIX it is the English text that Windows
// gives for the same code (the layer keeps only the code, and so the builds agree), and for a
// code that the layer never sets, "Error " and the number. Never fails; a message that does not
// fit is cut short.
DWORD DescribeError(DWORD error, LPSTR text, DWORD size);

// ---- The dry run (-w): one gate for every write ----
//
// shared.cpp: the gate that every verb of the layer which writes, creates, renames or deletes
// anything in a file system goes through first: ReplaceWithCopy, DeleteIfUnchanged,
// CreateMirrorDirectory and RemoveEmptyDirectory, and any such verb added later. While writes are
// refused, each of them fails at once, before it has looked at or touched anything, with
// ERROR_WRITE_PROTECT: the verbs that return BOOL return FALSE, DeleteIfUnchanged returns
// SOURCE_KEPT. A new writing verb keeps the contract by making its first statement
//
//     if (WriteRefused()) // platform/shared.h; sets ERROR_WRITE_PROTECT
//         return <its failure>;
//
// and the core calls no Win32 call that writes other than through these verbs (the one write
// open it makes, to flush an update copy to disk, follows a ReplaceWithCopy that succeeded).
// The front end refuses writes once, under -w, before the first root is looked at, and nothing
// takes that back during a run; the gate is read, never written, once workers run. The gate is
// the safety net: under -w the core does not call the writing verbs at all, but asks
// CopyWouldBeMade and DeletionWouldProceed what they would do. Code that adds a writing verb does
// the same: under -w it decides, without calling the verb, which line the run would print (with
// a preview of its own beside the verb where that needs the file system), and the dry-run test
// table (tests/e2e/dryrun_test.cpp) takes its option.
//
// RefuseWrites sets the gate (TRUE) or opens it again (FALSE, for the layer's tests); never fails.
void RefuseWrites(BOOL refuse);
// Whether writes are refused. Never fails; may be called on any thread.
BOOL WritesRefused(void);

// copy.cpp: what ReplaceWithCopy(source, destination) would do, foreseen for the dry run without
// writing anything. TRUE when the source opens for reading as ReplaceWithCopy opens it (so not
// while another process holds it open for writing), the destination is neither the source itself
// nor a directory (on Windows also not read-only, hidden or system, nor reached under another
// name), and the destination's directory is a directory, or, with directoryMade, will have been
// made by -m when the copy is due. FALSE, with the reason for GetLastError, otherwise. What only
// the copy itself can meet (a full disk, a directory that refuses new files) is not foreseen.
BOOL CopyWouldBeMade(LPCSTR source, LPCSTR destination, BOOL directoryMade);

// delete.cpp: whether DeleteIfUnchanged(path, compared, ...) would delete the file that compared
// holds open, as far as can be told without changing anything, for the dry run: FALSE for a
// file that it always keeps (on Windows a read-only file, which cannot be marked for deletion,
// and a link, which is never the compared file); TRUE otherwise, and always on POSIX. What only
// the deletion can see (a writer or a rename at that moment, a destination that vanishes with
// the source) is not foreseen. Never fails.
BOOL DeletionWouldProceed(LPCSTR path, HANDLE compared);

// Wall-clock milliseconds since PlatformStartUp, from a clock that never goes back.
DWORD ElapsedMilliseconds(void);

// Creates the directory at path as the mirror of sourceDirectory (a destination or copy-tree
// directory that -m or -c makes for a source directory). On POSIX the new directory grants its
// group and others no more than sourceDirectory grants them, and its owner read, write and
// search permission so that the run can fill it; the process umask narrows that further, and a
// source directory that cannot be examined, or is no directory, counts as granting nothing. On
// Windows it gets the default security that it inherits from its parent, as
// CreateDirectoryA(path, NULL) gives it, and takes nothing from sourceDirectory. Returns FALSE,
// with the reason for GetLastError, when CreateDirectoryA would fail (the path exists, its
// parent is missing), never because of sourceDirectory.
BOOL CreateMirrorDirectory(LPCSTR sourceDirectory, LPCSTR path);

// What identifies a directory, as GetDirectoryStamp reads it.
typedef struct _DIRECTORY_STAMP {
    DWORD volume;         // the volume serial number that GetFileInformationByHandle reports
    ULONGLONG index;      // the file index, nFileIndexHigh above nFileIndexLow
    ULONGLONG changeTime; // see GetDirectoryStamp
} DIRECTORY_STAMP;

// Reads what identifies the directory at path, following links: the volume and file index that
// GetFileInformationByHandle reports for it (on POSIX the device, folded into 32 bits as that
// call folds it, and the inode number), and a time that every mount of the same storage reports
// alike for it, so that a directory seen through two mounts, which then have device numbers of
// their own, can still be told as one. On POSIX that time is the inode change time (st_ctime)
// in nanoseconds since 1970; every entry added to or removed from the directory moves it
// forward. On Windows it is the creation time (FILETIME units), which NTFS keeps as entries
// come and go (Wine takes it from the Linux file's times, and it may move there).
// With fresh, a file system that answers from a cache of attributes (FUSE, NFS) is asked anew,
// so that the time is the one the storage holds now; without it the lookup costs one stat call
// on POSIX. On Windows every call opens the directory, so fresh changes nothing. Returns FALSE,
// with the reason for GetLastError, when path cannot be looked up, or names something other
// than a directory (ERROR_DIRECTORY); *stamp is then untouched.
BOOL GetDirectoryStamp(LPCSTR path, BOOL fresh, DIRECTORY_STAMP *stamp);

// Interrupts. The first Ctrl+C, Ctrl+Break or closing of the console (Windows), or the first
// SIGINT, SIGTERM or SIGHUP (POSIX), does not end the process: it is recorded, so that the run
// can stop handing out files, let the workers finish theirs and print the whole report. A
// second one ends the process at once, as it ends a process that does not catch it. One that
// the process was started with ignored stays ignored.
//
// Whether the first interrupt has arrived. Never fails; may be called on any thread.
BOOL InterruptRequested(void);
// Flushes standard output and ends the process as the recorded interrupt ends a process that
// does not catch it, so that the caller sees how the run ended: on POSIX by that signal, its
// default action restored; on Windows with the exit status that Ctrl+C gives
// (STATUS_CONTROL_C_EXIT). Call it once InterruptRequested has returned TRUE; it never returns.
[[noreturn]] void EndAsInterrupted(void);

// prune.cpp: what identifies a destination entry and what it held when it was looked up, for
// RemoveIfUnchanged. attributes is FILE_ATTRIBUTE_DIRECTORY for a directory,
// FILE_ATTRIBUTE_REPARSE_POINT for a symbolic link or other reparse point (never a directory,
// whatever it leads to) and FILE_ATTRIBUTE_NORMAL for anything else; volume and index as
// GetFileInformationByHandle reports them; the size; the modification time and (on POSIX) the
// change time, in the platform's units (0 where it has none).
typedef struct _ENTRY_STATE {
    DWORD attributes;
    DWORD volume;
    ULONGLONG index;
    ULONGLONG size;
    ULONGLONG writeTime;
    ULONGLONG changeTime;
} ENTRY_STATE;

// prune.cpp: looks the entry at path up without following it, when it is a link, into *state.
// FALSE, with the last error set, when nothing is there or it cannot be looked up.
BOOL LookUpEntryState(LPCSTR path, ENTRY_STATE *state);

// prune.cpp: removes the entry at path (a file, a link or another entry that is no directory)
// only while it is the entry that listed describes, unchanged (the same volume, index, kind,
// size and modification time, and on POSIX change time), and while nobody has it open for
// writing; a link is removed as the link, and what it leads to is never touched. With
// backupPath the entry is not deleted but moved to backupPath (whose directory must exist),
// renamed where both lie on one volume, else copied and written through to disk first; nothing
// already at backupPath is ever replaced (the call then fails with ERROR_FILE_EXISTS or
// ERROR_ALREADY_EXISTS). No other entry is removed even when path is renamed over at the same
// moment (on POSIX the entry is first moved out of reach under a set-aside name, as
// DeleteIfUnchanged does, and put back when a check fails). TRUE when the entry is gone from
// path; FALSE, with the last error set, when it is kept: ERROR_ACCESS_DENIED for an entry that
// changed, ERROR_SHARING_VIOLATION for one open for writing, the failed call's error otherwise.
BOOL RemoveIfUnchanged(LPCSTR path, const ENTRY_STATE *listed, LPCSTR backupPath);

// prune.cpp: puts the file at path (a link as the link) at backupPath, before an update replaces
// it: a second name for the same file where the volume allows one (the update renames its copy
// over path, so the old file then lives on under backupPath alone), else a copy written through
// to disk. backupPath's directory must exist, and nothing at backupPath is ever replaced. TRUE
// when backupPath holds the file, and also when nothing is at path (*absent is then TRUE);
// FALSE, with the last error set, when the file is there and could not be put at backupPath.
BOOL BackUpFile(LPCSTR path, LPCSTR backupPath, BOOL *absent);

// prune.cpp: whether name (without a path) is a temporary of the tool's own in a destination
// directory: the update copy's temporary, or a file set aside by a deletion (IsSetAsideName).
// Such entries are never extras. Never fails.
BOOL IsTemporaryName(const char *name);
