// filejob.cpp: the worker routine, one file from comparison to report line.
//
// The outcome of the comparison and the run flags decide what happens to the file:
//
//   SAME       "-"  the source is deleted under -e
//   UNDECIDED  "-"  nothing else: a file that could not be compared is never touched
//   DIFFERENT  "+"  counted; under -u copied over the destination ("-" and not counted when
//                   that copy fails); under -c copied into the copy tree; under -u -e the
//                   source is deleted once its update copy is safely on disk
//
// A source file is only deleted while it is still the file that was read or copied (same
// file, size, modification time and change time) and no other process has it open for writing,
// and never when the destination path names the source file itself, or is a symbolic link to a
// file inside the source tree (itself a source, which is moved away in its turn; a copy over
// such a link replaces the link, and then the source goes). The source is held open from its
// comparison, or from the moment before its copy when there was nothing to compare it with,
// until the job ends, so that no other file can take over its file index (ext4 hands a freed
// inode number to the next new file at once); each worker holds at most one. The deletion is the
// platform's DeleteIfUnchanged, which removes nothing else even when the path is renamed over at
// that very moment. An updated file whose source could not be put back after such a moment (it
// is kept under a set-aside name) is reported "-" and not counted. Under -c the copy-tree copy is
// made before the source is deleted, so the copy tree receives every changed file. Under -u a
// destination that this run has already written, or found equal, is never overwritten by another
// source file whose path reaches it only through case folding: that file is reported "-" and
// kept.
#include "jobs/jobs.h"

static void PrintLine(const FileJob *job, char sign)
{
    if (job->flags & FLAG_QUIET)
        return;
    EnterCriticalSection(&PrintLock);
    PrintReportLine(sign, job->sourcePath + job->rootPrefixLength);
    LeaveCriticalSection(&PrintLock);
}

// Prints the line of a file found changed; "+" lines are counted.
static void ReportChanged(const FileJob *job, char sign)
{
    PrintLine(job, sign);
    if (sign == '+')
        InterlockedIncrement(&ChangedCount);
}

// Opens the source and records its state now, before it is copied, when the comparison did not
// open it (a missing destination is decided without reading). It stays open until the job ends.
static void ReadSourceState(const char *path, SourceState *source)
{
    ULONGLONG size;
    source->file = OpenSourceToKeep(path, &size);
    if (source->file != INVALID_HANDLE_VALUE)
        source->known = GetFileInformationByHandle(source->file, &source->info);
}

// Writes the new destination file, and the directory entry that names it, through to the disk,
// so that deleting the source cannot leave a crash with neither copy, and records the state of
// the file so written. False also when that file does not have the source's size: it is then not
// the copy, and the source is kept.
static BOOL FlushToDisk(const char *path, SourceState *source)
{
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    BY_HANDLE_FILE_INFORMATION *placed = &source->destinationInfo;
    BOOL flushed = FlushFileBuffers(file) && GetFileInformationByHandle(file, placed) &&
                   placed->nFileSizeHigh == source->info.nFileSizeHigh &&
                   placed->nFileSizeLow == source->info.nFileSizeLow;
    CloseHandle(file);
    return flushed;
}

// Deletes the source file if it is still the file that was read, unchanged since, and the
// destination still the file that was compared or written: the handle held since then says which
// file the source is, and DeleteIfUnchanged removes it only while its path names that file,
// unchanged, with no writer, and only while the destination path still opens that file.
static DeleteOutcome DeleteSource(const char *path, const char *destination,
                                  const SourceState *source)
{
    if (!source->known || source->isDestination || source->destinationInSource ||
        source->file == INVALID_HANDLE_VALUE)
        return SOURCE_KEPT;
    return DeleteIfUnchanged(path, source->file, destination, &source->destinationInfo);
}

