// latencyfs.c: a read-only FUSE pass-through that answers every request late, as a network
// file system does, so that the benchmarks can show how uptree and its peers fare when each
// lookup costs a round trip.
//
//   latencyfs DELAY_US SOURCE MOUNTPOINT [FUSE options]
//
// Mounts the directory SOURCE at MOUNTPOINT. Every lookup and getattr, every open of a file or
// directory, every directory read and every file read sleeps DELAY_US microseconds before it is
// answered from the source tree; a release, a statfs or a readlink answers at once. Requests
// are served by libfuse's multithreaded loop (up to 256 threads, "-o max_threads=N" changes
// it), so that many requests in flight wait their delays at the same time, as they would on a
// network. Anything that would write is refused with EROFS.
//
// The kernel keeps names and attributes for libfuse's default second, but no file contents
// between opens (the page cache is dropped on every open), so each read of a file reaches the
// daemon. The process stays in the foreground until the file system is unmounted
// ("fusermount3 -u MOUNTPOINT" or "umount MOUNTPOINT"); it exits 0 then, 1 when the mount
// fails, 2 on a bad command line.
#define FUSE_USE_VERSION 314
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#define MAX_ARGUMENTS 64

static int SourceRoot = -1;    // the source directory, every path is opened relative to it
static long DelayNanoseconds;  // the fixed delay of every request that pays one

// Sleeps the fixed delay, through an interruption.
static void Delay(void)
{
    struct timespec left = {DelayNanoseconds / 1000000000L, DelayNanoseconds % 1000000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The path relative to the source root: "." for the root, the rest without its leading slash.
static const char *Relative(const char *path)
{
    while (*path == '/')
        ++path;
    return *path ? path : ".";
}

static void *LatencyInit(struct fuse_conn_info *connection, struct fuse_config *config)
{
    // The source's inode numbers pass through, so that a file keeps its identity as it would on
    // a network file system; reads in flight at once are limited by the loop's threads only.
    config->use_ino = 1;
    config->kernel_cache = 0;
    connection->max_background = 256;
    connection->congestion_threshold = 192;
    return NULL;
}

static int LatencyGetattr(const char *path, struct stat *st, struct fuse_file_info *file)
{
    Delay();
    int status = file ? fstat((int)file->fh, st)
                      : fstatat(SourceRoot, Relative(path), st, AT_SYMLINK_NOFOLLOW);
    return status == 0 ? 0 : -errno;
}

static int LatencyReadlink(const char *path, char *buffer, size_t size)
{
    ssize_t length = readlinkat(SourceRoot, Relative(path), buffer, size - 1);
    if (length < 0)
        return -errno;
    buffer[length] = '\0';
    return 0;
}

static int LatencyOpen(const char *path, struct fuse_file_info *file)
{
    Delay();
    if ((file->flags & O_ACCMODE) != O_RDONLY || (file->flags & O_TRUNC))
        return -EROFS;
    // The caller's O_NONBLOCK passes on, so that a FIFO in the source is not waited for here.
    int fd = openat(SourceRoot, Relative(path),
                    O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (file->flags & O_NONBLOCK));
    if (fd < 0)
        return -errno;
    file->fh = (uint64_t)fd;
    return 0;
}

static int LatencyRead(const char *path, char *buffer, size_t size, off_t offset,
                       struct fuse_file_info *file)
{
    (void)path;
    Delay();
    ssize_t got = pread((int)file->fh, buffer, size, offset);
    return got < 0 ? -errno : (int)got;
}

static int LatencyRelease(const char *path, struct fuse_file_info *file)
{
    (void)path;
    close((int)file->fh);
    return 0;
}

static int LatencyOpendir(const char *path, struct fuse_file_info *file)
{
    Delay();
    int fd = openat(SourceRoot, Relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR *directory = fdopendir(fd);
    if (!directory) {
        int error = errno;
        close(fd);
        return -error;
    }
    file->fh = (uint64_t)(uintptr_t)directory;
    return 0;
}

// The whole listing in one answer (offsets of 0), so that a directory costs one delay however
// many entries it has; libfuse hands it to the kernel in pieces.
static int LatencyReaddir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t offset,
                          struct fuse_file_info *file, enum fuse_readdir_flags flags)
{
    (void)path;
    (void)offset;
    (void)flags;
    Delay();
    DIR *directory = (DIR *)(uintptr_t)file->fh;
    rewinddir(directory);
    struct dirent *entry;
    while ((errno = 0, entry = readdir(directory)) != NULL) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = entry->d_ino;
        st.st_mode = (mode_t)DTTOIF(entry->d_type);
        if (fill(buffer, entry->d_name, &st, 0, (enum fuse_fill_dir_flags)0))
            break;
    }
    return errno ? -errno : 0;
}

static int LatencyReleasedir(const char *path, struct fuse_file_info *file)
{
    (void)path;
    closedir((DIR *)(uintptr_t)file->fh);
    return 0;
}

static int LatencyStatfs(const char *path, struct statvfs *st)
{
    (void)path;
    return fstatvfs(SourceRoot, st) == 0 ? 0 : -errno;
}

static const struct fuse_operations LatencyOperations = {
    .getattr = LatencyGetattr,
    .readlink = LatencyReadlink,
    .open = LatencyOpen,
    .read = LatencyRead,
    .statfs = LatencyStatfs,
    .release = LatencyRelease,
    .opendir = LatencyOpendir,
    .readdir = LatencyReaddir,
    .releasedir = LatencyReleasedir,
    .init = LatencyInit,
};

int main(int argc, char **argv)
{
    if (argc < 4 || argc - 1 > MAX_ARGUMENTS) {
        fprintf(stderr, "usage: latencyfs DELAY_US SOURCE MOUNTPOINT [FUSE options]\n");
        return 2;
    }
    char *end;
    long delay = strtol(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || delay < 0 || delay > 10000000L) {
        fprintf(stderr, "latencyfs: DELAY_US must be 0 to 10000000\n");
        return 2;
    }
    DelayNanoseconds = delay * 1000L;
    SourceRoot = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (SourceRoot < 0) {
        fprintf(stderr, "latencyfs: cannot open %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    // A sleep may otherwise end up to 50 us late (the default timer slack), which the threads
    // that libfuse starts inherit.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

    // fuse_main gets: the program name, the mount point, foreground, a read-only mount, the
    // default thread limit (before the caller's options, which may change it), then the rest.
    char *arguments[MAX_ARGUMENTS + 8];
    int count = 0;
    arguments[count++] = argv[0];
    arguments[count++] = argv[3];
    arguments[count++] = (char *)"-f";
    arguments[count++] = (char *)"-o";
    arguments[count++] = (char *)"ro,fsname=latencyfs,max_threads=256,max_idle_threads=256";
    for (int i = 4; i < argc; ++i)
        arguments[count++] = argv[i];
    arguments[count] = NULL;
    return fuse_main(count, arguments, &LatencyOperations, NULL) == 0 ? 0 : 1;
}
