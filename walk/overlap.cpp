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
// A second mount of the same storage (a FUSE pass-through such as bindfs, an NFS export of a
// local directory) shows a directory with a device number of its own, so these identities
// differ. Such a mount still reports the directory's inode number and change time: a directory
// met with the inode number of one in another tree and the same change time is taken as that
// directory, whatever the device numbers. The run's own copies and new subdirectories move a
// directory's change time after it was recorded; for the directories of the walk's stack, whose
// paths are at hand, both are therefore looked up anew when the inode numbers match and the
// times do not (SameDirectoryThroughMounts), which is what keeps a destination or copy tree that
// is a second mount of a source subdirectory from being nested inside the source level by level.
//
// The destination and copy-tree directories are remembered in a hash set of small records, one
// per directory, so memory grows with the number of directories and never with the number of
// files. The identities of the directories on the stack are kept in the walk's levels.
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

// Whether a stamp read in one tree and one read (perhaps earlier) in another name the same
// directory: the same identity, or the same inode number and change time on another device.
static BOOL SameDirectory(DWORD volume, ULONGLONG index, ULONGLONG changeTime,
                          const DIRECTORY_STAMP *stamp)
{
    return index == stamp->index && (volume == stamp->volume || changeTime == stamp->changeTime);
}

// Whether the directory at path, whose stamp is given, is the directory of the other tree at
// otherPath, whose stamp was read when the walk entered it: as SameDirectory, or, when only the
// inode numbers agree, by looking both up anew.
static BOOL SameAsOnStack(const char *path, const DIRECTORY_STAMP *stamp, const char *otherPath,
                          const DIRECTORY_STAMP *other)
{
    if (other->index != stamp->index)
        return FALSE;
    if (SameDirectory(other->volume, other->index, other->changeTime, stamp))
        return TRUE;
    return other->volume != stamp->volume && SameDirectoryThroughMounts(path, otherPath);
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

// True when the source directory is one of the destination or copy-tree directories recorded,
// or one of those on the walk's stack looked up anew.
static BOOL IsMirrorDirectory(const char *path, const DIRECTORY_STAMP *stamp)
{
    for (SIZE_T slot = RecordCapacity ? SlotOf(stamp->index) : 0;
         RecordCapacity && Records[slot].used; slot = (slot + 1) & (RecordCapacity - 1)) {
        const DirectoryRecord *record = &Records[slot];
        if (SameDirectory(record->volume, record->index, record->changeTime, stamp))
            return TRUE;
    }
    for (const WalkLevel *level = TopLevel; level; level = level->parent) {
        if ((level->haveDestination &&
             SameAsOnStack(path, stamp, level->destinationPath, &level->destination)) ||
            (level->haveCopy && SameAsOnStack(path, stamp, level->copyPath, &level->copy)))
            return TRUE;
    }
    return FALSE;
}

// True when the destination or copy-tree directory is one of the source directories on the
// walk's stack.
static BOOL IsSourceOnStack(const char *path, const DIRECTORY_STAMP *stamp)
{
    for (const WalkLevel *level = TopLevel; level; level = level->parent) {
        if (level->haveSource && SameAsOnStack(path, stamp, level->sourcePath, &level->source))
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
    return !level->haveSource || !IsMirrorDirectory(sourcePath, &level->source);
}

BOOL EnterMirrorDirectories(WalkLevel *level, const char *destinationPath, const char *copyPath)
{
    level->destinationPath = destinationPath;
    level->copyPath = copyPath;
    // A mirror that does not exist (no -m, or it could not be made) has nothing to overlap.
    level->haveDestination = GetDirectoryStamp(destinationPath, FALSE, &level->destination);
    level->haveCopy = copyPath && GetDirectoryStamp(copyPath, FALSE, &level->copy);
    if ((level->haveDestination && IsSourceOnStack(destinationPath, &level->destination)) ||
        (level->haveCopy && IsSourceOnStack(copyPath, &level->copy)))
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
