// walk.cpp: the depth-first walk of the source tree, on the main thread.
//
// Each directory is listed in the order the file system gives. Under -u it is listed whole
// before its first entry is handled, and its names are folded (jobs/claims.h), so that the files
// which may share a destination file with another file of the run are known and get a claim, and
// only those; the listing is freed when the directory's walk is over, so memory grows with the
// largest directories on the way down, not with the tree. Without -u each entry is handled as it
// is listed. A subdirectory is counted, gets its
// destination and copy-tree directories as the flags say, and is walked completely before the
// entries after it; under -e it is removed once its walk is over, which works only if the
// workers have already deleted everything in it. Removals that fail then are retried after the
// last worker has ended. Under -a a directory that -m or -c creates gets its source's attributes
// after the last worker has ended too, for the copies into it would move its times. A file is
// counted and handed to a worker with its three paths. A
// subdirectory where the trees overlap, through a bind mount or a second mount that the root
// checks could not see, is counted and not walked (walk/overlap.cpp). So is one whose name the
// platform cannot reach as itself, or whose destination or copy-tree path reaches a directory of
// another name (a Windows short name); a file of such a name is counted and reported "-".
//
// Under -w (a dry run) the walk makes no directory and removes none, and leaves the files that
// an earlier run set aside alone; none of these has a line in any run.
//
// An interrupt (InterruptRequested: Ctrl+C, SIGINT, SIGTERM, SIGHUP) stops the walk between
// entries: no file is handed out and no directory is made after it, and a directory whose walk
// it cut short counts as incomplete, so -e never removes it.
//
// Paths are built in fixed buffers and never truncated: a file whose path does not fit is
// reported "-" and left alone, a subdirectory whose path does not fit is counted and not walked.
// So is a subdirectory deeper than the walk's stack can hold: the walk's own thread holds the
// deepest tree whose paths fit, the main thread (when that thread cannot be had) far less.
#include "walk/walk.h"

#include "jobs/claims.h"
#include "jobs/jobs.h"

BOOL JoinPath(const char *dir, const char *name, char *out)
{
    size_t dirLength = strlen(dir);
    size_t nameLength = strlen(name);
    BOOL separator = dirLength == 0 || dir[dirLength - 1] != PATH_SEPARATOR;
    if (dirLength + separator + nameLength >= PATH_BUFFER_SIZE) {
        out[0] = 0;
        return FALSE;
    }
    memmove(out, dir, dirLength);
    if (separator)
        out[dirLength++] = PATH_SEPARATOR;
    memcpy(out + dirLength, name, nameLength + 1);
    return TRUE;
}

static void ClassifyEntry(const WIN32_FIND_DATAA *data, char *name, EntryKind *kind,
                          BOOL *plainFile)
{
    // cFileName may arrive without a terminator when the name did not fit it.
    const char *end = (const char *)memchr(data->cFileName, 0, sizeof data->cFileName);
    size_t length = end ? (size_t)(end - data->cFileName) : sizeof data->cFileName - 1;
    memcpy(name, data->cFileName, length);
    name[length] = 0;

    if (data->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        *kind = _stricmp(name, "..") == 0 || _stricmp(name, ".") == 0 ? ENTRY_DOT : ENTRY_DIRECTORY;
    else
        *kind = ENTRY_FILE;
    if (!end)
        *kind = (EntryKind)(*kind | ENTRY_CUT);
    if (plainFile)
        *plainFile = !(data->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY |
                                                 FILE_ATTRIBUTE_REPARSE_POINT |
                                                 FILE_ATTRIBUTE_DEVICE));
}

HANDLE FindFirstEntry(const char *dir, char *name, EntryKind *kind, BOOL *plainFile)
{
    // A directory to which not even a one-character name can be joined holds nothing that could
    // be handled, and on Windows its listing pattern would not fit: it is not listed.
    char pattern[PATH_BUFFER_SIZE];
    WIN32_FIND_DATAA data;
    HANDLE find = INVALID_HANDLE_VALUE;
    if (JoinPath(dir, "*", pattern))
        find = ListFirst(dir, &data);
    if (find == INVALID_HANDLE_VALUE) {
        *kind = ENTRY_NONE;
        return INVALID_HANDLE_VALUE;
    }
    ClassifyEntry(&data, name, kind, plainFile);
    return find;
}

