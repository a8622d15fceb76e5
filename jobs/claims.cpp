// claims.cpp: the record of the destinations that this run's update copies have claimed.
//
// Where the destination's file system folds letter case, two source files of different names can
// reach one destination file; the claims keep the second from replacing what the first one wrote
// or was found equal to (see ClaimDestination in claims.h).
#include "jobs/claims.h"

// Destinations claimed by this run's updates. Where the destination's file system folds
// letter case (exFAT, FAT, NTFS), two source paths that differ only in case, README and Readme
// or A/x and a/x, reach one destination file: the second copy would overwrite the first one's
// update, or the content that the first one was found equal to, whose source -e has already
// deleted. So under -u every file first claims its destination under a key made of the
// case-folded path (ASCII letters folded); the walk hands out every path once, so an earlier
// claim of the same key is another spelling. A file whose key was claimed before waits until
// that job has ended. If that one wrote its destination or found it equal, this destination
// exists, and either path reaches its file under a spelling that the directories do not list,
// the two are one file and this file is refused ("-", kept). Claims are kept until the pool is
// released.
struct DestinationClaim {
    DestinationClaim *next;
    ULONGLONG key;
    BOOL finished; // the claiming job has ended
    BOOL written;  // and its destination holds its source's content (copied, or found equal)
    char path[1];  // the destination path, allocated to its length
};

#define CLAIM_BUCKETS 65536

static DestinationClaim **ClaimBuckets;
static CRITICAL_SECTION ClaimLock;

void InitDestinationClaims(void) { InitializeCriticalSection(&ClaimLock); }

void ReleaseDestinationClaims(void)
{
    if (ClaimBuckets) {
        for (DWORD b = 0; b < CLAIM_BUCKETS; ++b) {
            while (DestinationClaim *claim = ClaimBuckets[b]) {
                ClaimBuckets[b] = claim->next;
                free(claim);
            }
        }
        free(ClaimBuckets);
        ClaimBuckets = NULL;
    }
    DeleteCriticalSection(&ClaimLock);
}

// The path folded to lower case, hashed (FNV-1a).
static ULONGLONG ClaimKey(const char *path)
{
    ULONGLONG hash = 0xCBF29CE484222325ull;
    for (const unsigned char *c = (const unsigned char *)path; *c; ++c) {
        unsigned char folded = *c >= 'A' && *c <= 'Z' ? (unsigned char)(*c - 'A' + 'a') : *c;
        hash = (hash ^ folded) * 0x100000001B3ull;
    }
    return hash;
}

// True when every component of path below the destination root is listed, so spelled, in its
// directory. Listings are asked, not lookups, because a lookup answers for any spelling where
// case is folded. False also when that cannot be told.
static BOOL SpelledAsListed(const char *path)
{
    size_t length = strlen(path);
    size_t start = strlen(Settings.destinationRoot);
    char pattern[PATH_BUFFER_SIZE];
    if (start > length || length + 2 > sizeof pattern)
        return FALSE;
    for (;;) {
        while (start < length && path[start] == PATH_SEPARATOR)
            ++start;
        size_t end = start;
        while (end < length && path[end] != PATH_SEPARATOR)
            ++end;
        if (end == start)
            return TRUE;
        memcpy(pattern, path, start);
        pattern[start] = '*';
        pattern[start + 1] = 0;
        WIN32_FIND_DATAA found;
        HANDLE search = FindFirstFileA(pattern, &found);
        if (search == INVALID_HANDLE_VALUE)
            return FALSE;
        BOOL listed = FALSE;
        do
            listed = strlen(found.cFileName) == end - start &&
                     memcmp(found.cFileName, path + start, end - start) == 0;
        while (!listed && FindNextFileA(search, &found));
        FindClose(search);
        if (!listed)
            return FALSE;
        start = end;
    }
}

// Whether path reaches the file that the earlier claim relied upon.
static BOOL ReachesWrittenFile(const char *path, const DestinationClaim *earlier)
{
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE)
        return FALSE;
    FindClose(search);
    return !SpelledAsListed(earlier->path) || !SpelledAsListed(path);
}

// Claims the destination of a file under -u; NULL when the file must be left alone (or no
// memory could be had to record the claim, which keeps the source too).
DestinationClaim *ClaimDestination(const char *path)
{
    size_t length = strlen(path);
    DestinationClaim *claim = (DestinationClaim *)calloc(1, sizeof *claim + length);
    if (!claim)
        return NULL;
    claim->key = ClaimKey(path);
    memcpy(claim->path, path, length + 1);

    EnterCriticalSection(&ClaimLock);
    if (!ClaimBuckets)
        ClaimBuckets = (DestinationClaim **)calloc(CLAIM_BUCKETS, sizeof *ClaimBuckets);
    if (!ClaimBuckets) {
        LeaveCriticalSection(&ClaimLock);
        free(claim);
        return NULL;
    }
    DestinationClaim **bucket = &ClaimBuckets[claim->key % CLAIM_BUCKETS];
    // New claims go to the front, so the earlier ones stay in place while the lock is left.
    BOOL refused = FALSE;
    for (DestinationClaim *earlier = *bucket; earlier && !refused; earlier = earlier->next) {
        if (earlier->key != claim->key)
            continue;
        while (!earlier->finished) {
            LeaveCriticalSection(&ClaimLock);
            Sleep(1);
            EnterCriticalSection(&ClaimLock);
        }
        refused = earlier->written && ReachesWrittenFile(path, earlier);
    }
    if (refused) {
        LeaveCriticalSection(&ClaimLock);
        free(claim);
        return NULL;
    }
    claim->next = *bucket;
    *bucket = claim;
    LeaveCriticalSection(&ClaimLock);
    return claim;
}

void FinishClaim(DestinationClaim *claim, BOOL written)
{
    EnterCriticalSection(&ClaimLock);
    claim->written = written;
    claim->finished = TRUE;
    LeaveCriticalSection(&ClaimLock);
}
