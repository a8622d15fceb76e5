// names.cpp: the name and root verbs, which are trivial on POSIX.
//
// A POSIX path reaches the entry that each of its names spells: no name is stripped, reserved or
// matched through a second, short name, so every name reaches itself and every path names
// itself. A root stays as the user gave it: a relative root is resolved against the one current
// directory, for the walk and the overlap checks alike.
#include "posix.h"

BOOL NameReachesItself(const char *name)
{
    (void)name;
    return TRUE;
}

BOOL PathNamesItself(LPCSTR path)
{
    (void)path;
    return TRUE;
}

BOOL MakeRootAbsolute(LPSTR root, DWORD size)
{
    (void)root;
    (void)size;
    return TRUE;
}