BOOL FindNextEntry(HANDLE find, char *name, EntryKind *kind, BOOL *plainFile)
{
    WIN32_FIND_DATAA data;
    if (!ListNext(find, &data)) {
        *kind = ENTRY_NONE;
        return FALSE;
    }
    ClassifyEntry(&data, name, kind, plainFile);
    return TRUE;
}

// Levels of the walk whose destination directory was reached through a link (under -r): the
// extras are looked for only inside the destination root itself, never where a link leads.
static DWORD LinkedDestinationDepth;

// A directory's listing, read before its entries are handled. Names are kept one after the
// other in one buffer; the entries point into it.
struct ListedEntry {
    ULONGLONG key; // the key of the entry's folded path (under -u)
    size_t nameOffset;
    EntryKind kind;
    BOOL plainFile; // the listing shows a plain file (FindFirstEntry)
    BOOL folds;     // another entry of the same kind may fold like this one
};

struct Listing {
    ListedEntry *entries;
    DWORD count;
    DWORD capacity;
    char *names;
    size_t namesUsed;
    size_t namesCapacity;
};

// Adds an entry to the listing; FALSE when no memory could be had for it.
static BOOL AppendEntry(Listing *listing, const char *name, EntryKind kind, BOOL plainFile)
{
    if (listing->count == listing->capacity) {
        DWORD capacity = listing->capacity ? 2 * listing->capacity : 64;
        ListedEntry *grown = (ListedEntry *)realloc(listing->entries, capacity * sizeof *grown);
        if (!grown)
            return FALSE;
        listing->entries = grown;
        listing->capacity = capacity;
    }
    size_t length = strlen(name) + 1;
    if (listing->namesUsed + length > listing->namesCapacity) {
        size_t capacity = listing->namesCapacity ? 2 * listing->namesCapacity : 4096;
        while (capacity < listing->namesUsed + length)
            capacity *= 2;
        char *grown = (char *)realloc(listing->names, capacity);
        if (!grown)
            return FALSE;
        listing->names = grown;
        listing->namesCapacity = capacity;
    }
    ListedEntry *entry = &listing->entries[listing->count++];
    entry->key = 0;
    entry->nameOffset = listing->namesUsed;
    entry->kind = kind;
    entry->plainFile = plainFile;
    entry->folds = FALSE;
    memcpy(listing->names + listing->namesUsed, name, length);
    listing->namesUsed += length;
    return TRUE;
}

struct FoldOrder {
    ULONGLONG key;
    DWORD index;
    int kind;
};

static int CompareFoldOrder(const void *first, const void *second)
{
    const FoldOrder *a = (const FoldOrder *)first;
    const FoldOrder *b = (const FoldOrder *)second;
    if (a->kind != b->kind)
        return a->kind < b->kind ? -1 : 1;
    if (a->key != b->key)
        return a->key < b->key ? -1 : 1;
    return 0;
}

// Under -u: gives each file and directory of the listing the key of its folded path, and marks
// those whose folded name another entry of the same kind shares. With everything (a listing
// handled in parts, or no memory to sort it), every entry is marked.
static void MarkFoldingEntries(Listing *listing, ULONGLONG directoryKey, BOOL everything)
{
    FoldOrder *order = everything ? NULL : (FoldOrder *)malloc(listing->count * sizeof *order + 1);
    // Without memory to sort the names, every entry counts as one that folds with another.
    DWORD ordered = 0;
    for (DWORD i = 0; i < listing->count; ++i) {
        ListedEntry *entry = &listing->entries[i];
        if (entry->kind != ENTRY_FILE && entry->kind != ENTRY_DIRECTORY)
            continue;
        entry->key = FoldedPathKey(directoryKey, listing->names + entry->nameOffset);
        entry->folds = order == NULL;
        if (order) {
            order[ordered].key = entry->key;
            order[ordered].index = i;
            order[ordered].kind = entry->kind;
            ++ordered;
        }
    }
    if (!order)
        return;
    qsort(order, ordered, sizeof *order, CompareFoldOrder);
    for (DWORD i = 1; i < ordered; ++i) {
        if (CompareFoldOrder(&order[i - 1], &order[i]) == 0) {
            listing->entries[order[i - 1].index].folds = TRUE;
            listing->entries[order[i].index].folds = TRUE;
        }
    }
    free(order);
}

