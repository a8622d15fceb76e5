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
// INVALID_HANDLE_VALUE. name is a buffer of MAX_PATH characters. *plainFile (where plainFile is
// not NULL) says whether the listing shows the entry as a plain file: no directory, link or
// device.
HANDLE FindFirstEntry(const char *dir, char *name, EntryKind *kind, BOOL *plainFile);
// The next entry; false with kind ENTRY_NONE when there is none, GetLastError telling
// ERROR_NO_MORE_FILES (the end) from a broken listing. *plainFile as for FindFirstEntry.
BOOL FindNextEntry(HANDLE find, char *name, EntryKind *kind, BOOL *plainFile);

// Where an entry stands for the destination claims under -u (jobs/claims.h): the key of its
// folded path below the source root; whether another entry of the run may fold to the same
// path (for a file: it needs a claim; for a directory: every file below it does); and the
// scope that those claims go to (NULL when none could be had: such files are refused).
struct ClaimPlace {
    ULONGLONG key;
    BOOL shared;
    struct ClaimScope *scope;
};

// The path of the entry name in the source directory source relative to the source root, into
// relative (size bytes; a path that does not fit is cut short there) (extras.cpp). Never fails.
void RelativePathOf(const char *source, const char *name, char *relative, size_t size);
// Whether the entry name of the source directory source (or of its destination directory,
// whose relative path is the same) is excluded by a -x pattern (extras.cpp). Never fails.
BOOL IsExcludedEntry(const char *source, const char *name, BOOL directory);
// Whether the destination directory at path is a link (a symbolic link or a junction), which
// the extras walk does not look beyond (extras.cpp). FALSE also when nothing is there.
BOOL DestinationIsLink(const char *path);

// Walks the source directory source, whose destination and copy-tree directories are
// destination and copy (copy unused without -c) and whose place is given: every entry of its
// listing goes through ProcessEntry, in the order the listing gives. Under -u the listing is read
// whole before the first entry is handled, so that the names that fold together are known; where
// memory cannot hold it whole, it is handled in parts, every entry then counting as one that may
// fold with another. Returns WALK_FAILED when source cannot be listed (nothing in it is
// handled), WALK_COMPLETE when every entry was seen, WALK_INCOMPLETE when the listing broke off
// or an interrupt stopped the walk (then -e must not remove source).
int WalkDirectory(const char *source, const char *destination, const char *copy,
                  const ClaimPlace *place);
// Handles one entry of the listing of source: a file is counted and dispatched with its three
// paths (or reported "-" when a path does not fit), plainFile saying whether the listing showed
// it as a plain file (FindFirstEntry); a subdirectory is counted, given its
// destination and copy-tree directories as the flags say and walked, and under -e removed once
// its walk is complete; "." and ".." are passed over. Never fails: what cannot be done for an
// entry is reported or left alone, as the rules at the top of walk.cpp say.
void ProcessEntry(const char *source, const char *destination, const char *copy,
                  const char *name, EntryKind kind, BOOL plainFile, const ClaimPlace *place);

// The directories that one level of the walk is in: a source directory and, where they exist,
// its destination and copy-tree mirrors, each with its stamp (have... is false when the
// directory could not be looked up). The walk keeps one on its stack per level it is in, each
// linked to the level above, so that the identities of every directory it is in are at hand
// without a lookup (walk/overlap.cpp).
struct WalkLevel {
    WalkLevel *parent;
    const char *sourcePath;
    const char *destinationPath;
    const char *copyPath; // NULL without -c
    BOOL haveSource;
    BOOL haveDestination;
    BOOL haveCopy;
    DIRECTORY_STAMP source;
    DIRECTORY_STAMP destination;
    DIRECTORY_STAMP copy;
};

// Looks up the three roots, remembers the destination and copy roots as directories of those
// trees, and makes the roots the walk's first level. Call once before the walk; never fails (a
// root that cannot be looked up is left out of the comparisons).
void BeginWalkLevels(void);
// Forgets every directory remembered and frees the memory. Call once after the walk.
void EndWalkLevels(void);
// Starts level, below the walk's current level, at the source subdirectory sourcePath, with one
// lookup. FALSE when that directory is a destination or copy-tree directory that this run has
// entered or created, by identity, or reached through a second mount of the same storage (the
// same inode number and change time, on another device; for the directories on the walk's
// stack, both looked up anew): it must then be counted and not walked. TRUE when it may be
// walked, or could not be looked up.
BOOL EnterSourceDirectory(WalkLevel *level, const char *sourcePath);
// Completes level, started by EnterSourceDirectory, with its destination directory and its
// copy-tree directory (copyPath NULL without -c), after they have been made where the options
// say, with one lookup each. FALSE when either of them is one of the source directories on the
// walk's stack (the current level and those above it), by identity or through a second mount as
// above: the source directory must then be counted and not walked. Otherwise TRUE, and both are
// remembered as directories of their trees.
BOOL EnterMirrorDirectories(WalkLevel *level, const char *destinationPath, const char *copyPath);
// Makes level, completed by the two calls above, the walk's current level, until PopWalkLevel
// makes its parent current again. Level must stay in place while it is current.
void PushWalkLevel(WalkLevel *level);
void PopWalkLevel(void);