// Destinations claimed by this run's updates. Where the destination's file system folds
// letter case (exFAT, FAT, NTFS), two source paths that differ only in case, README and Readme
// or A/x and a/x, reach one destination file: the second copy would overwrite the first one's
// update, or the content that the first one was found equal to, whose source -e has already
// deleted. So under -u every file first claims its destination under a key made of the
// case-folded path (ASCII letters folded); the walk hands out every path once, so an earlier
// claim of the same key is another spelling, or the same path claimed for a file that an earlier
// run set aside (RemoveSetAsideFile). A file whose key was claimed before waits until that job
// has ended. If that one wrote its destination or found it equal, and this is the same path, or
// this destination exists and either path reaches its file under a spelling that the directories
// do not list, the two are one file and this file is refused ("-", kept). Claims are kept until
// the pool is released.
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
static DestinationClaim *ClaimDestination(const char *path)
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
        refused = earlier->written &&
                  (strcmp(path, earlier->path) == 0 || ReachesWrittenFile(path, earlier));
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

static void FinishClaim(DestinationClaim *claim, BOOL written)
{
    EnterCriticalSection(&ClaimLock);
    claim->written = written;
    claim->finished = TRUE;
    LeaveCriticalSection(&ClaimLock);
}

DWORD WINAPI FileJobProc(LPVOID argument)
{
    const FileJob *job = (const FileJob *)argument;
    SourceState source;
    memset(&source, 0, sizeof source);
    source.file = INVALID_HANDLE_VALUE;
    BOOL erase = (job->flags & FLAG_ERASE_SOURCE) != 0;
    BOOL update = (job->flags & FLAG_UPDATE) != 0;

    // Under -u the destination is claimed before it is compared: a destination found equal is
    // relied upon as much as one just written (-e deletes its source), so another spelling of
    // it must not replace it either.
    DestinationClaim *claim = NULL;
    if (update) {
        claim = ClaimDestination(job->destinationPath);
        if (!claim) {
            PrintLine(job, '-');
            return 0;
        }
    }

    switch (CompareFiles(job, &source)) {
    case SAME:
        if (claim)
            FinishClaim(claim, TRUE);
        PrintLine(job, '-');
        if (erase)
            DeleteSource(job->sourcePath, job->destinationPath, &source);
        break;

    case UNDECIDED:
        if (claim)
            FinishClaim(claim, FALSE);
        PrintLine(job, '-');
        break;

    case DIFFERENT: {
        // The line of an updated file whose source is to be deleted waits for the deletion: a
        // source that had to stay under its set-aside name is reported "-" instead.
        BOOL deleteSource = FALSE;
        if (update) {
            if (erase && !source.known)
                ReadSourceState(job->sourcePath, &source);
            BOOL copied = ReplaceWithCopy(job->sourcePath, job->destinationPath);
            FinishClaim(claim, copied);
            if (copied) {
                // The copy replaced a destination link with a file of its own.
                source.destinationInSource = FALSE;
                deleteSource =
                    erase && source.known && FlushToDisk(job->destinationPath, &source);
                if (!deleteSource)
                    ReportChanged(job, '+');
            } else {
                PrintLine(job, '-');
            }
        } else {
            ReportChanged(job, '+');
        }
        if (job->flags & FLAG_COPY_TREE)
            ReplaceWithCopy(job->sourcePath, job->copyPath);
        if (deleteSource) {
            BOOL setAside =
                DeleteSource(job->sourcePath, job->destinationPath, &source) == SOURCE_SET_ASIDE;
            ReportChanged(job, setAside ? '-' : '+');
        }
        break;
    }
    }
    ReleaseSource(&source);
    return 0;
}

BOOL RemoveSetAsideFile(const char *setAsidePath, const char *destinationPath)
{
    // The file is compared in full (never taken as equal by its size) and never copied anywhere.
    FileJob job;
    memset(&job, 0, sizeof job);
    strcpy(job.sourcePath, setAsidePath);
    strcpy(job.destinationPath, destinationPath);
    job.flags = FLAG_ERASE_SOURCE;
    // Under -u the destination is claimed like any other, so that no update of this run replaces
    // the content that this file's deletion relies upon.
    DestinationClaim *claim = NULL;
    if (Settings.flags & FLAG_UPDATE) {
        claim = ClaimDestination(destinationPath);
        if (!claim)
            return FALSE;
    }
    SourceState source;
    memset(&source, 0, sizeof source);
    CompareResult result = CompareFiles(&job, &source);
    if (claim)
        FinishClaim(claim, result == SAME);
    BOOL removed = result == SAME &&
                   DeleteSource(setAsidePath, destinationPath, &source) == SOURCE_DELETED;
    ReleaseSource(&source);
    return removed;
}