// Hands out the entries of a listing in order, each with its place for the claims; a scope for
// the entries that fold together is opened in *scope when the first one needs it. FALSE when an
// interrupt stopped it.
static BOOL ProcessListing(const char *source, const char *destination, const char *copy,
                           const ClaimPlace *place, const Listing *listing, ClaimScope **scope,
                           SourceNames *names)
{
    BOOL update = (Settings.flags & FLAG_UPDATE) != 0;
    for (DWORD i = 0; i < listing->count; ++i) {
        if (InterruptRequested())
            return FALSE;
        const ListedEntry *entry = &listing->entries[i];
        if (names)
            NoteSourceName(names, listing->names + entry->nameOffset, entry->kind);
        ClaimPlace entryPlace = {entry->key, FALSE, NULL};
        if (update && place->shared) {
            entryPlace.shared = TRUE;
            entryPlace.scope = place->scope;
        } else if (update && entry->folds) {
            if (!*scope)
                *scope = OpenClaimScope();
            entryPlace.shared = TRUE;
            entryPlace.scope = *scope;
        }
        ProcessEntry(source, destination, copy, listing->names + entry->nameOffset, entry->kind,
                     entry->plainFile, &entryPlace);
    }
    return TRUE;
}

int WalkDirectory(const char *source, const char *destination, const char *copy,
                  const ClaimPlace *place)
{
    char name[MAX_PATH];
    EntryKind kind;
    BOOL plainFile;
    memset(name, 0, sizeof name);
    HANDLE find = FindFirstEntry(source, name, &kind, &plainFile);
    if (kind == ENTRY_NONE)
        return WALK_FAILED;
    // Within a shared place every entry already shares its path; otherwise the entries that
    // fold together are found here, and their claims go to a scope of this directory's own.
    BOOL update = (Settings.flags & FLAG_UPDATE) != 0;
    Listing listing;
    memset(&listing, 0, sizeof listing);
    ClaimScope *scope = NULL;
    // Under -r the names of the listing are kept (as keys) to tell the destination's extras.
    // The record is on the heap, so that the walk's frames, one per level, do not grow.
    // Without memory for it no extras are looked for here, and nothing else changes.
    SourceNames *names = NULL;
    if ((Settings.flags & FLAG_REPORT_EXTRAS) && LinkedDestinationDepth == 0)
        names = (SourceNames *)calloc(1, sizeof *names);
    BOOL inParts = FALSE;
    BOOL more = TRUE;
    BOOL listedToEnd = FALSE;
    BOOL interrupted = FALSE;
    while (more && !interrupted) {
        listing.count = 0;
        listing.namesUsed = 0;
        // Only under -u are names folded, which needs the whole listing; otherwise each entry
        // is handled as it comes, and nothing grows with the size of the directory.
        while (more && AppendEntry(&listing, name, kind, plainFile)) {
            memset(name, 0, sizeof name);
            more = FindNextEntry(find, name, &kind, &plainFile);
            if (!update)
                break;
        }
        // Only the end of the listing means that every entry was seen.
        if (!more)
            listedToEnd = GetLastError() == ERROR_NO_MORE_FILES;
        else if (update)
            inParts = TRUE; // memory ran short: names in different parts cannot be compared
        if (listing.count == 0) {
            // Not even this one entry could be held: it is handled as it comes.
            ListedEntry single = {0, 0, kind, plainFile, TRUE};
            Listing alone = {&single, 1, 1, name, 0, 0};
            if (update)
                MarkFoldingEntries(&alone, place->key, TRUE);
            interrupted =
                !ProcessListing(source, destination, copy, place, &alone, &scope, names);
            memset(name, 0, sizeof name);
            more = FindNextEntry(find, name, &kind, &plainFile);
            if (!more)
                listedToEnd = GetLastError() == ERROR_NO_MORE_FILES;
            continue;
        }
        if (update)
            MarkFoldingEntries(&listing, place->key, inParts || place->shared);
        interrupted =
            !ProcessListing(source, destination, copy, place, &listing, &scope, names);
    }
    FindClose(find);
    free(listing.entries);
    free(listing.names);
    CloseClaimScope(scope);
    if (names && !interrupted && listedToEnd)
        ReportExtras(source, destination, names);
    if (names) {
        FreeSourceNames(names);
        free(names);
    }
    return !interrupted && listedToEnd ? WALK_COMPLETE : WALK_INCOMPLETE;
}

