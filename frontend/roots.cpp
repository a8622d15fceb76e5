// roots.cpp: how the three roots lie to each other, decided before anything is touched.
//
// Whether one root lies inside another is decided by file identity (LiesInside, in
// common/identity.cpp): names are never compared, so links, different spellings and letter case
// cannot hide an overlap. A check that cannot tell (a root given as "\\?\C:\dir", whose ".."
// Windows does not resolve, or an ancestor that cannot be opened) refuses, as an overlap does.
// What climbing through ".." cannot see (a root that is a bind mount or a second mount of a
// directory in another tree) the walk finds as it enters directories.
#include "frontend/frontend.h"

BOOL CheckRoots(void)
{
    BOOL copyTree = (Settings.flags & FLAG_COPY_TREE) != 0;
    FileIdentity source, destination, copy;
    BOOL haveSource = GetPathIdentity(Settings.sourceRoot, &source);
    BOOL haveDestination = GetPathIdentity(Settings.destinationRoot, &destination);
    BOOL haveCopy = copyTree && GetPathIdentity(Settings.copyRoot, &copy);

    // An update into a tree that holds the source would overwrite source files not yet handled.
    if (haveSource && haveDestination && MayLieInside(Settings.sourceRoot, &destination)) {
        printf("The source and destination directories overlap. It shut down this program.\n");
        return FALSE;
    }
    if (haveSource && haveCopy && MayLieInside(Settings.sourceRoot, &copy)) {
        printf("The source and copy directories overlap. It shut down this program.\n");
        return FALSE;
    }
    // Copies into one tree would overwrite copies in the other.
    if (haveCopy && haveDestination &&
        (MayLieInside(Settings.copyRoot, &destination) ||
         MayLieInside(Settings.destinationRoot, &copy))) {
        printf("The copy and destination directories overlap. It shut down this program.\n");
        return FALSE;
    }
    // The backup tree receives the files that the run takes out of the destination: inside any
    // of the trees, or holding one of them, it would be walked, pruned or overwritten in turn.
    if (Settings.flags & FLAG_BACKUP) {
        FileIdentity backup;
        if (GetPathIdentity(Settings.backupRoot, &backup)) {
            const char *roots[3] = {Settings.sourceRoot, Settings.destinationRoot,
                                    copyTree ? Settings.copyRoot : NULL};
            for (int i = 0; i < 3; ++i) {
                FileIdentity root;
                if (!roots[i] || !GetPathIdentity(roots[i], &root))
                    continue;
                if (SameIdentity(&root, &backup) || MayLieInside(roots[i], &backup) ||
                    MayLieInside(Settings.backupRoot, &root)) {
                    printf("The backup directory overlaps another directory. It shut down this "
                           "program.\n");
                    return FALSE;
                }
            }
        }
    }
    // A destination or copy root inside the source is not refused: the walk passes it over
    // when it meets it (walk/overlap.cpp), as it passes over every directory of those trees.
    return TRUE;
}
