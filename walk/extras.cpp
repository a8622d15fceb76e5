// extras.cpp: destination entries that the source lacks (-r), and their removal (-p).
//
// While the walk lists a source directory it keeps three keys of every name in it (its folded
// key, FoldedPathKey, and two hashes), 24 bytes a name, freed when the directory's walk is over;
// so memory grows with the largest directory on the way down, never with the tree. Once the
// directory's walk is complete, its destination directory is listed, and every entry there
// whose folded name no source entry shares is an extra. The fold is generous (it folds more
// names together than any file system does), so that on a destination that takes "readme" for
// "README" no copy of a source file is ever taken for an extra. Where a source name differs from
// the destination's in the letter case of A-Z alone, a lookup of the other case tells whether the
// destination folds case there; if it does not, "readme" is an extra beside the source's
// "README". Names that fold together in other ways (other letters, composed and decomposed
// forms) are kept as copies. A directory whose source listing broke off, was cut short by an
// interrupt, held a name cut short or could not be kept whole in memory is not looked at: its
// extras cannot be told.
//
// Never looked at or reported: "." and "..", the tool's own temporaries (IsTemporaryName),
// names that the platform cannot reach as themselves, entries that a -x pattern excludes, and
// the copy root, the backup root and the source root where one of them shows up inside the
// destination (through a bind mount, say). Nor anything below a destination directory that is a
// link (the walk follows such a link for its copies, but the extras walk stays inside the
// destination root), and an extra that is a link is removed as the link.
//
// Under -p an extra file (or link, or other entry that is no directory) is removed by
// RemoveIfUnchanged, the same set-aside, check and unlink that deletes a source under -e, and
// kept when it changed since it was listed; an extra directory has its contents removed first,
// deepest first, and is then removed once empty. With -b every removed file goes to the backup
// tree instead. Under -k N the run stops removing after N removals and says so once. Each of
// these outcomes is decided in one function below (NoteExtraFound, NotePruned, NotePruneFailed,
// NotePruneLimitReached), so that a report can give its reason in one place.
//
// Under -w nothing is removed or moved: each removal that the run would make is counted (towards
// -k too) and reported as made, so the lines are those of the run. What only the removal itself
// can meet (an entry changed at that moment, one that cannot be deleted) is not foreseen.
#include "walk/walk.h"

#include "jobs/claims.h"
#include "jobs/jobs.h"

// The roots that must never be reported or removed, should they lie inside the destination.
static BOOL CopyRootKnown, BackupRootKnown, SourceRootKnown;
static FileIdentity CopyRootIdentity, BackupRootIdentity, ProtectedSourceIdentity;

// Removals made by -p so far, and whether the -k limit has stopped it (the walk's thread only).
static LONG PruneCount;
static BOOL PruneStopped;

// Levels of an extra directory tree that a prune descends, at most: each holds two path buffers
// on the walk's stack, on top of the walk's own levels. A directory deeper down is kept, and so
// are those above it.
#define PRUNE_DEPTH_LIMIT 128
static DWORD PruneDepth;

void BeginExtras(void)
{
    CopyRootKnown = (Settings.flags & FLAG_COPY_TREE) &&
                    GetPathIdentity(Settings.copyRoot, &CopyRootIdentity);
    BackupRootKnown = (Settings.flags & FLAG_BACKUP) &&
                      GetPathIdentity(Settings.backupRoot, &BackupRootIdentity);
    SourceRootKnown = GetPathIdentity(Settings.sourceRoot, &ProtectedSourceIdentity);
    PruneCount = 0;
    PruneStopped = FALSE;
}

// Whether the directory at path is one of the roots that the extras walk leaves alone.
static BOOL IsProtectedRoot(const char *path)
{
    FileIdentity identity;
    if (!GetPathIdentity(path, &identity))
        return FALSE;
    return (CopyRootKnown && SameIdentity(&identity, &CopyRootIdentity)) ||
           (BackupRootKnown && SameIdentity(&identity, &BackupRootIdentity)) ||
           (SourceRootKnown && SameIdentity(&identity, &ProtectedSourceIdentity));
}

void RelativePathOf(const char *source, const char *name, char *relative, size_t size)
{
    size_t sourceLength = strlen(source);
    const char *relativeDir = sourceLength > RootPrefixLength ? source + RootPrefixLength : "";
    char separator[2] = {PATH_SEPARATOR, 0};
    snprintf(relative, size, "%s%s%s", relativeDir, *relativeDir ? separator : "", name);
}