// Reports a file that cannot be handled, for the reason given: its path relative to the source
// root is the relative part of its directory and its name.
static void ReportUnfitFile(const char *source, const char *name, FileReason reason)
{
    FileReport report;
    ClearFileReport(&report);
    report.reason = reason;
    if (reason == REASON_PATH_TOO_LONG)
        report.error = ERROR_FILENAME_EXCED_RANGE;
    else if (reason == REASON_NO_MEMORY)
        report.error = ERROR_NOT_ENOUGH_MEMORY;
    size_t sourceLength = strlen(source);
    const char *relativeDir = sourceLength > RootPrefixLength ? source + RootPrefixLength : "";
    char separator[2] = {PATH_SEPARATOR, 0};
    char relative[PATH_BUFFER_SIZE + MAX_PATH + 1];
    snprintf(relative, sizeof relative, "%s%s%s", relativeDir, *relativeDir ? separator : "", name);
    PrintFileReport('-', relative, &report);
}

// Under -a, the directories that the run created, each with its source's attributes and its
// path relative to the source root (for the line that tells of attributes not kept), in the
// order they were made: a parent always comes before the directories made inside it.
struct CreatedDirectory {
    PKEPT_DIRECTORY kept;
    char *relativePath;
};
static CreatedDirectory *CreatedDirectories;
static DWORD CreatedDirectoryCount;
static DWORD CreatedDirectoryCapacity;

// Records the attributes of sourceDir for the directory just created at path. Without memory
// for the record the directory keeps what it was made with.
static void RememberCreatedDirectory(const char *path, const char *sourceDir)
{
    if (CreatedDirectoryCount == CreatedDirectoryCapacity) {
        DWORD capacity = CreatedDirectoryCapacity ? 2 * CreatedDirectoryCapacity : 64;
        CreatedDirectory *grown =
            (CreatedDirectory *)realloc(CreatedDirectories, capacity * sizeof *grown);
        if (!grown)
            return;
        CreatedDirectories = grown;
        CreatedDirectoryCapacity = capacity;
    }
    size_t sourceLength = strlen(sourceDir);
    const char *relative = sourceLength > RootPrefixLength ? sourceDir + RootPrefixLength : "";
    size_t length = strlen(relative) + 1;
    char *relativePath = (char *)malloc(length);
    if (!relativePath)
        return;
    memcpy(relativePath, relative, length);
    PKEPT_DIRECTORY kept = CaptureDirectoryAttributes(sourceDir, path);
    if (!kept) {
        free(relativePath);
        return;
    }
    CreatedDirectories[CreatedDirectoryCount].kept = kept;
    CreatedDirectories[CreatedDirectoryCount].relativePath = relativePath;
    ++CreatedDirectoryCount;
}