// Walks the source root on a thread whose stack holds the deepest tree whose paths fit (on
// this thread when none can be had); returns what WalkDirectory returned. It first guards the
// source tree for the rest of the run (GuardSourceRoot), and returns WALK_FAILED when the root
// cannot be opened, as when it cannot be listed.
int WalkSourceTree(void);

// Under -e, removes the emptied source directories whose removal failed during the walk
// because their last files were still being handled; deepest first. Call after WaitForJobs.
void RetryDirectoryRemovals(void);

// Under -a, gives every directory that -m or -c created its source directory's attributes,
// recorded when it was made (CaptureDirectoryAttributes), deepest first, so that the times and
// the mode are set after the contents are complete. A directory that could not be given all of
// them is told on standard error (PrintAttributesNotKept). Call after WaitForJobs.
void FinishCreatedDirectories(void);

// The pool of worker slots (pool.cpp), on the main thread only.
//
// Allocates one FileJob record and one thread handle per slot (Settings.workerCount of them),
// copies the root prefix length and the flags into every record, and creates PrintLock; under
// -g it also gives every slot its progress counters. FALSE, with "The memory is insufficient.
// It shut down this program." printed, when memory is short.
BOOL InitJobPool(void);
// Under -g, the sums of every slot's progress counters (SlotProgress), read as they stand while
// the workers run; all zero without -g. Never fails; may be called on any thread while the pool
// is set up.
void SumSlotProgress(LONG *handled, LONGLONG *comparedBytes, LONG *copied);
// A free slot: the next fresh one while any is left, else one whose file the walk handled
// itself, else the lowest-numbered slot whose worker has ended, after waiting for one to end.
// A wait that fails ends the process with its message and FailedWaitStatus.
DWORD AcquireJobSlot(void);
// The exit status after a failed wait: 0, or under -f RunOutcome with OUTCOME_FAILURES.
DWORD FailedWaitStatus(void);
// Hands a file to a worker, once a slot is free, with its claim on the destination (NULL when
// it needs none) and whether the listing showed the source as a plain file. FALSE when an interrupt came (see InterruptRequested) while it waited for the
// slot: the file is then not handed out, and its claim is finished as unwritten.
BOOL DispatchFile(const char *sourceFile, const char *destinationFile, const char *copyFile,
                  struct DestinationClaim *claim, BOOL sourcePlain);
// Starts a thread on routine with argument (suspended when asked), at the priority level given
// (-3 idle to 3 time-critical; anything else normal). The thread's handle, or NULL when no
// thread can be had.
HANDLE StartThread(LPTHREAD_START_ROUTINE routine, LPVOID argument, BOOL startSuspended,
                   LPDWORD threadId, int priorityLevel);
// Waits until every worker has ended and closes their handles. A wait that fails ends the
// process as in AcquireJobSlot.
void WaitForJobs(void);
// Frees the records and handles and deletes PrintLock; call after WaitForJobs.
void ReleaseJobPool(void);

// Extras: destination entries that the source lacks (extras.cpp), on the walk's thread.
//
// What the extras need of the names of one source directory, as the walk lists it, three keys a
// name: its folded key, a hash of its exact bytes, and a hash of it with only the letters A-Z
// lowered; unsure when they cannot all be known (a name cut short, memory short), and then its
// extras are not looked for.
struct SourceNames {
    ULONGLONG *keys;      // folded keys
    ULONGLONG *exact;     // hashes of the exact names
    ULONGLONG *asciiCase; // hashes of the names with A-Z lowered
    DWORD count;
    DWORD capacity;
    BOOL unsure;
};
// Looks up the roots that the extras walk must leave alone. Call once before the walk; never
// fails (a root that cannot be looked up is not compared).
void BeginExtras(void);
// Adds the name of one entry of a source listing. Never fails: without memory names is unsure.
void NoteSourceName(SourceNames *names, const char *name, EntryKind kind);
// Frees the keys and empties names.
void FreeSourceNames(SourceNames *names);
// Once the walk of the source directory source is complete: lists its destination directory
// destination, reports every extra entry there ("*" and its relative path, a directory once,
// with a separator after it) and counts it in ExtraCount, and under -p removes it (-b: moves it
// into the backup tree), saying so where a removal fails or the -k limit stops it. Frees the
// keys of names. Never fails: what cannot be listed or removed is left as it is.
void ReportExtras(const char *source, const char *destination, SourceNames *names);
