// roots.cpp: how the three roots lie to each other, decided before anything is touched.
//
// Whether one root lies inside another is decided by file identity: the ancestors of a root are
// reached by appending ".." components until the identity stops changing (the top of its
// volume), and each is compared with the other root's identity. Names are never compared, so
// links, different spellings and letter case cannot hide an overlap.
#include "frontend/frontend.h"

BOOL LiesInside(const char *path, const FileIdentity *ancestor)
{
    char parent[PATH_BUFFER_SIZE];
    size_t length = strlen(path);
    memcpy(parent, path, length + 1);
    FileIdentity previous;
    if (!GetPathIdentity(parent, &previous))
        return FALSE;
    for (;;) {
        // Append a separator (unless there is one) and "..".
        BOOL separator = length > 0 && parent[length - 1] != PATH_SEPARATOR;
        if (length + separator + 2 >= PATH_BUFFER_SIZE)
            return FALSE;
        if (separator)
            parent[length++] = PATH_SEPARATOR;
        parent[length++] = '.';
        parent[length++] = '.';
        parent[length] = 0;

        FileIdentity current;
        if (!GetPathIdentity(parent, &current) || SameIdentity(&current, &previous))
            return FALSE;
        if (SameIdentity(&current, ancestor))
            return TRUE;
        previous = current;
    }
}

BOOL CheckRoots(void)
{
    BOOL copyTree = (Settings.flags & FLAG_COPY_TREE) != 0;
    FileIdentity source, destination, copy;
    BOOL haveSource = GetPathIdentity(Settings.sourceRoot, &source);
    BOOL haveDestination = GetPathIdentity(Settings.destinationRoot, &destination);
    BOOL haveCopy = copyTree && GetPathIdentity(Settings.copyRoot, &copy);

    // An update into a tree that holds the source would overwrite source files not yet handled.
    if (haveSource && haveDestination && LiesInside(Settings.sourceRoot, &destination)) {
        printf("The source and destination directories overlap. It shut down this program.\n");
        return FALSE;
    }
    if (haveSource && haveCopy && LiesInside(Settings.sourceRoot, &copy)) {
        printf("The source and copy directories overlap. It shut down this program.\n");
        return FALSE;
    }
    // Copies into one tree would overwrite copies in the other.
    if (haveCopy && haveDestination &&
        (LiesInside(Settings.copyRoot, &destination) || LiesInside(Settings.destinationRoot, &copy))) {
        printf("The copy and destination directories overlap. It shut down this program.\n");
        return FALSE;
    }

    // A destination or copy tree inside the source is written by the run; walking it as
    // source would compare the tree with itself and, under -m or -c, nest it ever deeper.
    if (haveSource && haveDestination && LiesInside(Settings.destinationRoot, &source)) {
        SkipDestinationRoot = TRUE;
        DestinationRootIdentity = destination;
    }
    if (haveSource && haveCopy && LiesInside(Settings.copyRoot, &source)) {
        SkipCopyRoot = TRUE;
        CopyRootIdentity = copy;
    }
    return TRUE;
}
