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
    // A destination or copy root inside the source is not refused: the walk passes it over
    // when it meets it (walk/overlap.cpp), as it passes over every directory of those trees.
    return TRUE;
}
