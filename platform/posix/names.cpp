// names.cpp: the name and root verbs, which are trivial on POSIX.
//
// A POSIX path reaches the entry that each of its names spells: no name is stripped, reserved or
// matched through a second, short name, so every name reaches itself and every path names
// itself.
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