// The two helpers of ProcessEntry below live here, in another file, so that their buffers stay
// out of ProcessEntry's frame, of which the walk's stack holds one per level.
BOOL IsExcludedEntry(const char *source, const char *name, BOOL directory)
{
    char relative[PATH_BUFFER_SIZE + MAX_PATH + 1];
    RelativePathOf(source, name, relative, sizeof relative);
    return IsExcluded(relative, directory);
}

BOOL DestinationIsLink(const char *path)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE)
        return FALSE;
    FindClose(search);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A 64-bit FNV-1a hash of name, with the letters A-Z lowered when asciiCase is set.
static ULONGLONG NameHash(const char *name, BOOL asciiCase)
{
    ULONGLONG hash = 14695981039346656037ULL;
    for (const unsigned char *scan = (const unsigned char *)name; *scan; ++scan) {
        unsigned char byte = *scan;
        if (asciiCase && byte >= 'A' && byte <= 'Z')
            byte = (unsigned char)(byte - 'A' + 'a');
        hash = (hash ^ byte) * 1099511628211ULL;
    }
    return hash;
}

void NoteSourceName(SourceNames *names, const char *name, EntryKind kind)
{
    if (kind == ENTRY_DOT || names->unsure)
        return;
    if (kind & ENTRY_CUT) {
        names->unsure = TRUE; // the whole name is not known, so neither is its key
        return;
    }
    if (names->count == names->capacity) {
        DWORD capacity = names->capacity ? 2 * names->capacity : 64;
        ULONGLONG *arrays[3] = {names->keys, names->exact, names->asciiCase};
        for (int i = 0; i < 3; ++i) {
            ULONGLONG *grown = (ULONGLONG *)realloc(arrays[i], capacity * sizeof *grown);
            if (!grown) {
                names->unsure = TRUE;
                break;
            }
            arrays[i] = grown;
        }
        names->keys = arrays[0];
        names->exact = arrays[1];
        names->asciiCase = arrays[2];
        if (names->unsure)
            return;
        names->capacity = capacity;
    }
    names->keys[names->count] = FoldedPathKey(CLAIM_ROOT_KEY, name);
    names->exact[names->count] = NameHash(name, FALSE);
    names->asciiCase[names->count] = NameHash(name, TRUE);
    ++names->count;
}

void FreeSourceNames(SourceNames *names)
{
    free(names->keys);
    free(names->exact);
    free(names->asciiCase);
    memset(names, 0, sizeof *names);
}

static int CompareKeys(const void *first, const void *second)
{
    ULONGLONG a = *(const ULONGLONG *)first;
    ULONGLONG b = *(const ULONGLONG *)second;
    return a < b ? -1 : a > b;
}

// Whether key is among the count sorted keys.
static BOOL HasKey(const ULONGLONG *keys, DWORD count, ULONGLONG key)
{
    return count > 0 && bsearch(&key, keys, count, sizeof key, CompareKeys) != NULL;
}

// Whether the destination directory takes the name for another spelling of it in letter case:
// whether the name with every letter A-Z and a-z turned to the other case leads to the same
// entry as the name itself. TRUE also when that cannot be told (a name without such letters, a
// lookup that fails for another reason than absence), so that an entry is never taken for an
// extra on a guess.
static BOOL DestinationFoldsCase(const char *destination, const char *name)
{
    char variant[MAX_PATH];
    size_t length = strlen(name);
    BOOL letters = FALSE;
    if (length >= sizeof variant)
        return TRUE;
    for (size_t i = 0; i <= length; ++i) {
        char c = name[i];
        if (c >= 'a' && c <= 'z') {
            c = (char)(c - 'a' + 'A');
            letters = TRUE;
        } else if (c >= 'A' && c <= 'Z') {
            c = (char)(c - 'A' + 'a');
            letters = TRUE;
        }
        variant[i] = c;
    }
    char path[PATH_BUFFER_SIZE], variantPath[PATH_BUFFER_SIZE];
    ENTRY_STATE entry, other;
    if (!letters || !JoinPath(destination, name, path) ||
        !JoinPath(destination, variant, variantPath) || !LookUpEntryState(path, &entry))
        return TRUE;
    if (!LookUpEntryState(variantPath, &other))
        return GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND;
    return entry.volume == other.volume && entry.index == other.index;
}

