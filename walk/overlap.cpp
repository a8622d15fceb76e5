// overlap.cpp: keeping the walk out of directories that belong to another of its trees.
//
// The root checks (frontend/roots.cpp) climb through ".." and so cannot see a root that is a
// bind mount of a directory in another tree: the ".." of a mount's root is the parent of its
// mount point. The walk therefore compares identities as it goes, with one lookup for each
// directory that it enters in each tree:
//   - a source directory that is a destination or copy-tree directory which this run has
//     entered or created (the two roots among them) is counted and not walked: walking it would
//     compare the tree with itself and, under -m or -c, nest it ever deeper;
//   - a source directory whose destination or copy-tree directory is one of the source
//     directories on the walk's stack is counted and not walked either: copies into it would
//     overwrite source files that have not been handled yet. A mirror directory that is the
//     very source directory it mirrors is the tree compared with itself (-s X -d X), which the
//     comparison of each file handles, and is walked as it always was.
//
// The destination and copy-tree directories are remembered in a hash set of small records, one
// per directory, so memory grows with the number of directories and never with the number of
// files. The identities of the source directories on the stack are kept in the walk's levels.
#include "walk/walk.h"

// A destination or copy-tree directory that the walk has entered or created.
struct DirectoryRecord {
    ULONGLONG index;
    ULONGLONG changeTime;
    DWORD volume;
    DWORD used;
};

// Open addressing with linear probing; the capacity is a power of two and at most half used.
static DirectoryRecord *Records;
static SIZE_T RecordCapacity;
static SIZE_T RecordCount;

static WalkLevel RootLevel;
static WalkLevel *TopLevel;

static SIZE_T SlotOf(ULONGLONG index)
{
    ULONGLONG mixed = (index ^ (index >> 29)) * 0x9E3779B97F4A7C15ull;
    return (SIZE_T)(mixed >> 17) & (RecordCapacity - 1);
}

static BOOL SameDirectory(const DIRECTORY_STAMP *first, const DIRECTORY_STAMP *second)
{
    return first->volume == second->volume && first->index == second->index;
}

static BOOL GrowRecords(void)
{
    SIZE_T capacity = RecordCapacity ? 2 * RecordCapacity : 256;
    DirectoryRecord *grown = (DirectoryRecord *)calloc(capacity, sizeof *grown);
    if (!grown)
        return FALSE;
    DirectoryRecord *old = Records;
    SIZE_T oldCapacity = RecordCapacity;
    Records = grown;
    RecordCapacity = capacity;
    for (SIZE_T i = 0; i < oldCapacity; ++i) {
        if (!old[i].used)
            continue;
        SIZE_T slot = SlotOf(old[i].index);
        while (Records[slot].used)
            slot = (slot + 1) & (RecordCapacity - 1);
        Records[slot] = old[i];
    }
    free(old);
    return TRUE;
}

// Adds the directory to the set, unless a record with the same stamp is there. When memory runs
// out the directory goes unrecorded: the run goes on, only without this one check for it.
static void RememberDirectory(const DIRECTORY_STAMP *stamp)
{
    if (2 * (RecordCount + 1) > RecordCapacity && !GrowRecords())
        return;
    SIZE_T slot = SlotOf(stamp->index);
    for (; Records[slot].used; slot = (slot + 1) & (RecordCapacity - 1)) {
        const DirectoryRecord *record = &Records[slot];
        if (record->index == stamp->index && record->volume == stamp->volume &&
            record->changeTime == stamp->changeTime)
            return;
    }
    Records[slot].index = stamp->index;
    Records[slot].changeTime = stamp->changeTime;
    Records[slot].volume = stamp->volume;
    Records[slot].used = TRUE;
    ++RecordCount;
}

// True when the source directory is one of the destination or copy-tree directories recorded.
static BOOL IsRecordedDirectory(const DIRECTORY_STAMP *stamp)
{
    if (!RecordCapacity)
        return FALSE;
    for (SIZE_T slot = SlotOf(stamp->index); Records[slot].used;
         slot = (slot + 1) & (RecordCapacity - 1)) {
        const DirectoryRecord *record = &Records[slot];
        if (record->index == stamp->index && record->volume == stamp->volume)
            return TRUE;
    }
    return FALSE;
}

// True when the mirror directory is one of the source directories on the walk's stack.
static BOOL IsSourceOnStack(const DIRECTORY_STAMP *stamp)
{
    for (const WalkLevel *level = TopLevel; level; level = level->parent) {
        if (level->haveSource && SameDirectory(&level->source, stamp))
            return TRUE;
    }
    return FALSE;
}

void BeginWalkLevels(void)
{
    memset(&RootLevel, 0, sizeof RootLevel);
    RootLevel.sourcePath = Settings.sourceRoot;
    RootLevel.destinationPath = Settings.destinationRoot;
    RootLevel.haveSource = GetDirectoryStamp(Settings.sourceRoot, FALSE, &RootLevel.source);
    RootLevel.haveDestination =
        GetDirectoryStamp(Settings.destinationRoot, FALSE, &RootLevel.destination);
    if (RootLevel.haveDestination)
        RememberDirectory(&RootLevel.destination);
    if (Settings.flags & FLAG_COPY_TREE) {
        RootLevel.copyPath = Settings.copyRoot;
        RootLevel.haveCopy = GetDirectoryStamp(Settings.copyRoot, FALSE, &RootLevel.copy);
        if (RootLevel.haveCopy)
            RememberDirectory(&RootLevel.copy);
    }
    TopLevel = &RootLevel;
}

void EndWalkLevels(void)
{
    free(Records);
    Records = NULL;
    RecordCapacity = RecordCount = 0;
    TopLevel = NULL;
}

BOOL EnterSourceDirectory(WalkLevel *level, const char *sourcePath)
{
    memset(level, 0, sizeof *level);
    level->parent = TopLevel;
    level->sourcePath = sourcePath;
    // A directory that cannot be looked up cannot be compared either; its listing will tell
    // whether it can be walked at all.
    level->haveSource = GetDirectoryStamp(sourcePath, FALSE, &level->source);
    return !level->haveSource || !IsRecordedDirectory(&level->source);
}

BOOL EnterMirrorDirectories(WalkLevel *level, const char *destinationPath, const char *copyPath)
{
    level->destinationPath = destinationPath;
    level->copyPath = copyPath;
    // A mirror that does not exist (no -m, or it could not be made) has nothing to overlap.
    level->haveDestination = GetDirectoryStamp(destinationPath, FALSE, &level->destination);
    level->haveCopy = copyPath && GetDirectoryStamp(copyPath, FALSE, &level->copy);
    if ((level->haveDestination && IsSourceOnStack(&level->destination)) ||
        (level->haveCopy && IsSourceOnStack(&level->copy)))
        return FALSE;
    if (level->haveDestination)
        RememberDirectory(&level->destination);
    if (level->haveCopy)
        RememberDirectory(&level->copy);
    return TRUE;
}

void PushWalkLevel(WalkLevel *level)
{
    TopLevel = level;
}

void PopWalkLevel(void)
{
    TopLevel = TopLevel->parent;
}
