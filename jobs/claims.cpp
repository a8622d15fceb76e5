// claims.cpp: the guard that keeps two source files of one run from ending in one destination file.
//
// Where the destination's file system folds names (letter case on exFAT, FAT, NTFS, SMB shares
// and case-folding ext4 directories; composed and decomposed forms on some of them), two source
// files of different names can reach one destination file: README and Readme, Ä.txt and ä.txt,
// or A/x and a/x. The second copy would replace what the first one wrote, or the content that
// the first one was found equal to, whose source -e has already deleted.
//
// Such a pair can only be two entries of one source directory whose names fold together, or two
// entries below sibling directories whose names do. The walk lists each directory before it
// hands out its files and folds every name generously (FoldName); a file gets a claim only when
// another entry of its directory folds like it, or when a directory above it has a sibling that
// folds like that directory. Its claim goes into the scope of that directory, keyed by the
// file's folded path. Every other file gets no record at all.
//
// The decision is made by the identity of the destination file, not by the fold: a claim whose
// job wrote its destination, or found it equal, records the volume and file index of that file;
// a later claim of the same key waits until the earlier ones are finished and then looks its own
// destination up. If that lookup reaches a file that an earlier claim relied upon, the later file
// is refused ("-", kept), whatever rule the file system folds by. Some file systems give each
// spelling of one file a number of its own (the FUSE exFAT driver does): where the numbers
// differ but one of the paths is spelled in a way that its directory does not list, the two
// are taken for one file unless their contents differ.
//
// A scope is freed with its claims once the walk has left the directory that opened it and every
// claim in it is finished, so memory follows the candidates in hand, not the files of the run.
#include "jobs/claims.h"

#include "jobs/jobs.h"

struct ClaimScope {
    DestinationClaim *claims; // all claims of the scope, through scopeNext
    DWORD count;              // claims in the scope
    DWORD unfinished;         // claims whose jobs have not finished them
    BOOL closed;              // the walk reserves no more claims here
};

struct DestinationClaim {
    DestinationClaim *next;      // in its bucket; the claims after it were reserved before it
    DestinationClaim *scopeNext; // in its scope
    ClaimScope *scope;
    ULONGLONG key;
    BOOL finished;      // the claiming job is done with its destination
    BOOL written;       // and the destination holds its source's content (copied, or equal)
    BOOL identityKnown; // identity names the file that was written or found equal
    FileIdentity identity;
    char path[1]; // the destination path, allocated to its length
};

// Buckets of the claims in hand, by key; claims exist only for candidates, so chains stay short.
#define CLAIM_BUCKETS 4096

static DestinationClaim **ClaimBuckets;
static CRITICAL_SECTION ClaimLock;

// Characters that case folding (full or simple, upper or lower) or canonical decomposition turn
// into ASCII, in UTF-8: every other character above 0x7F becomes, at most, an ASCII letter with
// combining marks, which the placeholder of its word covers.
static const struct {
    const char *utf8;
    const char *ascii;
} ASCII_FORMS[] = {
    {"\xC3\x9F", "ss"},      // U+00DF sharp s
    {"\xC4\xB1", "i"},       // U+0131 dotless i, whose capital is I
    {"\xC5\xBF", "s"},       // U+017F long s
    {"\xCD\xBE", ";"},       // U+037E Greek question mark
    {"\xE1\xBA\x9E", "ss"},  // U+1E9E capital sharp s
    {"\xE1\xBF\xAF", "`"},   // U+1FEF Greek varia
    {"\xE2\x84\xAA", "k"},   // U+212A Kelvin sign
    {"\xEF\xAC\x80", "ff"},  // U+FB00 to U+FB06, the Latin ligatures
    {"\xEF\xAC\x81", "fi"},
    {"\xEF\xAC\x82", "fl"},
    {"\xEF\xAC\x83", "ffi"},
    {"\xEF\xAC\x84", "ffl"},
    {"\xEF\xAC\x85", "st"},
    {"\xEF\xAC\x86", "st"},
};

#define FOLD_PLACEHOLDER '\x80'

// Bytes that belong to a word: ASCII letters, bytes above 0x7F, and the three ASCII characters
// that a combining mark can compose with into a character above 0x7F (U+2260, U+226E, U+226F).
static BOOL InWord(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80 || c == '<' || c == '=' ||
           c == '>';
}