// Whether the destination entry name (in the directory destination) has no counterpart among
// the source's names. A name that no source name folds together with is an extra, and one that
// a source name spells exactly is not. One that only folds together with a source name is the
// copy of that source file where the destination folds names, and is kept as such; but where the
// source name differs from it in the letter case of A-Z alone, a destination that tells those
// cases apart (DestinationFoldsCase) holds it as a file of its own, an extra.
static BOOL IsExtraName(const char *destination, const char *name, const SourceNames *names)
{
    if (!HasKey(names->keys, names->count, FoldedPathKey(CLAIM_ROOT_KEY, name)))
        return TRUE;
    if (HasKey(names->exact, names->count, NameHash(name, FALSE)))
        return FALSE;
    return HasKey(names->asciiCase, names->count, NameHash(name, TRUE)) &&
           !DestinationFoldsCase(destination, name);
}

// The relative path of name below the directory of relative path directory ("" for the root).
static void JoinRelative(const char *directory, const char *name, char *out, size_t size)
{
    char separator[2] = {PATH_SEPARATOR, 0};
    snprintf(out, size, "%s%s%s", directory, *directory ? separator : "", name);
}

// ---- The decisions, one place each ----

// Reports the extra entry of relative path relative with reason: "*" and its path, a
// directory's with a separator after it (under -j one object).
static void ReportExtraEntry(const char *relative, BOOL directory, FileReason reason)
{
    char separator[2] = {PATH_SEPARATOR, 0};
    char path[PATH_BUFFER_SIZE + MAX_PATH + 2];
    snprintf(path, sizeof path, "%s%s", relative, directory ? separator : "");
    FileReport report;
    ClearFileReport(&report);
    report.reason = reason;
    PrintFileReport('*', path, &report);
}

// An extra is found: counted, and reported (under -j as "extra in the destination").
static void NoteExtraFound(const char *relative, BOOL directory)
{
    InterlockedIncrement(&ExtraCount);
    ReportExtraEntry(relative, directory, REASON_EXTRA);
}

// An extra (or an entry inside an extra directory) is removed, or under -b moved into the
// backup tree; only under -j does a line (an object) say so.
static void NotePruned(const char *relative, BOOL directory, BOOL backedUp)
{
    ++PruneCount;
    if (backedUp)
        NoteBackedUp(relative);
    if (Settings.flags & FLAG_JSON)
        ReportExtraEntry(relative, directory, REASON_PRUNED);
}

// An entry could not be removed and stays where it is.
static void NotePruneFailed(const char *relative)
{
    if (Settings.flags & FLAG_JSON) {
        ReportExtraEntry(relative, FALSE, REASON_PRUNE_FAILED); // counted for -f there
        return;
    }
    InterlockedIncrement(&FailedCount);
    EnterCriticalSection(&PrintLock);
    PrintPathMessage("The extra entry ", relative, " could not be deleted.");
    LeaveCriticalSection(&PrintLock);
}

// Whether -p may make one more removal; the first time the -k limit says no, that is said once.
static BOOL NotePruneLimitReached(void)
{
    if (PruneStopped)
        return TRUE;
    if (!Settings.pruneLimited || PruneCount < Settings.pruneLimit)
        return FALSE;
    PruneStopped = TRUE;
    EnterCriticalSection(&PrintLock);
    if (Settings.flags & FLAG_JSON)
        printf("{\"prune_limit_reached\":%d}\n", (int)Settings.pruneLimit);
    else
        printf("The prune limit of %d deletions is reached; the other extras are kept.\n",
               (int)Settings.pruneLimit);
    LeaveCriticalSection(&PrintLock);
    return TRUE;
}

// ---- Removal ----

// Removes the entry at path (no directory), of relative path relative, as state described it
// when it was listed; under -b it goes to the backup tree. TRUE when it is gone.
static BOOL PruneFile(const char *path, const char *relative, const ENTRY_STATE *state)
{
    if (NotePruneLimitReached())
        return FALSE;
    if (Settings.flags & FLAG_DRY_RUN) {
        NotePruned(relative, FALSE, FALSE); // what the run would do, counted towards -k as well
        return TRUE;
    }
    BOOL backup = (Settings.flags & FLAG_BACKUP) != 0;
    char backupPath[PATH_BUFFER_SIZE];
    if ((backup && !BackupPathOf(relative, backupPath)) ||
        !RemoveIfUnchanged(path, state, backup ? backupPath : NULL)) {
        NotePruneFailed(relative);
        return FALSE;
    }
    NotePruned(relative, FALSE, backup);
    return TRUE;
}

