// make_tree.cpp: deterministic workloads for the benchmarks.
//
//   make_tree small ROOT DIRS FILES_PER_DIR MIN_BYTES MAX_BYTES
//       ROOT/dNNNN/fNNNN.dat, sizes and contents drawn from a fixed seed, so every run of the
//       benchmarks measures the same tree.
//   make_tree large ROOT COUNT MIB
//       ROOT/bigNN.dat, COUNT files of MIB MiB each.
//   make_tree mutate ROOT EVERY
//       In a copy of a "small" tree: changes one byte in the middle of every EVERY-th file
//       (size kept, so the file must be read to tell) and deletes every EVERY-th file of another
//       phase, so that 1/EVERY of the files differ and 1/EVERY are missing.
//   make_tree lastbyte ROOT
//       Flips the last byte of every file directly under ROOT.
//
// Prints nothing on success; exits 1 with a message on failure.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define WRITE_BUFFER_SIZE (1u << 20)
#define PATH_SIZE 4096

static uint64_t NextRandom(uint64_t *state)
{
    // splitmix64: small, fast and the same on every machine.
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

static void Fail(const char *what, const char *path)
{
    fprintf(stderr, "make_tree: %s %s: %s\n", what, path, strerror(errno));
    exit(1);
}

static void FillRandom(unsigned char *buffer, size_t count, uint64_t *state)
{
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t value = NextRandom(state);
        memcpy(buffer + i, &value, 8);
    }
    if (i < count) {
        uint64_t value = NextRandom(state);
        memcpy(buffer + i, &value, count - i);
    }
}

static void WriteFile(const char *path, uint64_t size, uint64_t seed, unsigned char *buffer)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        Fail("cannot create", path);
    uint64_t state = seed;
    while (size > 0) {
        size_t count = size < WRITE_BUFFER_SIZE ? (size_t)size : WRITE_BUFFER_SIZE;
        FillRandom(buffer, count, &state);
        size_t done = 0;
        while (done < count) {
            ssize_t written = write(fd, buffer + done, count - done);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                Fail("cannot write", path);
            }
            done += (size_t)written;
        }
        size -= count;
    }
    if (close(fd) != 0)
        Fail("cannot close", path);
}

static void MakeDirectory(const char *path)
{
    if (mkdir(path, 0755) != 0 && errno != EEXIST)
        Fail("cannot create directory", path);
}

static long ParseCount(const char *text)
{
    char *end;
    long value = strtol(text, &end, 10);
    if (*end || value < 0) {
        fprintf(stderr, "make_tree: not a count: %s\n", text);
        exit(1);
    }
    return value;
}

static void MakeSmall(const char *root, long dirs, long files, long minBytes, long maxBytes)
{
    unsigned char *buffer = (unsigned char *)malloc(WRITE_BUFFER_SIZE);
    if (!buffer)
        Fail("out of memory for", root);
    MakeDirectory(root);
    uint64_t sizes = 12345;
    char path[PATH_SIZE];
    for (long d = 0; d < dirs; ++d) {
        snprintf(path, sizeof path, "%s/d%04ld", root, d);
        MakeDirectory(path);
        for (long f = 0; f < files; ++f) {
            snprintf(path, sizeof path, "%s/d%04ld/f%04ld.dat", root, d, f);
            uint64_t span = (uint64_t)(maxBytes - minBytes + 1);
            uint64_t size = (uint64_t)minBytes + NextRandom(&sizes) % span;
            WriteFile(path, size, (uint64_t)(d * files + f) * 7919u + 1, buffer);
        }
    }
    free(buffer);
}

static void MakeLarge(const char *root, long count, long mib)
{
    unsigned char *buffer = (unsigned char *)malloc(WRITE_BUFFER_SIZE);
    if (!buffer)
        Fail("out of memory for", root);
    MakeDirectory(root);
    char path[PATH_SIZE];
    for (long i = 0; i < count; ++i) {
        snprintf(path, sizeof path, "%s/big%02ld.dat", root, i);
        WriteFile(path, (uint64_t)mib << 20, (uint64_t)i + 99, buffer);
    }
    free(buffer);
}

// Flips one byte of the file at path: the middle one, or the last one when last is non-zero.
static void FlipByte(const char *path, int last)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        Fail("cannot open", path);
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size == 0)
        Fail("cannot size", path);
    off_t offset = last ? st.st_size - 1 : st.st_size / 2;
    unsigned char byte;
    if (pread(fd, &byte, 1, offset) != 1)
        Fail("cannot read", path);
    byte ^= 0x5A;
    if (pwrite(fd, &byte, 1, offset) != 1)
        Fail("cannot write", path);
    close(fd);
}

static void Mutate(const char *root, long every)
{
    // The tree made by MakeSmall: walk its directories in name order so that the choice of
    // files does not depend on the order the file system lists them.
    char path[PATH_SIZE];
    long index = 0;
    for (long d = 0;; ++d) {
        snprintf(path, sizeof path, "%s/d%04ld", root, d);
        struct stat st;
        if (stat(path, &st) != 0)
            break;
        for (long f = 0;; ++f, ++index) {
            snprintf(path, sizeof path, "%s/d%04ld/f%04ld.dat", root, d, f);
            if (stat(path, &st) != 0)
                break;
            if (index % every == 0)
                FlipByte(path, 0);
            else if (index % every == every / 2 && unlink(path) != 0)
                Fail("cannot delete", path);
        }
    }
}

static void FlipLastBytes(const char *root)
{
    DIR *directory = opendir(root);
    if (!directory)
        Fail("cannot list", root);
    struct dirent *entry;
    char path[PATH_SIZE];
    while ((entry = readdir(directory)) != NULL) {
        if (entry->d_type != DT_REG)
            continue;
        snprintf(path, sizeof path, "%s/%s", root, entry->d_name);
        FlipByte(path, 1);
    }
    closedir(directory);
}

static void Usage(void)
{
    fprintf(stderr, "usage: make_tree small ROOT DIRS FILES_PER_DIR MIN_BYTES MAX_BYTES\n"
                    "       make_tree large ROOT COUNT MIB\n"
                    "       make_tree mutate ROOT EVERY\n"
                    "       make_tree lastbyte ROOT\n");
    exit(1);
}

int main(int argc, char **argv)
{
    if (argc < 3)
        Usage();
    const char *mode = argv[1];
    if (strcmp(mode, "small") == 0 && argc == 7)
        MakeSmall(argv[2], ParseCount(argv[3]), ParseCount(argv[4]), ParseCount(argv[5]),
                  ParseCount(argv[6]));
    else if (strcmp(mode, "large") == 0 && argc == 5)
        MakeLarge(argv[2], ParseCount(argv[3]), ParseCount(argv[4]));
    else if (strcmp(mode, "mutate") == 0 && argc == 4 && ParseCount(argv[3]) > 1)
        Mutate(argv[2], ParseCount(argv[3]));
    else if (strcmp(mode, "lastbyte") == 0 && argc == 3)
        FlipLastBytes(argv[2]);
    else
        Usage();
    return 0;
}