void FinishCreatedDirectories(void)
{
    // Latest first: every directory made inside another was made after it, so each gets its
    // times after the directories inside it, whose changes would otherwise move them.
    for (DWORD i = CreatedDirectoryCount; i-- > 0;) {
        CreatedDirectory *created = &CreatedDirectories[i];
        BOOL applied = ApplyDirectoryAttributes(created->kept);
        if (applied && GetLastError() == ERROR_ATTRIBUTES_NOT_KEPT) {
            EnterCriticalSection(&PrintLock);
            PrintAttributesNotKept(created->relativePath);
            LeaveCriticalSection(&PrintLock);
        }
        free(created->relativePath);
    }
    free(CreatedDirectories);
    CreatedDirectories = NULL;
    CreatedDirectoryCount = CreatedDirectoryCapacity = 0;
}

// Creates the directory at path, the mirror of the source directory sourceDir, unless something
// of that name exists. It is made no more open than the source directory (see
// CreateMirrorDirectory), so that a private source directory does not become readable by
// everyone in the destination or the copy tree. Under -a it gets its source's attributes once
// the run is done with its contents (FinishCreatedDirectories).
static void MakeDirectoryIfMissing(const char *path, const char *sourceDir)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path, &found);
    if (search != INVALID_HANDLE_VALUE)
        FindClose(search);
    else if (CreateMirrorDirectory(sourceDir, path) && (Settings.flags & FLAG_KEEP_ATTRIBUTES))
        RememberCreatedDirectory(path, sourceDir);
}


// True when path, a destination or copy-tree subdirectory, is a link that leads into the source
// tree: copies through it would overwrite source files, some not yet handled, so the walk does
// not descend there. Other links are followed, as the user made them.
static BOOL LeadsIntoSource(const char *path)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE)
        return FALSE;
    FindClose(search);
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !SourceRootIdentityKnown)
        return FALSE;
    FileIdentity target;
    if (!GetPathIdentity(path, &target))
        return FALSE;
    return SameIdentity(&target, &SourceRootIdentity) || LiesInside(path, &SourceRootIdentity);
}

// Removals that failed while files in the directory were still being handled, in the order of
// the walk: post-order, so children come before their parents.
static char **PendingRemovals;
static DWORD PendingRemovalCount;
static DWORD PendingRemovalCapacity;

static void RemoveOrRemember(const char *path)
{
    if (RemoveEmptyDirectory(path))
        return;
    if (PendingRemovalCount == PendingRemovalCapacity) {
        DWORD capacity = PendingRemovalCapacity ? 2 * PendingRemovalCapacity : 64;
        char **grown = (char **)realloc(PendingRemovals, capacity * sizeof *grown);
        if (!grown)
            return; // the directory stays; nothing is lost
        PendingRemovals = grown;
        PendingRemovalCapacity = capacity;
    }
    size_t length = strlen(path) + 1;
    char *copy = (char *)malloc(length);
    if (!copy)
        return;
    memcpy(copy, path, length);
    PendingRemovals[PendingRemovalCount++] = copy;
}

void RetryDirectoryRemovals(void)
{
    for (DWORD i = 0; i < PendingRemovalCount; ++i) {
        RemoveEmptyDirectory(PendingRemovals[i]);
        free(PendingRemovals[i]);
    }
    free(PendingRemovals);
    PendingRemovals = NULL;
    PendingRemovalCount = PendingRemovalCapacity = 0;
}

// A file that an earlier run set aside in the source directory to delete it, and then could not
// (it was killed first, or another file had taken the name): it is deleted where the destination
// directory holds its content under a name that fits it, and kept otherwise. Such files are
// rare, so the destination directory is listed for each.
static void RemoveEarlierSetAside(const char *source, const char *destination, const char *name)
{
    char setAsidePath[PATH_BUFFER_SIZE];
    char destinationPath[PATH_BUFFER_SIZE];
    char entry[MAX_PATH];
    EntryKind kind;
    if (!JoinPath(source, name, setAsidePath))
        return;
    memset(entry, 0, sizeof entry);
    HANDLE find = FindFirstEntry(destination, entry, &kind, NULL);
    if (kind == ENTRY_NONE)
        return;
    BOOL removed = FALSE;
    do {
        if (kind == ENTRY_FILE && SetAsideNameFits(name, entry) &&
            JoinPath(destination, entry, destinationPath))
            removed = RemoveSetAsideFile(setAsidePath, destinationPath);
        memset(entry, 0, sizeof entry);
    } while (!removed && FindNextEntry(find, entry, &kind, NULL));
    FindClose(find);
}