size_t FoldName(const char *name, char *out)
{
    const unsigned char *c = (const unsigned char *)name;
    size_t length = 0;
    size_t wordStart = 0;  // where the current word began in out
    BOOL inWord = FALSE;
    BOOL wordIsWide = FALSE; // the current word holds a byte above 0x7F
    while (*c) {
        const char *ascii = NULL;
        size_t consumed = 1;
        if (*c >= 0x80) {
            for (size_t i = 0; i < sizeof ASCII_FORMS / sizeof ASCII_FORMS[0]; ++i) {
                // strncmp stops at the end of the name, which may come first.
                size_t n = strlen(ASCII_FORMS[i].utf8);
                if (strncmp((const char *)c, ASCII_FORMS[i].utf8, n) == 0) {
                    ascii = ASCII_FORMS[i].ascii;
                    consumed = n;
                    break;
                }
            }
        }
        // An ASCII form is at most as long as its UTF-8 sequence, so out never outgrows name.
        char single[2] = {(char)*c, 0};
        const char *piece = ascii ? ascii : single;
        for (const unsigned char *p = (const unsigned char *)piece; *p; ++p) {
            if (!InWord(*p)) {
                inWord = FALSE;
                out[length++] = (char)*p;
                continue;
            }
            if (!inWord) {
                inWord = TRUE;
                wordIsWide = FALSE;
                wordStart = length;
            }
            if (*p >= 0x80) {
                if (!wordIsWide) {
                    wordIsWide = TRUE;
                    length = wordStart;
                    out[length++] = FOLD_PLACEHOLDER;
                }
            } else if (!wordIsWide) {
                out[length++] = (char)(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
            }
        }
        c += consumed;
    }
    while (length > 0 && (out[length - 1] == '.' || out[length - 1] == ' '))
        --length;
    out[length] = 0;
    return length;
}

ULONGLONG FoldedPathKey(ULONGLONG directoryKey, const char *name)
{
    char folded[MAX_PATH];
    char *buffer = folded;
    size_t nameLength = strlen(name);
    if (nameLength >= sizeof folded) {
        buffer = (char *)malloc(nameLength + 1);
        if (!buffer)
            return directoryKey; // a poorer key only makes more files wait for each other
    }
    size_t length = FoldName(name, buffer);
    // The separator keeps a/bc and ab/c apart.
    ULONGLONG hash = (directoryKey ^ (unsigned char)'/') * 0x100000001B3ull;
    for (size_t i = 0; i < length; ++i)
        hash = (hash ^ (unsigned char)buffer[i]) * 0x100000001B3ull;
    if (buffer != folded)
        free(buffer);
    return hash;
}

void InitDestinationClaims(void) { InitializeCriticalSection(&ClaimLock); }

void ReleaseDestinationClaims(void)
{
    // Every scope has been closed and every claim finished by now, so every scope is freed
    // already; whatever a cut-short run may still hold goes here.
    if (ClaimBuckets) {
        for (DWORD b = 0; b < CLAIM_BUCKETS; ++b) {
            while (DestinationClaim *claim = ClaimBuckets[b]) {
                ClaimBuckets[b] = claim->next;
                if (--claim->scope->count == 0)
                    free(claim->scope);
                free(claim);
            }
        }
        free(ClaimBuckets);
        ClaimBuckets = NULL;
    }
    DeleteCriticalSection(&ClaimLock);
}

ClaimScope *OpenClaimScope(void)
{
    return (ClaimScope *)calloc(1, sizeof(ClaimScope));
}

// Frees the scope and its claims, which are all finished. Call it with ClaimLock held.
static void FreeScope(ClaimScope *scope)
{
    while (DestinationClaim *claim = scope->claims) {
        scope->claims = claim->scopeNext;
        DestinationClaim **link = &ClaimBuckets[claim->key % CLAIM_BUCKETS];
        while (*link != claim)
            link = &(*link)->next;
        *link = claim->next;
        free(claim);
    }
    free(scope);
}

void CloseClaimScope(ClaimScope *scope)
{
    if (!scope)
        return;
    EnterCriticalSection(&ClaimLock);
    scope->closed = TRUE;
    if (scope->unfinished == 0)
        FreeScope(scope);
    LeaveCriticalSection(&ClaimLock);
}

DestinationClaim *ReserveClaim(ClaimScope *scope, ULONGLONG key, const char *destinationPath)
{
    if (!scope)
        return NULL;
    size_t length = strlen(destinationPath);
    DestinationClaim *claim = (DestinationClaim *)calloc(1, sizeof *claim + length);
    if (!claim)
        return NULL;
    claim->scope = scope;
    claim->key = key;
    memcpy(claim->path, destinationPath, length + 1);

    EnterCriticalSection(&ClaimLock);
    if (!ClaimBuckets)
        ClaimBuckets = (DestinationClaim **)calloc(CLAIM_BUCKETS, sizeof *ClaimBuckets);
    if (!ClaimBuckets) {
        LeaveCriticalSection(&ClaimLock);
        free(claim);
        return NULL;
    }
    // New claims go to the front, so the claims after one in its bucket are the earlier ones.
    DestinationClaim **bucket = &ClaimBuckets[key % CLAIM_BUCKETS];
    claim->next = *bucket;
    *bucket = claim;
    claim->scopeNext = scope->claims;
    scope->claims = claim;
    ++scope->count;
    ++scope->unfinished;
    LeaveCriticalSection(&ClaimLock);
    return claim;
}

// True when every component of path from offset start on is listed, so spelled, in its
// directory. Listings are asked, not lookups, because a lookup answers for any spelling where
// names are folded. False also when that cannot be told.
static BOOL SpelledAsListed(const char *path, size_t start)
{
    size_t length = strlen(path);
    char directory[PATH_BUFFER_SIZE];
    if (start > length || length + 2 > sizeof directory)
        return FALSE;
    for (;;) {
        while (start < length && path[start] == PATH_SEPARATOR)
            ++start;
        size_t end = start;
        while (end < length && path[end] != PATH_SEPARATOR)
            ++end;
        if (end == start)
            return TRUE;
        memcpy(directory, path, start);
        directory[start] = 0;
        WIN32_FIND_DATAA found;
        HANDLE search = ListFirst(directory, &found);
        if (search == INVALID_HANDLE_VALUE)
            return FALSE;
        BOOL listed = FALSE;
        do
            listed = strlen(found.cFileName) == end - start &&
                     memcmp(found.cFileName, path + start, end - start) == 0;
        while (!listed && ListNext(search, &found));
        FindClose(search);
        if (!listed)
            return FALSE;
        start = end;
    }
}

// True when the files at the two paths hold the same bytes; also when that cannot be told.
static BOOL SameContents(const char *first, const char *second)
{
    ULONGLONG firstSize = 0, secondSize = 0;
    HANDLE a = OpenForRead(first, &firstSize);
    if (a == INVALID_HANDLE_VALUE)
        return TRUE;
    HANDLE b = OpenForRead(second, &secondSize);
    if (b == INVALID_HANDLE_VALUE) {
        CloseHandle(a);
        return TRUE;
    }
    BOOL same = firstSize == secondSize;
    // Without memory to read them, files of one size are taken as one.
    char *buffers = same ? (char *)malloc(2 * COMPARE_CHUNK_SIZE + 1) : NULL;
    for (ULONGLONG left = firstSize; same && buffers && left > 0;) {
        DWORD count = left < COMPARE_CHUNK_SIZE ? (DWORD)left : COMPARE_CHUNK_SIZE;
        if (!ReadNextBytes(a, buffers, count) ||
            !ReadNextBytes(b, buffers + COMPARE_CHUNK_SIZE, count))
            break; // a read that fails cannot tell them apart
        same = !BytesDiffer(buffers, buffers + COMPARE_CHUNK_SIZE, count);
        left -= count;
    }
    free(buffers);
    CloseHandle(a);
    CloseHandle(b);
    return same;
}

// Whether the destination path of claim reaches the file that the earlier claim relied upon.
// When that cannot be told, it does: refusing a file only keeps it in the source.
static BOOL ReachesWrittenFile(const DestinationClaim *claim, const DestinationClaim *earlier)
{
    FileIdentity identity;
    if (!GetPathIdentity(claim->path, &identity)) {
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA(claim->path, &found);
        if (search == INVALID_HANDLE_VALUE)
            return FALSE; // nothing there: the path reaches no file at all
        FindClose(search);
        return TRUE;
    }
    if (!earlier->identityKnown || SameIdentity(&identity, &earlier->identity))
        return TRUE;
    // Different numbers name different files, unless the file system numbers each spelling of
    // a file apart. Where both paths are spelled as their directories list them, from the
    // first component in which they differ, they are two entries and so two files.
    size_t start = 0;
    for (size_t i = 0; claim->path[i] && claim->path[i] == earlier->path[i]; ++i) {
        if (claim->path[i] == PATH_SEPARATOR)
            start = i + 1;
    }
    if (SpelledAsListed(earlier->path, start) && SpelledAsListed(claim->path, start))
        return FALSE;
    // Otherwise one of them reaches a listed entry under another spelling, which may be the
    // other one's entry: one file shows one content under both paths, so files of different
    // contents are two. Two files of the same content are taken as one; that only keeps the
    // later source.
    return SameContents(claim->path, earlier->path);
}

BOOL ClaimDestination(DestinationClaim *claim)
{
    BOOL refused = FALSE;
    EnterCriticalSection(&ClaimLock);
    // Claims of the same scope stay while this one is unfinished; others in the bucket may be
    // freed while the lock is left, but only under the lock, which keeps every next link sound.
    for (DestinationClaim *earlier = claim->next; earlier && !refused; earlier = earlier->next) {
        if (earlier->key != claim->key || earlier->scope != claim->scope)
            continue;
        while (!earlier->finished) {
            LeaveCriticalSection(&ClaimLock);
            Sleep(1);
            EnterCriticalSection(&ClaimLock);
        }
        if (earlier->written) {
            LeaveCriticalSection(&ClaimLock);
            refused = ReachesWrittenFile(claim, earlier);
            EnterCriticalSection(&ClaimLock);
        }
    }
    LeaveCriticalSection(&ClaimLock);
    if (refused)
        FinishClaim(claim, FALSE);
    return !refused;
}

void FinishClaim(DestinationClaim *claim, BOOL written)
{
    if (!claim)
        return;
    // The file that later claims of this key must not replace: the one there now.
    FileIdentity identity;
    BOOL identityKnown = written && GetPathIdentity(claim->path, &identity);
    EnterCriticalSection(&ClaimLock);
    claim->written = written;
    claim->identityKnown = identityKnown;
    if (identityKnown)
        claim->identity = identity;
    claim->finished = TRUE;
    ClaimScope *scope = claim->scope;
    if (--scope->unfinished == 0 && scope->closed)
        FreeScope(scope);
    LeaveCriticalSection(&ClaimLock);
}
