// floor.cpp: what the machine can do on a workload, as a yardstick for uptree.
//
//   floor read SOURCE DESTINATION [THREADS]
//       For every file of the source tree and the file of the same relative path under the
//       destination: open both, fstat both, read every byte of both in 64 KiB chunks (two
//       per-thread buffers, so both stay in the cache), close both. Nothing is compared, and no
//       thread is started per file: a fixed set of threads takes the pairs from one list. A
//       missing destination file ends its pair after the failed open.
//   floor guarded SOURCE DESTINATION [THREADS]
//       As read, plus the two checks that uptree makes on every pair it compares. Each source file
//       is opened beneath a descriptor of the source root, opened once, by openat2 with
//       RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH, so that no symbolic link that replaced a directory
//       is followed; each destination file is opened by its path. Right after each open a read
//       lease probes for a writer: the kernel refuses it (EAGAIN) while any process holds the
//       file open for writing, and such a pair counts as failed. The lease is kept to the close
//       for a file of up to 64 KiB and released at once for a larger one; where no lease can be
//       taken (neither owner nor CAP_LEASE, or a file system without leases) the pair goes on
//       without the probe. The difference from read is what these two checks cost.
//   floor copy SOURCE DESTINATION [THREADS]
//       Copies the source tree into the destination with the care of an update copy: missing
//       directories are made by the walk; then each file is copied by the kernel
//       (copy_file_range) into a temporary file in its destination directory, the source is
//       checked for a change, the copy gets the source's permission bits and times, and it is
//       renamed over the destination.
//
// The walk runs first, on the main thread, and its time is part of the result, as in uptree.
// Exits 0 when every file was handled, 1 with a count on standard error otherwise, and 2 when it
// cannot run at all (a wrong argument, a source root that cannot be opened, no openat2).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define PATH_SIZE 4096
#define CHUNK_SIZE (64u * 1024u)
#define COPY_RANGE_CHUNK (64u * 1024u * 1024u)
#define MAX_THREADS 64
#define LEASE_HOLD_LIMIT (64 * 1024) // the largest file whose lease is kept to the close

// Relative paths of the files found by the walk, each terminated, one after another.
static char *PathText;
static size_t PathTextSize;
static size_t PathTextCapacity;
static size_t *PathStarts;
static size_t PathCount;
static size_t PathCapacity;

static char SourceRoot[PATH_SIZE];
static char DestinationRoot[PATH_SIZE];
static int CopyMode;
static int GuardedMode;
static int SourceRootFd = -1; // the source root, opened once under guarded mode

static size_t NextPath;   // the next list entry to take (atomic)
static long FailureCount; // files that could not be handled (atomic)

// Writes first, a separator and second into out (just first when second is empty); a path
// that does not fit ends the program, for it would measure another tree.
static void JoinInto(char *out, size_t size, const char *first, const char *second)
{
    int length = *second ? snprintf(out, size, "%s/%s", first, second)
                         : snprintf(out, size, "%s", first);
    if (length < 0 || (size_t)length >= size) {
        fprintf(stderr, "floor: path too long: %s/%s\n", first, second);
        exit(2);
    }
}

static void OutOfMemory(void)
{
    fprintf(stderr, "floor: out of memory\n");
    exit(2);
}

static void AddPath(const char *relative)
{
    size_t length = strlen(relative) + 1;
    if (PathTextSize + length > PathTextCapacity) {
        PathTextCapacity = PathTextCapacity ? PathTextCapacity * 2 : (1u << 20);
        PathText = (char *)realloc(PathText, PathTextCapacity);
        if (!PathText)
            OutOfMemory();
    }
    if (PathCount == PathCapacity) {
        PathCapacity = PathCapacity ? PathCapacity * 2 : 4096;
        PathStarts = (size_t *)realloc(PathStarts, PathCapacity * sizeof *PathStarts);
        if (!PathStarts)
            OutOfMemory();
    }
    memcpy(PathText + PathTextSize, relative, length);
    PathStarts[PathCount++] = PathTextSize;
    PathTextSize += length;
}