// Levels of subdirectories below the source root that the walk descends into, at most.
static DWORD WalkDepth;
static DWORD WalkDepthLimit = 0xFFFFFFFFu;

void ProcessEntry(const char *source, const char *destination, const char *copy,
                  const char *name, EntryKind kind, BOOL plainFile, const ClaimPlace *place)
{
    DWORD flags = Settings.flags;
    BOOL copyTree = (flags & FLAG_COPY_TREE) != 0;
    char sourcePath[PATH_BUFFER_SIZE];
    char destinationPath[PATH_BUFFER_SIZE];
    char copyPath[PATH_BUFFER_SIZE];
    copyPath[0] = 0;

    // An entry that a -x pattern excludes is neither counted nor handled in any way.
    if (Settings.excludeCount > 0 && kind != ENTRY_DOT &&
        IsExcludedEntry(source, name, (kind & ENTRY_DIRECTORY) != 0))
        return;

    if ((kind & ENTRY_CUT) || (kind != ENTRY_DOT && !NameReachesItself(name))) {
        // A name cut short would name another file, or none, and so would one that the platform
        // cannot reach as itself (on Windows a name with a trailing dot or space, or a reserved
        // device name such as "nul"): count it and leave it alone.
        if (kind & ENTRY_DIRECTORY) {
            ++DirectoryCount;
        } else if (kind & ENTRY_FILE) {
            ++FileCount;
            ReportUnfitFile(source, name,
                            (kind & ENTRY_CUT) ? REASON_PATH_TOO_LONG : REASON_UNREACHABLE_NAME);
        }
        return;
    }

    switch (kind) {
    case ENTRY_DIRECTORY: {
        ++DirectoryCount;
        if (flags & FLAG_NO_RECURSE)
            return;
        if (!JoinPath(source, name, sourcePath) || !JoinPath(destination, name, destinationPath) ||
            (copyTree && !JoinPath(copy, name, copyPath)))
            return;
        // A source directory that is a directory of the other trees, reached through a bind
        // mount or a second mount, is not walked (walk/overlap.cpp).
        WalkLevel level;
        if (WalkDepth >= WalkDepthLimit || !EnterSourceDirectory(&level, sourcePath) ||
            LeadsIntoSource(destinationPath) || (copyTree && LeadsIntoSource(copyPath)) ||
            !PathNamesItself(destinationPath) || (copyTree && !PathNamesItself(copyPath)))
            return;
        // Under -w no directory is made (and none is reported): the files below one that -m
        // would make are found missing and reported as such.
        if ((flags & FLAG_MAKE_DIRS) && !(flags & FLAG_DRY_RUN))
            MakeDirectoryIfMissing(destinationPath, sourcePath);
        if (copyTree && !(flags & FLAG_DRY_RUN))
            MakeDirectoryIfMissing(copyPath, sourcePath);
        if (!EnterMirrorDirectories(&level, destinationPath, copyTree ? copyPath : NULL))
            return;
        BOOL linked = (flags & FLAG_REPORT_EXTRAS) && DestinationIsLink(destinationPath);
        LinkedDestinationDepth += linked;
        ++WalkDepth;
        PushWalkLevel(&level);
        int walked = WalkDirectory(sourcePath, destinationPath, copyPath, place);
        PopWalkLevel();
        --WalkDepth;
        LinkedDestinationDepth -= linked;
        // A subdirectory that could not be listed, or whose listing broke off, holds files that
        // were never compared: that is a failure for the exit status of -f.
        if (walked == WALK_FAILED || (walked == WALK_INCOMPLETE && !InterruptRequested()))
            InterlockedIncrement(&FailedCount);
        if (walked == WALK_COMPLETE && (flags & FLAG_ERASE_SOURCE) && !(flags & FLAG_DRY_RUN))
            RemoveOrRemember(sourcePath);
        break;
    }

    case ENTRY_FILE: {
        BOOL earlier;
        if (IsSetAsideName(name, &earlier)) {
            // A file that a deletion set aside is the tool's, not the user's: it is not counted,
            // compared, copied or reported. One that an earlier run left behind is removed under
            // -e where the destination holds it; one of this run is still being worked on.
            // Under -w it is left alone, unreported, as every run leaves it unreported.
            if (earlier && (flags & FLAG_ERASE_SOURCE) && !(flags & FLAG_DRY_RUN))
                RemoveEarlierSetAside(source, destination, name);
            return;
        }
        if (!JoinPath(source, name, sourcePath) || !JoinPath(destination, name, destinationPath) ||
            (copyTree && !JoinPath(copy, name, copyPath))) {
            ++FileCount;
            ReportUnfitFile(source, name, REASON_PATH_TOO_LONG);
            return;
        }
        // A file that may share its destination with another file of the run is handed out
        // with a claim on it; without one (no memory for it) it is refused, as unguarded.
        DestinationClaim *claim = NULL;
        if ((flags & FLAG_UPDATE) && place->shared) {
            claim = ReserveClaim(place->scope, place->key, destinationPath);
            if (!claim) {
                ++FileCount;
                ReportUnfitFile(source, name, REASON_NO_MEMORY);
                return;
            }
        }
        // A file that an interrupt kept from being handed out is not counted either, so that
        // the statistics of an interrupted run count the files it reported.
        if (DispatchFile(sourcePath, destinationPath, copyPath, claim, plainFile))
            ++FileCount;
        break;
    }

    default: // ENTRY_DOT
        break;
    }
}

