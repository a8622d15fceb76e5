// find.cpp: directory listings for the walk, on the wide-character calls, and the directories
// that the walk creates and removes.
//
// The A calls hand back each name converted to the file-API code page in a buffer of MAX_PATH
// bytes. Under the UTF-8 code page (see uptree.manifest) a name of 255 characters can need up to
// 765 bytes, and what the A calls do with one that does not fit varies: some systems fail the
// call, which breaks off the listing and silently leaves out every entry after it; others cut
// the name, and a cut name with a terminator looks like another file. Here the listing is read
// with FindFirstFileW and FindNextFileW and every name is converted as the A calls convert it; a
// name that does not fit comes back as its first MAX_PATH bytes without a terminator, which the
// walk recognises, reports and leaves alone. Before the UTF-8 code page a name can hold
// characters that the code page lacks; the A calls would give their best fit ("\u0141" as "L")
// and so name another file, so each such character comes back as '?' instead, which no Windows
// name holds, and the walk reports the name and leaves the file alone (NameReachesItself).
//
// A directory that is a symbolic link or a junction is reported without
// FILE_ATTRIBUTE_DIRECTORY: following one would let -e delete files outside the source tree, and
// a junction to an ancestor would be walked round in circles until the path limit. Reparse
// points that are not aliases of another file (cloud placeholders, deduplicated directories)
// hold their own entries and stay directories.
//
// A directory that -m or -c creates gets the default security that it inherits from its parent
// (CreateDirectoryA with no security attributes), as any directory made there would.
// CreateDirectoryExA, which makes a directory after a template, is not used with the source
// directory as the template: it copies the template's attributes (read-only, hidden, system,
// encrypted), its extended attributes and named streams, and when the template is a junction it
// makes the new directory a junction to the same target. A source directory replaced by a
// junction between the listing and the creation would so put a junction into the destination,
// through which the run would copy files to wherever it leads; and the call fails outright when
// the template cannot be opened for reading its attributes, where CreateDirectoryA succeeds.
#include "internal.h"
#include "../shared.h"

// The code page that the A file calls use.
static UINT FileApiCodePage(void)
{
    return AreFileApisANSI() ? CP_ACP : CP_OEMCP;
}

// True for a directory entry that leads somewhere else: a junction, a directory symbolic link,
// or any other name-surrogate reparse point. The tag comes in dwReserved0; a reparse point whose
// tag is not given (0) is taken as a link, for following one is what must never happen.
static BOOL IsDirectoryLink(const WIN32_FIND_DATAW *wide)
{
    DWORD attributes = wide->dwFileAttributes;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return FALSE;
    DWORD tag = wide->dwReserved0;
    return tag == 0 || IsReparseTagNameSurrogate(tag);
}

void NarrowName(const WCHAR *name, char *out, int size, UINT codePage)
{
    // A lone surrogate holds no character that any code page can hold: it becomes '?', which no
    // Windows name holds, so that the name is recognised as one that cannot be handled.
    WCHAR checked[MAX_PATH];
    size_t units = 0;
    for (; name[units] && units + 1 < MAX_PATH; ++units) {
        WCHAR unit = name[units];
        BOOL high = unit >= 0xD800 && unit <= 0xDBFF;
        BOOL low = unit >= 0xDC00 && unit <= 0xDFFF;
        BOOL pairedHigh = high && name[units + 1] >= 0xDC00 && name[units + 1] <= 0xDFFF;
        BOOL pairedLow = low && units > 0 && name[units - 1] >= 0xD800 && name[units - 1] <= 0xDBFF;
        checked[units] = (high && !pairedHigh) || (low && !pairedLow) ? L'?' : unit;
    }
    checked[units] = 0;

    // At most 4 bytes per UTF-16 unit in any code page (3 in UTF-8, 2 in the double-byte ones).
    // Outside UTF-8 a character that the code page lacks becomes '?' rather than its best fit
    // ("\u0141x" would otherwise come back as "Lx", the name of another file).
    char converted[4 * MAX_PATH];
    BOOL utf8 = codePage == CP_UTF8;
    BOOL defaulted = FALSE;
    int length = WideCharToMultiByte(codePage, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, checked, -1,
                                     converted, (int)sizeof converted, utf8 ? NULL : "?",
                                     utf8 ? NULL : &defaulted);
    if (length <= 0) {
        // Cannot happen with a buffer this size; a name that could not be converted is still
        // reported as one that did not fit, never as another name.
        memset(out, '?', (size_t)size);
        return;
    }
    memcpy(out, converted, (size_t)(length <= size ? length : size));
}

