// win32.h: the one operating-system header of uptree.
//
// The core (common/, frontend/, walk/, jobs/) includes this header and no other system header.
// On Windows it brings in the platform's own <windows.h>; everywhere else it declares the small
// slice of Win32 that the tool calls, implemented on POSIX in platform/posix/. The declarations
// below mean what they mean on Windows, within the limits that each comment states; a call that
// fails returns FALSE (or INVALID_HANDLE_VALUE, NULL, WAIT_FAILED) and leaves its reason for
// GetLastError as a Win32 error code.
//
// The layer also chooses three constants for common/: the path separator, the size of a path
// buffer (the platform's path limit, terminator included) and the name of the usage file.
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

// Five calls of the core are routed to functions of platform/win32/ that keep the meaning the
// core relies on where the plain Win32 call does not give it:
// - CopyFileA replaces its destination atomically: the copy is made under a temporary name in
//   the destination's directory and then renamed over the destination (MoveFileExA with
//   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), so the destination holds its old
//   content or the whole new one. The copy keeps what CopyFileA keeps (attributes, times).
// - FindFirstFileA and FindNextFileA report a directory symbolic link or junction without
//   FILE_ATTRIBUTE_DIRECTORY, so that no walk follows one out of its tree or round in a circle,
//   and give a name that does not fit cFileName in the file-API code page (a long name under
//   the UTF-8 code page) as its first MAX_PATH bytes without a terminator, instead of whatever
//   the A call would do with it (fail, or cut it to another name).
// - CreateFileA asked for DELETE opens a symbolic link itself rather than the file it leads to,
//   so that deleting through that handle can never remove a file outside the tree.
// - RemoveDirectoryA refuses a directory that still holds entries without marking it for
//   deletion first, so that workers can go on opening the files in it.
BOOL PlatformCopyFileA(LPCSTR source, LPCSTR destination, BOOL failIfExists);
HANDLE PlatformFindFirstFileA(LPCSTR path, LPWIN32_FIND_DATAA data);
BOOL PlatformFindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
HANDLE PlatformCreateFileA(LPCSTR path, DWORD access, DWORD shareMode,
                           LPSECURITY_ATTRIBUTES security, DWORD creation,
                           DWORD flagsAndAttributes, HANDLE templateFile);
BOOL PlatformRemoveDirectoryA(LPCSTR path);

#ifndef PLATFORM_WIN32_IMPLEMENTATION
#undef CopyFileA
#undef FindFirstFileA
#undef FindNextFileA
#undef CreateFileA
#undef RemoveDirectoryA
#define CopyFileA PlatformCopyFileA
#define FindFirstFileA PlatformFindFirstFileA
#define FindNextFileA PlatformFindNextFileA
#define CreateFileA PlatformCreateFileA
#define RemoveDirectoryA PlatformRemoveDirectoryA
#endif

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
#define DELETE 0x00010000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define OPEN_EXISTING 3
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

// File attributes, as FindFirstFileA and GetFileInformationByHandle report them.
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)

// Threads and waits.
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
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 259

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

typedef enum _FILE_INFO_BY_HANDLE_CLASS {
    FileDispositionInfo = 4
} FILE_INFO_BY_HANDLE_CLASS;

typedef struct _FILE_DISPOSITION_INFO {
    BOOLEAN DeleteFile;
} FILE_DISPOSITION_INFO;

typedef struct _CRITICAL_SECTION {
    pthread_mutex_t mutex;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

// Directory enumeration. A last path component of exactly "*" lists the directory before it,
// "." and ".." included, in the order the file system gives; any other path is looked up
// exactly (no wildcards), without following a final symbolic link. A symbolic link never carries
// FILE_ATTRIBUTE_DIRECTORY (it has FILE_ATTRIBUTE_REPARSE_POINT, even when it leads to a
// directory). Only cFileName and dwFileAttributes are filled. FindNextFileA fails
// with ERROR_NO_MORE_FILES at the end of a listing and with another code when the listing broke.
HANDLE FindFirstFileA(LPCSTR path, LPWIN32_FIND_DATAA data);
BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
BOOL FindClose(HANDLE find);

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security);
BOOL RemoveDirectoryA(LPCSTR path);

// Opens an existing file. GENERIC_READ opens regular files only (with FILE_FLAG_BACKUP_SEMANTICS
// directories too); a share mode without FILE_SHARE_WRITE refuses, with ERROR_SHARING_VIOLATION,
// a file that another process holds open for writing, and makes every later ReadFile fail with
// ERROR_LOCK_VIOLATION once the file's size or modification time differ from those it had when
// it was opened. GENERIC_WRITE opens for writing without truncating (for FlushFileBuffers).
// DELETE lets SetFileInformationByHandle delete the file at once, while its path still names the
// opened file. Without GENERIC_READ and GENERIC_WRITE (an access of 0, or DELETE alone) the file
// is opened for its information and deletion only, and writers elsewhere are not looked for.
// Only OPEN_EXISTING is supported.
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creation, DWORD flagsAndAttributes, HANDLE templateFile);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped);
BOOL FlushFileBuffers(HANDLE file);
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info,
                                DWORD size);
BOOL CloseHandle(HANDLE handle);

// Copies a regular file with its permission bits and modification time. The source is opened as
// CreateFileA with FILE_SHARE_READ opens it, and a change to it during the copy fails the copy.
// The destination is replaced atomically, even when it is read-only: it holds its old content or
// the whole new one, and no temporary file is left behind when the copy fails. A copy onto the
// source itself fails with ERROR_SHARING_VIOLATION.
BOOL CopyFileA(LPCSTR source, LPCSTR destination, BOOL failIfExists);
BOOL DeleteFileA(LPCSTR path);

// Threads. Each routine runs on an OS thread of its own for as long as it runs; the layer may
// keep ended OS threads in a small cache and run a later routine on one of them. A thread handle
// is signalled once its routine has returned or called ExitThread.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine,
                    LPVOID argument, DWORD creationFlags, LPDWORD threadId);
DWORD ResumeThread(HANDLE thread);
BOOL SetThreadPriority(HANDLE thread, int priority);
void ExitThread(DWORD exitCode);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds);

void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
LONG InterlockedIncrement(LONG volatile *value);

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL GlobalFree(HGLOBAL memory);
void Sleep(DWORD milliseconds);
DWORD GetLastError(void);
void SetLastError(DWORD error);
int lstrlenA(LPCSTR text);
int _stricmp(const char *first, const char *second);

// The Windows run-time's clock() counts wall-clock milliseconds since the process started;
// glibc's counts processor time. The core calls clock(), which here means the layer's own, and
// CLOCKS_PER_SEC is made to match it, as on Windows.
long PlatformClock(void);
#define clock PlatformClock
#undef CLOCKS_PER_SEC
#define CLOCKS_PER_SEC ((clock_t)1000)

#endif // _WIN32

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