// Lists the directory at relative (empty for the root), depth first. Under copy mode each
// subdirectory is made under the destination before it is walked.
static void WalkTree(const char *relative)
{
    char path[PATH_SIZE];
    JoinInto(path, sizeof path, SourceRoot, relative);
    DIR *directory = opendir(path);
    if (!directory) {
        __atomic_add_fetch(&FailureCount, 1, __ATOMIC_RELAXED);
        return;
    }
    struct dirent *entry;
    char child[PATH_SIZE];
    while ((entry = readdir(directory)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        if (*relative)
            JoinInto(child, sizeof child, relative, entry->d_name);
        else
            JoinInto(child, sizeof child, entry->d_name, "");
        if (entry->d_type == DT_DIR) {
            if (CopyMode) {
                char made[PATH_SIZE];
                JoinInto(made, sizeof made, DestinationRoot, child);
                if (mkdir(made, 0777) != 0 && errno != EEXIST)
                    __atomic_add_fetch(&FailureCount, 1, __ATOMIC_RELAXED);
            }
            WalkTree(child);
        } else if (entry->d_type == DT_REG) {
            AddPath(child);
        }
    }
    closedir(directory);
}

// Reads every byte of the open file fd, size bytes, in chunks; false when it ends early.
static int ReadAll(int fd, off_t size, char *buffer)
{
    off_t offset = 0;
    while (offset < size) {
        size_t want = (size_t)(size - offset) < CHUNK_SIZE ? (size_t)(size - offset) : CHUNK_SIZE;
        ssize_t got = read(fd, buffer, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return 0;
        offset += got;
    }
    return 1;
}

static int OpenSized(const char *path, struct stat *st)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Opens relative for reading beneath the directory dirFd without following any symbolic link
// on the way; fails with ELOOP on a link, EXDEV on a path that would leave dirFd, and ENOSYS
// where the kernel has no openat2.
static int OpenBeneath(int dirFd, const char *relative)
{
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    return (int)syscall(SYS_openat2, dirFd, relative, &how, sizeof how);
}

// Opens one file of a pair as uptree does and fstats it: a source file (path relative to the
// source root) beneath SourceRootFd, a destination file by its path. Returns the descriptor, or
// -1 with errno set; EAGAIN means that another process holds the file open for writing. The
// read lease taken right after the open stays until the close for a file of up to
// LEASE_HOLD_LIMIT bytes and is given back at once for a larger one. Any other refusal of the
// lease (EACCES for a file of another owner, EINVAL where the file system has no leases) only
// means that the probe cannot be made here, and the file is read without it.
static int OpenGuarded(const char *path, int isSource, struct stat *st)
{
    int fd = isSource ? OpenBeneath(SourceRootFd, path) : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int leased = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    if (!leased && errno == EAGAIN) {
        close(fd);
        errno = EAGAIN;
        return -1;
    }
    if (fstat(fd, st) != 0) {
        close(fd);
        return -1;
    }
    if (leased && st->st_size > LEASE_HOLD_LIMIT)
        fcntl(fd, F_SETLEASE, F_UNLCK);
    return fd;
}

// The read floor for one pair; under guarded mode source is relative to the source root. The
// chunks alternate between the two files, as a comparison reads them.
static int ReadPair(const char *source, const char *destination, char *first, char *second)
{
    struct stat sourceStat, destinationStat;
    int sourceFd = GuardedMode ? OpenGuarded(source, 1, &sourceStat)
                               : OpenSized(source, &sourceStat);
    if (sourceFd < 0)
        return 0;
    int destinationFd = GuardedMode ? OpenGuarded(destination, 0, &destinationStat)
                                    : OpenSized(destination, &destinationStat);
    if (destinationFd < 0) {
        int missing = errno == ENOENT; // a missing destination is an answer, not a failure
        close(sourceFd);
        return missing;
    }
    int ok = 1;
    off_t size = sourceStat.st_size < destinationStat.st_size ? sourceStat.st_size
                                                              : destinationStat.st_size;
    for (off_t offset = 0; ok && offset < size; offset += CHUNK_SIZE) {
        off_t count = size - offset < CHUNK_SIZE ? size - offset : CHUNK_SIZE;
        ok = ReadAll(sourceFd, count, first) && ReadAll(destinationFd, count, second);
    }
    close(destinationFd);
    close(sourceFd);
    return ok;
}

// The copy floor for one file.
static int CopyOne(const char *source, const char *destination, long serial, int thread)
{
    struct stat st;
    int sourceFd = OpenSized(source, &st);
    if (sourceFd < 0)
        return 0;
    char temporary[PATH_SIZE + 64];
    const char *slash = strrchr(destination, '/');
    int directoryLength = slash ? (int)(slash - destination) : 1;
    snprintf(temporary, sizeof temporary, "%.*s/.floor-%d-%ld", directoryLength,
             slash ? destination : ".", thread, serial);
    int targetFd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (targetFd < 0) {
        close(sourceFd);
        return 0;
    }
    int ok = 1;
    off_t offset = 0;
    while (ok && offset < st.st_size) {
        size_t want = (size_t)(st.st_size - offset) < COPY_RANGE_CHUNK
                          ? (size_t)(st.st_size - offset)
                          : COPY_RANGE_CHUNK;
        ssize_t copied = copy_file_range(sourceFd, NULL, targetFd, NULL, want, 0);
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied <= 0)
            ok = 0;
        else
            offset += copied;
    }
    struct stat now;
    if (ok && (fstat(sourceFd, &now) != 0 || now.st_size != st.st_size ||
               now.st_mtim.tv_sec != st.st_mtim.tv_sec || now.st_mtim.tv_nsec != st.st_mtim.tv_nsec))
        ok = 0;
    if (ok && fchmod(targetFd, st.st_mode & 0777) != 0)
        ok = 0;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (ok && futimens(targetFd, times) != 0)
        ok = 0;
    close(sourceFd);
    if (close(targetFd) != 0)
        ok = 0;
    if (ok && rename(temporary, destination) != 0)
        ok = 0;
    if (!ok)
        unlink(temporary);
    return ok;
}

static void *WorkerMain(void *parameter)
{
    int thread = (int)(intptr_t)parameter;
    char *buffers = (char *)malloc(2 * CHUNK_SIZE);
    if (!buffers)
        OutOfMemory();
    char source[PATH_SIZE];
    char destination[PATH_SIZE];
    for (;;) {
        size_t index = __atomic_fetch_add(&NextPath, 1, __ATOMIC_RELAXED);
        if (index >= PathCount)
            break;
        const char *relative = PathText + PathStarts[index];
        JoinInto(destination, sizeof destination, DestinationRoot, relative);
        int ok;
        if (GuardedMode) {
            // The source is reached from the root descriptor, by its relative path alone.
            ok = ReadPair(relative, destination, buffers, buffers + CHUNK_SIZE);
        } else {
            JoinInto(source, sizeof source, SourceRoot, relative);
            ok = CopyMode ? CopyOne(source, destination, (long)index, thread)
                          : ReadPair(source, destination, buffers, buffers + CHUNK_SIZE);
        }
        if (!ok)
            __atomic_add_fetch(&FailureCount, 1, __ATOMIC_RELAXED);
    }
    free(buffers);
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 5 ||
        (strcmp(argv[1], "read") != 0 && strcmp(argv[1], "guarded") != 0 &&
         strcmp(argv[1], "copy") != 0)) {
        fprintf(stderr, "usage: floor read|guarded|copy SOURCE DESTINATION [THREADS]\n");
        return 2;
    }
    CopyMode = strcmp(argv[1], "copy") == 0;
    GuardedMode = strcmp(argv[1], "guarded") == 0;
    snprintf(SourceRoot, sizeof SourceRoot, "%s", argv[2]);
    snprintf(DestinationRoot, sizeof DestinationRoot, "%s", argv[3]);
    int threads = argc == 5 ? atoi(argv[4]) : 8;
    if (threads < 1 || threads > MAX_THREADS) {
        fprintf(stderr, "floor: THREADS must be 1 to %d\n", MAX_THREADS);
        return 2;
    }

    if (GuardedMode) {
        // A writer that opens a file while a lease is held sends SIGIO, which would end the
        // process; uptree ignores it for the same reason.
        signal(SIGIO, SIG_IGN);
        SourceRootFd = open(SourceRoot, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (SourceRootFd < 0) {
            fprintf(stderr, "floor: cannot open %s: %s\n", SourceRoot, strerror(errno));
            return 2;
        }
        // Without openat2 every pair would fail, and the time would be that of the failures.
        int probe = OpenBeneath(SourceRootFd, ".");
        if (probe < 0 && errno == ENOSYS) {
            fprintf(stderr, "floor: guarded needs openat2, which this kernel lacks\n");
            return 2;
        }
        if (probe >= 0)
            close(probe);
    }

    WalkTree("");
    pthread_t ids[MAX_THREADS];
    for (int i = 0; i < threads; ++i) {
        if (pthread_create(&ids[i], NULL, WorkerMain, (void *)(intptr_t)i) != 0) {
            fprintf(stderr, "floor: cannot start a thread\n");
            return 2;
        }
    }
    for (int i = 0; i < threads; ++i)
        pthread_join(ids[i], NULL);
    if (FailureCount > 0) {
        fprintf(stderr, "floor: %ld of %zu files could not be handled\n", FailureCount, PathCount);
        return 1;
    }
    return 0;
}