static void NarrowFindData(const WIN32_FIND_DATAW *wide, WIN32_FIND_DATAA *narrow)
{
    narrow->dwFileAttributes = wide->dwFileAttributes;
    if (IsDirectoryLink(wide))
        narrow->dwFileAttributes &= ~(DWORD)FILE_ATTRIBUTE_DIRECTORY;
    narrow->ftCreationTime = wide->ftCreationTime;
    narrow->ftLastAccessTime = wide->ftLastAccessTime;
    narrow->ftLastWriteTime = wide->ftLastWriteTime;
    narrow->nFileSizeHigh = wide->nFileSizeHigh;
    narrow->nFileSizeLow = wide->nFileSizeLow;
    narrow->dwReserved0 = wide->dwReserved0;
    narrow->dwReserved1 = wide->dwReserved1;
    UINT codePage = FileApiCodePage();
    NarrowName(wide->cFileName, narrow->cFileName, (int)sizeof narrow->cFileName, codePage);
    NarrowName(wide->cAlternateFileName, narrow->cAlternateFileName,
               (int)sizeof narrow->cAlternateFileName, codePage);
}

HANDLE ListFirst(LPCSTR directory, LPWIN32_FIND_DATAA data)
{
    // The directory and its pattern fit MAX_PATH bytes, so their wide form fits MAX_PATH units;
    // the conversion is the one the A calls make (characters that the code page cannot hold do
    // not occur in it).
    char pattern[MAX_PATH];
    size_t length = strlen(directory);
    BOOL separator = length > 0 && directory[length - 1] != '\\' && directory[length - 1] != '/';
    if (length + separator + 1 >= sizeof pattern) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    memcpy(pattern, directory, length);
    if (separator)
        pattern[length++] = '\\';
    pattern[length++] = '*';
    pattern[length] = 0;
    WCHAR widePattern[MAX_PATH];
    if (!MultiByteToWideChar(FileApiCodePage(), 0, pattern, -1, widePattern, MAX_PATH)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    WIN32_FIND_DATAW wide;
    memset(&wide, 0, sizeof wide);
    HANDLE find = FindFirstFileW(widePattern, &wide);
    if (find != INVALID_HANDLE_VALUE)
        NarrowFindData(&wide, data);
    return find;
}

BOOL ListNext(HANDLE listing, LPWIN32_FIND_DATAA data)
{
    WIN32_FIND_DATAW wide;
    memset(&wide, 0, sizeof wide);
    if (!FindNextFileW(listing, &wide))
        return FALSE;
    NarrowFindData(&wide, data);
    return TRUE;
}

// A directory that still holds an entry is refused at once, without being opened for deletion:
// RemoveDirectoryA marks a directory for deletion before it learns that the directory is not
// empty on some file systems (Wine's among them), and while it is so marked nothing inside it
// can be opened, so a worker's lookup or deletion there would fail. Under -e the walk tries to
// remove each source directory as soon as its walk is over, often while workers still handle
// its last files.
BOOL RemoveEmptyDirectory(LPCSTR path)
{
    if (WriteRefused())
        return FALSE;
    WIN32_FIND_DATAA data;
    HANDLE listing = ListFirst(path, &data);
    if (listing != INVALID_HANDLE_VALUE) {
        BOOL empty = TRUE;
        do {
            const char *name = data.cFileName;
            if (!(name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))))
                empty = FALSE;
        } while (empty && ListNext(listing, &data));
        FindClose(listing);
        if (!empty) {
            SetLastError(ERROR_DIR_NOT_EMPTY);
            return FALSE;
        }
    }
    return RemoveDirectoryA(path);
}

BOOL CreateMirrorDirectory(LPCSTR sourceDirectory, LPCSTR path)
{
    if (WriteRefused())
        return FALSE;
    (void)sourceDirectory;
    return CreateDirectoryA(path, NULL);
}