// Stack for the walk: each level holds a name and three path buffers, and a tree can be about
// half a path buffer deep when every name is one character long.
#define WALK_LEVELS (PATH_BUFFER_SIZE / 2)
#define WALK_STACK_SIZE ((SIZE_T)WALK_LEVELS * 5 * PATH_BUFFER_SIZE + 1024 * 1024)
// Levels that the main thread's stack holds with room to spare when the walk must run there:
// 4 MiB of Linux's usual 8 MiB; on Windows the deepest tree whose paths fit needs far less.
#define MAIN_THREAD_WALK_LEVELS (4 * 1024 * 1024 / (5 * PATH_BUFFER_SIZE))

// The source root's place: nothing else of the run folds to its path.
static const ClaimPlace RootPlace = {CLAIM_ROOT_KEY, FALSE, NULL};

static DWORD WINAPI WalkThreadProc(LPVOID result)
{
    *(int *)result =
        WalkDirectory(Settings.sourceRoot, Settings.destinationRoot, Settings.copyRoot, &RootPlace);
    return 0;
}

int WalkSourceTree(void)
{
    // From here on nothing beneath the source root is reached through a directory that became a
    // link after the walk listed it. A root that cannot be opened cannot be listed either.
    if (!GuardSourceRoot(Settings.sourceRoot, Settings.destinationRoot,
                         (Settings.flags & FLAG_COPY_TREE) ? Settings.copyRoot : NULL))
        return WALK_FAILED;
    SourceRootIdentityKnown = GetPathIdentity(Settings.sourceRoot, &SourceRootIdentity);
    BeginWalkLevels();
    if (Settings.flags & FLAG_REPORT_EXTRAS)
        BeginExtras();
    int result = WALK_FAILED;
    DWORD threadId;
    HANDLE thread = CreateThread(NULL, WALK_STACK_SIZE, WalkThreadProc, &result,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, &threadId);
    if (!thread) {
        WalkDepthLimit = MAIN_THREAD_WALK_LEVELS;
        result = WalkDirectory(Settings.sourceRoot, Settings.destinationRoot, Settings.copyRoot,
                               &RootPlace);
    } else {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    EndWalkLevels();
    return result;
}
