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
#define FLAG_REPORT_EXTRAS 0x100u // -r: report destination entries that the source lacks
#define FLAG_PRUNE 0x200u         // -p: delete those entries (needs -u)
#define FLAG_BACKUP 0x400u        // -b: move replaced and pruned files into the backup tree
#define FLAG_KEEP_ATTRIBUTES 0x10000u // -a: copies and created directories keep attributes
#define FLAG_PROGRESS 0x2000u   // -g: draw a progress line on standard error when it is a terminal
#define FLAG_JSON 0x4000u       // -j: report in JSON Lines instead of "+"/"-" lines
#define FLAG_OUTCOME_STATUS 0x8000u // -f: the exit status tells what the run found

// The exit status under -f: a bit mask of what the run met, or OUTCOME_REFUSED alone.
#define OUTCOME_CHANGED 1u  // some file differed from its destination, or was copied over it
#define OUTCOME_EXTRAS 2u   // extras were found in the destination
#define OUTCOME_FAILURES 4u // some file could not be compared, copied or deleted
#define OUTCOME_REFUSED 16u // the command line was refused, or the run did not start

// The -f mask of what the run has met so far, from DifferedCount, ExtraCount and FailedCount.
DWORD RunOutcome(void);
#define FLAG_QUICK_CHECK 0x800u // -q: equal sizes and modification times are taken as unchanged
#define FLAG_DRY_RUN 0x1000u    // -w: compare and report as the other flags say, write nothing

// The sign of the line that -w prints, under -e, for a source file that the run would delete.
#define DRY_RUN_DELETE_SIGN '='

#define DEFAULT_WORKER_COUNT 8
#define FALLBACK_WORKER_COUNT 4
#define MAX_WORKER_COUNT 64
#define DEFAULT_SIZE_LIMIT 0x7F00000u // 127 MiB
#define MAX_SIZE_LIMIT_MB 255

// -x patterns: at most this many, their texts together (terminators included) at most
// EXCLUDE_TEXT_SIZE bytes; a command line with more is refused.
#define MAX_EXCLUDE_PATTERNS 32
#define EXCLUDE_TEXT_SIZE 4096

// Files up to this size are read whole, as one buffer each; larger files are compared chunk by
// chunk, two buffers of this size at a time, so that memory stays bounded whatever the sizes.
#define COMPARE_CHUNK_SIZE (64u * 1024u)

// One -x pattern, as the parser keeps it: its text in RunSettings.excludeText from offset on
// (without the trailing separator that made it match directories only), whether it matches
// directories only, and whether it matches the whole relative path (it holds a separator)
// rather than the last name.
struct ExcludePattern {
    WORD offset;
    BYTE directoriesOnly;
    BYTE wholePath;
};

struct RunSettings {
    DWORD flags;
    char destinationRoot[PATH_BUFFER_SIZE];
    char sourceRoot[PATH_BUFFER_SIZE];
    char copyRoot[PATH_BUFFER_SIZE];
    LONG workerCount;
    DWORD sizeLimit; // bytes
    BOOL pruneLimited; // -k given
    LONG pruneLimit;   // -k: deletions that -p makes at most
    char backupRoot[PATH_BUFFER_SIZE]; // -b
    DWORD excludeCount;                // -x
    ExcludePattern excludes[MAX_EXCLUDE_PATTERNS];
    char excludeText[EXCLUDE_TEXT_SIZE];
};

// What the workers of one slot have done so far, for the progress line of -g: files handled,
// bytes read by their comparisons (both files), files copied over their destination. Each
// slot's record fills a cache line of its own, so that the workers, each bumping only its own
// slot's counters (atomically, for the drawer reads them meanwhile), never contend for a line.
#define SLOT_PROGRESS_SIZE 64
struct SlotProgress {
    volatile LONGLONG comparedBytes;
    volatile LONG handled;
    volatile LONG copied;
    char padding[SLOT_PROGRESS_SIZE - sizeof(LONGLONG) - 2 * sizeof(LONG)];
};

