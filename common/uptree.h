// uptree.h: what the front end, the walk and the file jobs share.
//
// The run's settings, the per-slot job record, the counters, the print lock and the path
// constants. Every variable declared here is defined once, in globals.cpp. RunSettings is written
// by the command-line parser before the first worker starts and only read afterwards.
#pragma once

#include "../platform/win32.h"

// Paths are narrow strings in fixed buffers of PATH_BUFFER_SIZE characters, terminator
// included: 260 on Windows, 4096 on POSIX. A path that does not fit is never truncated.
#define PATH_BUFFER_SIZE PLATFORM_PATH_LIMIT
#define PATH_SEPARATOR PLATFORM_PATH_SEPARATOR
#define USAGE_FILE_PATH PLATFORM_USAGE_FILE

// Flag bits of RunSettings.flags, one per option letter.
#define FLAG_COPY_TREE 0x01u    // -c: mirror directories into the copy tree, copy changed files
#define FLAG_ERASE_SOURCE 0x02u // -e: delete handled source files, remove walked directories
#define FLAG_UPDATE 0x04u       // -u: copy changed files over the destination
#define FLAG_STATISTICS 0x08u   // -v: time the run and print the summary
#define FLAG_MAKE_DIRS 0x10u    // -m: create missing destination directories
#define FLAG_QUIET 0x20u        // -n: print no per-file lines
#define FLAG_SIZE_LIMIT 0x40u   // -l: equal-size files above the limit are taken as unchanged
#define FLAG_NO_RECURSE 0x80u   // -i: do not descend into subdirectories
#define FLAG_QUICK_CHECK 0x800u // -q: equal sizes and modification times are taken as unchanged
#define FLAG_DRY_RUN 0x1000u    // -w: compare and report as the other flags say, write nothing

// The sign of the line that -w prints, under -e, for a source file that the run would delete.
#define DRY_RUN_DELETE_SIGN '='

#define DEFAULT_WORKER_COUNT 8
#define FALLBACK_WORKER_COUNT 4
#define MAX_WORKER_COUNT 64
#define DEFAULT_SIZE_LIMIT 0x7F00000u // 127 MiB
#define MAX_SIZE_LIMIT_MB 255

// Files up to this size are read whole, as one buffer each; larger files are compared chunk by
// chunk, two buffers of this size at a time, so that memory stays bounded whatever the sizes.
#define COMPARE_CHUNK_SIZE (64u * 1024u)

struct RunSettings {
    DWORD flags;
    char destinationRoot[PATH_BUFFER_SIZE];
    char sourceRoot[PATH_BUFFER_SIZE];
    char copyRoot[PATH_BUFFER_SIZE];
    LONG workerCount;
    DWORD sizeLimit; // bytes
};

// One record per worker slot. The main thread fills it, then hands it to the worker that it
// starts on it; the worker only reads it, and the slot is refilled only after that worker ended.
struct FileJob {
    char destinationPath[PATH_BUFFER_SIZE];
    char sourcePath[PATH_BUFFER_SIZE];
    char copyPath[PATH_BUFFER_SIZE];
    DWORD rootPrefixLength;
    DWORD flags;
    // Under -u, the claim on the destination when another file of the run may reach the same
    // destination file (jobs/claims.h); NULL for every other file.
    struct DestinationClaim *claim;
};

// Which file a path names: the volume and the file index (device and inode on POSIX).
struct FileIdentity {
    DWORD volume;
    DWORD indexHigh;
    DWORD indexLow;
};

extern RunSettings Settings;
extern WORD RootPrefixLength; // characters of a source path before its relative part

extern LONG DirectoryCount;        // subdirectory entries met by the walk (main thread only)
extern LONG FileCount;             // file entries met by the walk (main thread only)
extern volatile LONG ChangedCount; // files reported changed or updated (workers, atomically)

extern CRITICAL_SECTION PrintLock; // one report line, or the whole summary, per hold

// The source root's identity, set by the walk before the first worker starts (known is false
// when it could not be had, and then nothing is decided by it).
extern BOOL SourceRootIdentityKnown;
extern FileIdentity SourceRootIdentity;

// File identities (common/identity.cpp).
//
// The identity that info holds: its volume serial number and file index, as
// GetFileInformationByHandle filled them. Never fails.
FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION *info);
// True when both identities are equal, that is when they were read from the same file (while it
// existed). Never fails.
BOOL SameIdentity(const FileIdentity *first, const FileIdentity *second);
// Fills *identity with the identity of the file or directory at path, following links, and
// returns TRUE; FALSE, with *identity untouched and the reason for GetLastError, when path
// cannot be opened or its information cannot be read.
BOOL GetPathIdentity(const char *path, FileIdentity *identity);
// True when the directory at path lies strictly inside the directory whose identity is given:
// one of its ancestors, reached by appending ".." components (through links) until the identity
// stops changing at the top of the volume, has that identity. False when none has, when path or
// an ancestor cannot be opened, or when one more ".." does not fit a path buffer. A directory
// that is the root of a bind mount or of a second mount is not seen through: its ".." is the
// parent of its mount point, not of the directory it shows.
BOOL LiesInside(const char *path, const FileIdentity *ancestor);
// As LiesInside, but TRUE also when the climb cannot tell: when an ancestor of the directory at
// path cannot be opened before the top of the volume is reached (a "\\?\" path, whose ".."
// Windows does not resolve). FALSE when the top is reached without meeting the ancestor, when
// one more ".." does not fit a path buffer (as LiesInside), and when path names no directory.
// The root checks refuse what this cannot rule out.
BOOL MayLieInside(const char *path, const FileIdentity *ancestor);
// True when the directories at first and second, known to have the same file index on volumes
// that differ, are one directory seen through two mounts of the same storage: fresh lookups of
// both (GetDirectoryStamp) give the same index and the same change time. The lookups are made
// again when the first directory changes while they are made, a few times at most. False when
// they differ, when either cannot be looked up, or when the first kept changing.
BOOL SameDirectoryThroughMounts(const char *first, const char *second);

// Prints one report line: the sign, the path and a newline, in one write (WriteOutputLine). Bytes below
// 0x20 and 0x7F, and the backslash where it is not the path separator, are written as a
// backslash and three octal digits, so that no name can forge or break a report line and no two
// names give the same line; every other byte is printed as it is. Call it with PrintLock held.
void PrintReportLine(char sign, const char *path);