static BOOL PruneDirectory(const char *path, const char *relative);

// Removes one entry of an extra directory tree, as state described it when it was listed; TRUE
// when it is gone.
static BOOL PruneEntry(const char *path, const char *relative, const ENTRY_STATE *state)
{
    if (state->attributes != FILE_ATTRIBUTE_DIRECTORY)
        return PruneFile(path, relative, state);
    if (IsProtectedRoot(path))
        return FALSE;
    if (PruneDepth >= PRUNE_DEPTH_LIMIT) {
        NotePruneFailed(relative);
        return FALSE;
    }
    ++PruneDepth;
    BOOL removed = PruneDirectory(path, relative);
    --PruneDepth;
    return removed;
}

// Looks up an entry that a listing gave as kind, as it is now: FALSE when it is gone or is no
// longer of that kind (a directory replaced by a link, say), and must be left alone.
static BOOL ListedState(const char *path, EntryKind kind, ENTRY_STATE *state)
{
    return LookUpEntryState(path, state) &&
           (state->attributes == FILE_ATTRIBUTE_DIRECTORY) == (kind == ENTRY_DIRECTORY);
}

// Removes what the extra directory at path holds, deepest first, and then the directory
// itself. Entries that must stay (excluded ones, the tool's temporaries, those that cannot be
// removed) keep it, and those above it, in place. TRUE when it is gone.
static BOOL PruneDirectory(const char *path, const char *relative)
{
    // The names are read first, so that renames made while removing cannot show up again.
    char name[MAX_PATH];
    EntryKind kind;
    memset(name, 0, sizeof name);
    HANDLE find = FindFirstEntry(path, name, &kind, NULL);
    if (kind == ENTRY_NONE) {
        NotePruneFailed(relative);
        return FALSE;
    }
    // Each record: the entry's state when it was listed, then its name and a terminator.
    char *records = NULL;
    size_t used = 0, capacity = 0;
    BOOL emptied = TRUE;
    do {
        if (kind == ENTRY_DOT)
            continue;
        char childPath[PATH_BUFFER_SIZE];
        ENTRY_STATE state;
        if ((kind & ENTRY_CUT) || !NameReachesItself(name) || IsTemporaryName(name) ||
            !JoinPath(path, name, childPath) || !ListedState(childPath, kind, &state)) {
            emptied = FALSE;
            continue;
        }
        size_t length = sizeof state + strlen(name) + 1;
        if (used + length > capacity) {
            size_t grown = capacity ? 2 * capacity : 4096;
            while (grown < used + length)
                grown *= 2;
            char *more = (char *)realloc(records, grown);
            if (!more) {
                emptied = FALSE;
                break;
            }
            records = more;
            capacity = grown;
        }
        memcpy(records + used, &state, sizeof state);
        memcpy(records + used + sizeof state, name, length - sizeof state);
        used += length;
        memset(name, 0, sizeof name);
    } while (FindNextEntry(find, name, &kind, NULL));
    if (GetLastError() != ERROR_NO_MORE_FILES)
        emptied = FALSE;
    FindClose(find);

    for (size_t at = 0; at < used;
         at += sizeof(ENTRY_STATE) + strlen(records + at + sizeof(ENTRY_STATE)) + 1) {
        if (InterruptRequested()) {
            emptied = FALSE;
            break;
        }
        ENTRY_STATE state;
        memcpy(&state, records + at, sizeof state);
        const char *childName = records + at + sizeof state;
        char childPath[PATH_BUFFER_SIZE];
        char childRelative[PATH_BUFFER_SIZE + MAX_PATH + 1];
        JoinRelative(relative, childName, childRelative, sizeof childRelative);
        if (IsExcluded(childRelative, state.attributes == FILE_ATTRIBUTE_DIRECTORY) ||
            !JoinPath(path, childName, childPath)) {
            emptied = FALSE;
            continue;
        }
        if (!PruneEntry(childPath, childRelative, &state))
            emptied = FALSE;
    }
    free(records);
    if (!emptied || NotePruneLimitReached())
        return FALSE;
    if (!(Settings.flags & FLAG_DRY_RUN) && !RemoveEmptyDirectory(path)) {
        NotePruneFailed(relative);
        return FALSE;
    }
    NotePruned(relative, TRUE, FALSE);
    return TRUE;
}