// One record per worker slot. The main thread fills it, then hands it to the worker that it
// starts on it; the worker only reads it, and the slot is refilled only after that worker ended.
struct FileJob {
    char destinationPath[PATH_BUFFER_SIZE];
    char sourcePath[PATH_BUFFER_SIZE];
    char copyPath[PATH_BUFFER_SIZE];
    DWORD rootPrefixLength;
    DWORD flags;
    // Whether the walk's listing showed the source as a plain file (no directory, link or
    // device), which the comparison may then open without a look at it first.
    BOOL sourcePlain;
    // Under -u, the claim on the destination when another file of the run may reach the same
    // destination file (jobs/claims.h); NULL for every other file.
    struct DestinationClaim *claim;
    // Under -g, this slot's progress counters; NULL otherwise, and then nothing is counted.
    SlotProgress *progress;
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
extern volatile LONG BackupCount;  // old destination files put in the backup tree, under -b
// Files whose comparison found them different from their destination, copied or not; files
// that could not be compared, copied or deleted (and source directories that could not be
// listed); extras found in the destination. All three are bumped atomically, and read for the
// exit status under -f and the statistics of -j once the workers have ended.
extern volatile LONG DifferedCount;
extern volatile LONG FailedCount;
extern volatile LONG ExtraCount;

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

// Why a file was reported as it was, decided where the job decides it (the comparison, the
// copy, the deletion, the claim, the walk) and carried to PrintFileReport. ReasonText gives
// each its text in the JSON report; the list there is in the same order.
enum FileReason {
    REASON_NONE,               // "": nothing decided (only as FileReport.change)
    REASON_SAME,               // "same": equal sizes and contents (or both empty)
    REASON_SAME_FILE,          // "same file": the destination path names the source itself
    REASON_SIZE_DIFFERS,       // "size differs"
    REASON_CONTENT_DIFFERS,    // "content differs"
    REASON_MISSING,            // "missing": nothing of that name at the destination
    REASON_COPIED,             // "copied": copied over the destination under -u
    REASON_COPY_FAILED,        // "copy failed": the update copy failed
    REASON_SET_ASIDE,          // "source set aside": copied, but the source could not be put back
    REASON_UNREADABLE,         // "unreadable": a file could not be opened or read
    REASON_BUSY,               // "busy": a file is open for writing elsewhere, or changed as read
    REASON_NOT_A_FILE,         // "destination is a directory"
    REASON_NO_MEMORY,          // "no memory": no buffer for the comparison, or no claim record
    REASON_CASE_CLASH,         // "case clash": another spelling of the destination was handled
    REASON_PATH_TOO_LONG,      // "path too long": a path does not fit a path buffer
    REASON_UNREACHABLE_NAME,   // "unreachable name": the platform cannot reach the name as itself
    REASON_SKIPPED_BY_LIMIT,   // "skipped by -l": equal sizes above the limit, not read
    REASON_SKIPPED_BY_QUICK,   // "skipped by -q"
    REASON_EXTRA,              // "extra in the destination"
    REASON_PRUNED,             // "pruned"
    REASON_PRUNE_FAILED,       // "prune failed"
    REASON_REAPPLIED,          // "attributes re-applied": equal bytes, attributes given again (-a)
    REASON_SPECIAL_FILE,       // "special file": a FIFO, socket or device, never opened
    REASON_COUNT
};

// The text of a reason in the JSON report; "" for REASON_NONE and anything out of range.
const char *ReasonText(FileReason reason);

// What the JSON report says of a file beside its sign and path. The deletion under -e:
// DELETION_NONE when none was tried (no -e, or a file that is never deleted).
#define DELETION_NONE 0
#define DELETION_DONE 1   // the source was deleted
#define DELETION_KEPT 2   // the source was kept on purpose (it is the destination itself)
#define DELETION_FAILED 3 // the deletion was refused or failed; error says why

struct FileReport {
    FileReason reason;
    FileReason change;  // what the comparison found, for a file copied or whose copy failed
    DWORD error;        // the Win32 error behind the outcome, ERROR_SUCCESS when none
    BOOL sourceSizeKnown;
    BOOL destinationSizeKnown;
    ULONGLONG sourceSize;
    ULONGLONG destinationSize;
    int deletion;       // DELETION_NONE ... DELETION_FAILED
    int copyTree;       // under -c: 1 copied into the copy tree, -1 that copy failed, 0 not tried
};

// A report with nothing decided yet: REASON_NONE, no error, no sizes, nothing tried.
void ClearFileReport(FileReport *report);

// Whether a reason says that the file could not be compared or copied (what bit 4 of the -f
// status counts). Never fails.
BOOL ReasonIsFailure(FileReason reason);

// Reports one file: counts it (DifferedCount for a "+" line or a file found different,
// FailedCount for a failure of its comparison, copy or deletion), then,
// unless -n was given, prints under PrintLock without -j the line of PrintReportLine, under -j
// one JSON object on one line (path, outcome, reason, sizes, error, deletion). Either leaves in
// one write (WriteOutputLine). Call it without PrintLock held. Never fails.
void PrintFileReport(char sign, const char *path, const FileReport *report);
// PrintFileReport for a file of a dry run (-w): with wouldDelete, the run would delete its source
// (-e), which without -j a second line tells, DRY_RUN_DELETE_SIGN and the path, right after the
// file's own in the same hold of PrintLock; under -j the object's "deletion" says it. Call it
// without PrintLock held. Never fails.
void PrintDryRunReport(char sign, const char *path, const FileReport *report, BOOL wouldDelete);

// Under -j, the last line of the report: one object with the run's counts and, with seconds
// given (non-negative), the time taken. Call it with PrintLock held.
void PrintJsonStatistics(double seconds);

// Prints one report line: the sign, the path and a newline, in one write (WriteOutputLine). Bytes below
// 0x20 and 0x7F, and the backslash where it is not the path separator, are written as a
// backslash and three octal digits, so that no name can forge or break a report line and no two
// names give the same line; every other byte is printed as it is. Call it with PrintLock held.
void PrintReportLine(char sign, const char *path);
// Under -a, tells on standard error that the file or directory at path (relative to the source
// root, escaped as in a report line) was copied or created but that some of its attributes
// could not be given to it: "Attributes not kept: " and the path. Its report line is printed as
// it would be without the loss. Call it with PrintLock held.
void PrintAttributesNotKept(const char *path);
// Prints one message line: before, the path escaped as PrintReportLine escapes it, after and a
// newline, in one write. Call it with PrintLock held.
void PrintPathMessage(const char *before, const char *path, const char *after);

// Exclusions (common/exclude.cpp).
//
// Whether text, a -x argument, is a pattern that the matcher accepts: not empty, not made of
// separators alone, every '[' closed by a ']'. Never fails.
BOOL ExcludePatternValid(const char *text);
// Whether an entry is excluded by one of the -x patterns: relative is its path relative to its
// root (the source or destination root), directory tells a directory from every other entry
// (a link is never a directory). Never fails.
BOOL IsExcluded(const char *relative, BOOL directory);
// Whether pattern, of the -x syntax without a trailing separator, matches text; with wholePath
// '*' and '?' stop at separators while "**" crosses them ("**/" also matching no directory at
// all). Never fails.
BOOL PatternMatches(const char *pattern, const char *text);
