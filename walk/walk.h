// walk.h: the depth-first walk of the source tree and the pool of worker slots.
#pragma once

#include "common/uptree.h"

enum EntryKind {
    ENTRY_NONE = 0,      // no entry: the enumeration ended or could not start
    ENTRY_DOT = 1,       // "." or ".."
    ENTRY_DIRECTORY = 2, // any other entry with the directory attribute
    ENTRY_FILE = 4,      // an entry without the directory attribute
    ENTRY_CUT = 8        // added to the kind when the name did not fit and was cut short
};

// Results of WalkDirectory; non-zero means the directory could be enumerated.
#define WALK_FAILED 0     // the directory could not be enumerated
#define WALK_COMPLETE 1   // every entry was handed out
#define WALK_INCOMPLETE 2 // the listing broke off before its end, or an interrupt stopped the walk

// Writes dir, a separator unless dir already ends in one, and name into out, a path buffer.
// False, with out empty, when the result does not fit PATH_BUFFER_SIZE.
BOOL JoinPath(const char *dir, const char *name, char *out);

// Starts an enumeration of dir; on failure sets kind to ENTRY_NONE and returns
// INVALID_HANDLE_VALUE. name is a buffer of MAX_PATH characters.
HANDLE FindFirstEntry(const char *dir, char *name, EntryKind *kind);
// The next entry; false with kind ENTRY_NONE when there is none, GetLastError telling
// ERROR_NO_MORE_FILES (the end) from a broken listing.
BOOL FindNextEntry(HANDLE find, char *name, EntryKind *kind);

// Where an entry stands for the destination claims under -u (jobs/claims.h): the key of its
// folded path below the source root; whether another entry of the run may fold to the same
// path (for a file: it needs a claim; for a directory: every file below it does); and the
// scope that those claims go to (NULL when none could be had: such files are refused).
struct ClaimPlace {
    ULONGLONG key;
    BOOL shared;
    struct ClaimScope *scope;
};

// Walks the directory source, whose place is given, handing out its files and walking its
// subdirectories as the flags say. Its listing is read whole before the first entry is handled,
// so that the names that fold together are known; where memory cannot hold it whole, it is
// handled in parts, every entry then counting as one that may fold with another. Returns
// WALK_FAILED, WALK_COMPLETE or WALK_INCOMPLETE.
int WalkDirectory(const char *source, const char *destination, const char *copy,
                  const ClaimPlace *place);
void ProcessEntry(const char *source, const char *destination, const char *copy,
                  const char *name, EntryKind kind, const ClaimPlace *place);

// Walks the source root on a thread whose stack holds the deepest tree whose paths fit (on
// this thread when none can be had); returns what WalkDirectory returned.
int WalkSourceTree(void);

// Under -e, removes the emptied source directories whose removal failed during the walk
// because their last files were still being handled; deepest first. Call after WaitForJobs.
void RetryDirectoryRemovals(void);

BOOL InitJobPool(void);
DWORD AcquireJobSlot(void);
// Hands a file to a worker, once a slot is free, with its claim on the destination (NULL when
// it needs none). FALSE when an interrupt came (see InterruptRequested) while it waited for the
// slot: the file is then not handed out, and its claim is finished as unwritten.
BOOL DispatchFile(const char *sourceFile, const char *destinationFile, const char *copyFile,
                  struct DestinationClaim *claim);
HANDLE StartThread(LPTHREAD_START_ROUTINE routine, LPVOID argument, BOOL startSuspended,
                   LPDWORD threadId, int priorityLevel);
void WaitForJobs(void);
void ReleaseJobPool(void);