// ---- The extras of one directory ----

struct Extra {
    size_t nameOffset;
    BOOL directory;
    BOOL stateKnown; // under -p: state holds the entry as it was listed
    ENTRY_STATE state;
};

void ReportExtras(const char *source, const char *destination, SourceNames *names)
{
    if (names->unsure) {
        FreeSourceNames(names);
        return;
    }
    if (names->count > 1) {
        qsort(names->keys, names->count, sizeof *names->keys, CompareKeys);
        qsort(names->exact, names->count, sizeof *names->exact, CompareKeys);
        qsort(names->asciiCase, names->count, sizeof *names->asciiCase, CompareKeys);
    }

    char name[MAX_PATH];
    EntryKind kind;
    memset(name, 0, sizeof name);
    HANDLE find = FindFirstEntry(destination, name, &kind, NULL);
    if (kind == ENTRY_NONE) {
        FreeSourceNames(names);
        return;
    }
    // The extras are gathered first and handled once the listing is closed, so that removals
    // and the names they set aside cannot show up in it.
    Extra *extras = NULL;
    DWORD count = 0, capacity = 0;
    char *text = NULL;
    size_t used = 0, textCapacity = 0;
    BOOL prune = (Settings.flags & FLAG_PRUNE) != 0;
    do {
        if (kind == ENTRY_DOT || (kind & ENTRY_CUT) || !NameReachesItself(name) ||
            IsTemporaryName(name))
            continue;
        if (!IsExtraName(destination, name, names))
            continue;
        size_t length = strlen(name) + 1;
        if (count == capacity || used + length > textCapacity) {
            DWORD grownCount = capacity ? 2 * capacity : 16;
            size_t grownText = textCapacity ? 2 * textCapacity : 1024;
            while (grownText < used + length)
                grownText *= 2;
            Extra *moreExtras = (Extra *)realloc(extras, grownCount * sizeof *moreExtras);
            if (moreExtras)
                extras = moreExtras;
            char *moreText = moreExtras ? (char *)realloc(text, grownText) : NULL;
            if (moreText)
                text = moreText;
            if (!moreExtras || !moreText)
                break; // the extras gathered so far are handled; the rest wait for a later run
            capacity = grownCount;
            textCapacity = grownText;
        }
        extras[count].nameOffset = used;
        extras[count].directory = kind == ENTRY_DIRECTORY;
        extras[count].stateKnown = FALSE;
        char path[PATH_BUFFER_SIZE];
        if (prune && JoinPath(destination, name, path))
            extras[count].stateKnown = ListedState(path, kind, &extras[count].state);
        ++count;
        memcpy(text + used, name, length);
        used += length;
        memset(name, 0, sizeof name);
    } while (FindNextEntry(find, name, &kind, NULL));
    FindClose(find);
    FreeSourceNames(names);

    char relativeDir[PATH_BUFFER_SIZE];
    size_t sourceLength = strlen(source);
    snprintf(relativeDir, sizeof relativeDir, "%s",
             sourceLength > RootPrefixLength ? source + RootPrefixLength : "");
    for (DWORD i = 0; i < count && !InterruptRequested(); ++i) {
        const char *extraName = text + extras[i].nameOffset;
        BOOL directory = extras[i].directory;
        char path[PATH_BUFFER_SIZE];
        char relative[PATH_BUFFER_SIZE + MAX_PATH + 1];
        JoinRelative(relativeDir, extraName, relative, sizeof relative);
        if (IsExcluded(relative, directory) || !JoinPath(destination, extraName, path))
            continue;
        if (directory && IsProtectedRoot(path))
            continue;
        NoteExtraFound(relative, directory);
        if (!prune)
            continue;
        // One that is gone, or became another kind of entry, since it was listed is kept.
        if (extras[i].stateKnown)
            PruneEntry(path, relative, &extras[i].state);
        else
            NotePruneFailed(relative);
    }
    free(extras);
    free(text);
}
