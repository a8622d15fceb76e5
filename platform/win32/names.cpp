// names.cpp: which names Windows reaches as themselves, and the roots made absolute.
//
// Win32 path handling does not always reach the file that a path spells. It strips trailing
// dots and spaces from every component ("a." and "a " open "a"), it opens a device for a
// reserved name in any directory ("nul", "sub\aux.txt", "COM1.log"), and a lookup matches a
// file's 8.3 short name as well as its long one, so that "REPORT~1.TXT" can open
// "report for March.txt". A source name that cannot be reached as itself is caught where the
// walk meets it (NameReachesItself); a destination path that a lookup answers with an entry of
// another name is caught after the lookup (PathNamesItself, and LookUpAndOpen and
// ReplaceWithCopy, which use the same test). Names are compared as the file system compares
// them: ordinally, ignoring case (CompareStringOrdinal).
//
// A drive-relative root ("X:", "X:dir") names a directory below the current directory of that
// drive, which the ".." lookups of the overlap checks see, but "X:" joined to a name ("X:\f")
// is the drive's root; so such a root is made absolute once, with GetFullPathNameA, and the run
// uses that one string everywhere.
#include "internal.h"

// The code page that the A file calls use.
static UINT FileApiCodePage(void)
{
    return AreFileApisANSI() ? CP_ACP : CP_OEMCP;
}

// The device names that Windows reserves in every directory, with or without an extension.
static const char *const ReservedNames[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$", "COM1", "COM2", "COM3",
    "COM4", "COM5", "COM6", "COM7", "COM8",   "COM9",    "LPT1", "LPT2", "LPT3",
    "LPT4", "LPT5", "LPT6", "LPT7", "LPT8",   "LPT9",
};

// COM and LPT with a superscript digit (¹, ², ³ in UTF-8) are reserved as well.
static BOOL SuperscriptPort(const char *base, size_t length)
{
    if (length != 5 || (_strnicmp(base, "COM", 3) != 0 && _strnicmp(base, "LPT", 3) != 0))
        return FALSE;
    unsigned char lead = (unsigned char)base[3], trail = (unsigned char)base[4];
    return lead == 0xC2 && (trail == 0xB9 || trail == 0xB2 || trail == 0xB3);
}

BOOL IsReservedDeviceName(const char *name)
{
    // The part before the first dot, without the spaces that Windows strips before the dot.
    size_t length = strcspn(name, ".");
    while (length > 0 && name[length - 1] == ' ')
        --length;
    if (SuperscriptPort(name, length))
        return TRUE;
    for (size_t i = 0; i < sizeof ReservedNames / sizeof ReservedNames[0]; ++i) {
        if (strlen(ReservedNames[i]) == length && _strnicmp(name, ReservedNames[i], length) == 0)
            return TRUE;
    }
    return FALSE;
}

BOOL NameReachesItself(const char *name)
{
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return TRUE;
    size_t length = strlen(name);
    if (length == 0 || name[length - 1] == '.' || name[length - 1] == ' ')
        return FALSE;
    // No Windows name holds these; '?' stands in for a character that the file-API code page
    // cannot hold (find.cpp), and the A calls would take it as a wildcard or as another name.
    for (const unsigned char *c = (const unsigned char *)name; *c; ++c) {
        if (*c < 0x20 || strchr("<>:\"/\\|?*", *c))
            return FALSE;
    }
    return !IsReservedDeviceName(name);
}

// The last component of path: what follows its last separator, or its drive ("C:name").
static const char *LastComponent(const char *path)
{
    const char *last = path;
    for (const char *c = path; *c; ++c) {
        if (*c == '\\' || *c == '/' || (c == path + 1 && *c == ':'))
            last = c + 1;
    }
    return last;
}

BOOL SameNameOrdinal(const char *asked, const char *found)
{
    UINT codePage = FileApiCodePage();
    WCHAR wideAsked[MAX_PATH], wideFound[MAX_PATH];
    if (!MultiByteToWideChar(codePage, 0, asked, -1, wideAsked, MAX_PATH) ||
        !MultiByteToWideChar(codePage, 0, found, -1, wideFound, MAX_PATH))
        return FALSE;
    return CompareStringOrdinal(wideAsked, -1, wideFound, -1, TRUE) == CSTR_EQUAL;
}

BOOL FoundAsAsked(const char *path, const WIN32_FIND_DATAA *entry)
{
    // cFileName always holds a terminator here: a name found by a lookup of a path that fits
    // MAX_PATH fits it too, except in the UTF-8 code page, where the A call fails instead.
    if (!memchr(entry->cFileName, 0, sizeof entry->cFileName))
        return FALSE;
    return SameNameOrdinal(LastComponent(path), entry->cFileName);
}

BOOL PathNamesItself(LPCSTR path)
{
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA(path, &entry);
    if (search == INVALID_HANDLE_VALUE)
        return TRUE;
    FindClose(search);
    if (FoundAsAsked(path, &entry))
        return TRUE;
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
}

BOOL MakeRootAbsolute(LPSTR root, DWORD size)
{
    // Only a drive-relative root depends on a current directory other than the process's own;
    // a relative root is left as given, for the A calls resolve it against the one current
    // directory for the walk and the checks alike, and its paths keep their room.
    BOOL driveRelative = root[0] && root[1] == ':' && root[2] != '\\' && root[2] != '/';
    if (!driveRelative)
        return TRUE;
    char full[MAX_PATH];
    char *name = NULL;
    DWORD length = GetFullPathNameA(root, sizeof full, full, &name);
    if (length == 0 || length >= sizeof full || length >= size) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    memcpy(root, full, length + 1);
    return TRUE;
}
