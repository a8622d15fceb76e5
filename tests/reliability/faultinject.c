/* faultinject.c: makes chosen system and library calls fail, for tests only (LD_PRELOAD).
 *
 * The rules come from the environment variable UPTREE_FAULTS, separated by ';':
 *
 *     call:occasion:action[:option]...
 *
 *   call      read, pread, write, pwrite, open (open, openat, and openat2 made through
 *             syscall), openat2 (that one alone: "openat2:*:ENOSYS" makes a kernel without it),
 *             rename (rename, renameat, renameat2), link (link, linkat), unlink (unlink,
 *             unlinkat), fsync, fdatasync, copy_file_range, readdir, pthread_create, malloc,
 *             calloc
 *   occasion  N   the Nth matching call only (counting from 1)
 *             N+  the Nth matching call and every later one
 *             *   every matching call
 *   action    an errno name (EIO, ENOSPC, EINTR, ...) or number: the call fails with it
 *             null       malloc and calloc return NULL (with ENOMEM)
 *             short=N    read, pread, write, pwrite and copy_file_range move at most N bytes
 *             pause=DIR  creates DIR/paused holding the process id, waits (at most 20 s) until
 *                        DIR/resume exists, then makes the call as usual: lets a test act in the
 *                        middle of a run, or kill it there
 *   option    path=TEXT  only calls whose path (or the path of whose descriptor) holds TEXT; a
 *                        path relative to a directory descriptor (openat, renameat2, linkat,
 *                        unlinkat) is matched as the directory's path, a slash and the name
 *             size=N     only allocations of exactly N bytes
 *             tmpfile    only opens with O_TMPFILE (the unnamed file that receives a copy)
 *             noreplace  only renames with RENAME_NOREPLACE: "rename:*:EINVAL:noreplace" makes a
 *                        file system that cannot rename without replacing
 *
 * A call counts towards a rule's occasion only when it matches the rule's call and options, and
 * no earlier rule made it fail (rules are tried in their order; a pause fails nothing). When
 * UPTREE_FAULT_LOG names a file, every injected fault appends one line to it, so that a test can
 * tell a fault that struck from one that never did. Nothing here allocates memory or uses stdio,
 * so the hooks are safe inside the allocator and the I/O paths they replace.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

enum Call {
    CALL_READ, CALL_PREAD, CALL_WRITE, CALL_PWRITE, CALL_OPEN, CALL_OPENAT2, CALL_RENAME,
    CALL_LINK, CALL_UNLINK, CALL_FSYNC, CALL_FDATASYNC, CALL_COPY_FILE_RANGE, CALL_READDIR,
    CALL_PTHREAD_CREATE, CALL_MALLOC, CALL_CALLOC, CALL_COUNT
};

static const char *const CallNames[CALL_COUNT] = {
    "read", "pread", "write", "pwrite", "open", "openat2", "rename", "link", "unlink", "fsync",
    "fdatasync", "copy_file_range", "readdir", "pthread_create", "malloc", "calloc",
};

enum Action { ACTION_ERRNO, ACTION_SHORT, ACTION_PAUSE };

#define MAX_RULES 16
#define TEXT_SIZE 512

struct Rule {
    int call;
    long first;   /* the first occasion that fails, counting from 1 */
    int onward;   /* and every later one */
    int action;
    int error;
    long limit;   /* short=N */
    long size;    /* size=N, or -1 */
    char path[TEXT_SIZE];
    char pauseDir[TEXT_SIZE];
    long seen;    /* matching calls so far */
};

static struct Rule Rules[MAX_RULES];
static int RuleCount;
static int Ready;
static int LogFd = -1;

/* ---- the real functions ---- */

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);

static void *Real(const char *name)
{
    void *function = dlsym(RTLD_NEXT, name);
    if (!function)
        abort();
    return function;
}

#define REAL(name) \
    static __typeof__(&name) real_##name; \
    if (!real_##name) \
        real_##name = (__typeof__(&name))Real(#name)

/* ---- parsing, without the allocator ---- */

struct ErrnoName {
    const char *name;
    int value;
};

static const struct ErrnoName ErrnoNames[] = {
    {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EINTR", EINTR}, {"ENOSYS", ENOSYS}, {"EXDEV", EXDEV},
    {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EPERM", EPERM},
    {"ENAMETOOLONG", ENAMETOOLONG}, {"EOPNOTSUPP", EOPNOTSUPP}, {"EDQUOT", EDQUOT},
    {"EROFS", EROFS}, {"EINVAL", EINVAL}, {"EBADF", EBADF}, {"EMFILE", EMFILE},
    {"ENFILE", ENFILE}, {"ENOBUFS", ENOBUFS}, {"EFBIG", EFBIG}, {"ENOENT", ENOENT},
    {"EEXIST", EEXIST}, {"EBUSY", EBUSY}, {"ETXTBSY", ETXTBSY},
};

static long ParseLong(const char *text, size_t length, int *ok)
{
    long value = 0;
    *ok = length > 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            *ok = 0;
            return 0;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

static int Equal(const char *text, size_t length, const char *word)
{
    return strlen(word) == length && memcmp(text, word, length) == 0;
}

static int StartsWith(const char *text, size_t length, const char *prefix)
{
    size_t prefixLength = strlen(prefix);
    return length >= prefixLength && memcmp(text, prefix, prefixLength) == 0;
}

static void CopyText(char *out, const char *text, size_t length)
{
    if (length >= TEXT_SIZE)
        length = TEXT_SIZE - 1;
    memcpy(out, text, length);
    out[length] = 0;
}

static void Complain(const char *rule, size_t length)
{
    static const char message[] = "faultinject: bad rule: ";
    syscall(SYS_write, 2, message, sizeof message - 1);
    syscall(SYS_write, 2, rule, length);
    syscall(SYS_write, 2, "\n", 1);
    _exit(125);
}

/* Parses one rule of the given length; exits with status 125 when it makes no sense, so that a
 * mistyped rule never passes for a fault that did not strike. */
static void ParseRule(const char *rule, size_t length)
{
    if (RuleCount == MAX_RULES)
        Complain(rule, length);
    struct Rule *r = &Rules[RuleCount];
    memset(r, 0, sizeof *r);
    r->size = -1;
    int field = 0;
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && rule[i] != ':')
            continue;
        const char *text = rule + start;
        size_t n = i - start;
        int ok = 1;
        if (field == 0) {
            r->call = -1;
            for (int c = 0; c < CALL_COUNT; ++c) {
                if (Equal(text, n, CallNames[c]))
                    r->call = c;
            }
            ok = r->call >= 0;
        } else if (field == 1) {
            if (Equal(text, n, "*")) {
                r->first = 1;
                r->onward = 1;
            } else if (n > 1 && text[n - 1] == '+') {
                r->first = ParseLong(text, n - 1, &ok);
                r->onward = 1;
            } else {
                r->first = ParseLong(text, n, &ok);
            }
            ok = ok && r->first >= 1;
        } else if (field == 2) {
            if (Equal(text, n, "null")) {
                r->action = ACTION_ERRNO;
                r->error = ENOMEM;
            } else if (StartsWith(text, n, "short=")) {
                r->action = ACTION_SHORT;
                r->limit = ParseLong(text + 6, n - 6, &ok);
            } else if (StartsWith(text, n, "pause=")) {
                r->action = ACTION_PAUSE;
                CopyText(r->pauseDir, text + 6, n - 6);
            } else {
                r->action = ACTION_ERRNO;
                r->error = 0;
                for (size_t e = 0; e < sizeof ErrnoNames / sizeof ErrnoNames[0]; ++e) {
                    if (Equal(text, n, ErrnoNames[e].name))
                        r->error = ErrnoNames[e].value;
                }
                if (!r->error)
                    r->error = (int)ParseLong(text, n, &ok);
                ok = ok && r->error > 0;
            }
        } else if (StartsWith(text, n, "path=")) {
            CopyText(r->path, text + 5, n - 5);
        } else if (StartsWith(text, n, "size=")) {
            r->size = ParseLong(text + 5, n - 5, &ok);
        } else if (Equal(text, n, "tmpfile")) {
            r->size = 1; /* open passes 1 as its size when it has O_TMPFILE, 0 otherwise */
        } else if (Equal(text, n, "noreplace")) {
            r->size = 1; /* rename passes 1 as its size when it has RENAME_NOREPLACE */
        } else {
            ok = 0;
        }
        if (!ok)
            Complain(rule, length);
        ++field;
        start = i + 1;
    }
    if (field < 3)
        Complain(rule, length);
    ++RuleCount;
}

__attribute__((constructor)) static void ReadRules(void)
{
    const char *rules = getenv("UPTREE_FAULTS");
    if (rules) {
        size_t start = 0, length = strlen(rules);
        for (size_t i = 0; i <= length; ++i) {
            if (i == length || rules[i] == ';') {
                if (i > start)
                    ParseRule(rules + start, i - start);
                start = i + 1;
            }
        }
    }
    const char *log = getenv("UPTREE_FAULT_LOG");
    if (log && *log)
        LogFd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                             0644);
    __atomic_store_n(&Ready, 1, __ATOMIC_RELEASE);
}

/* ---- matching ---- */

/* The path behind a descriptor, or "" when it has none. */
static void PathOfFd(int fd, char *out, size_t size)
{
    char link[64];
    int n = 0;
    const char *prefix = "/proc/self/fd/";
    while (prefix[n]) {
        link[n] = prefix[n];
        ++n;
    }
    char digits[16];
    int d = 0;
    unsigned value = fd < 0 ? 0 : (unsigned)fd;
    do {
        digits[d++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (d)
        link[n++] = digits[--d];
    link[n] = 0;
    long got = syscall(SYS_readlinkat, AT_FDCWD, link, out, size - 1);
    out[got > 0 ? got : 0] = 0;
}

static void AppendLog(const struct Rule *r, const char *path)
{
    if (LogFd < 0)
        return;
    char line[TEXT_SIZE + 64];
    size_t n = 0;
    const char *name = CallNames[r->call];
    while (*name)
        line[n++] = *name++;
    line[n++] = ' ';
    for (const char *p = path ? path : ""; *p && n < sizeof line - 2; ++p)
        line[n++] = *p;
    line[n++] = '\n';
    syscall(SYS_write, LogFd, line, n);
}

static void Pause(const char *directory)
{
    char paused[TEXT_SIZE + 16], resume[TEXT_SIZE + 16];
    size_t length = strlen(directory);
    memcpy(paused, directory, length);
    memcpy(paused + length, "/paused", 8);
    memcpy(resume, directory, length);
    memcpy(resume + length, "/resume", 8);
    /* The process id is written under a temporary name that is then renamed, so that a test
     * that sees DIR/paused can read the whole id from it. */
    char writing[TEXT_SIZE + 16];
    memcpy(writing, directory, length);
    memcpy(writing + length, "/pausing", 9);
    int fd = (int)syscall(SYS_openat, AT_FDCWD, writing, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                          0644);
    if (fd >= 0) {
        char digits[24];
        int d = (int)sizeof digits;
        unsigned long value = (unsigned long)syscall(SYS_getpid);
        do {
            digits[--d] = (char)('0' + value % 10);
            value /= 10;
        } while (value);
        syscall(SYS_write, fd, digits + d, sizeof digits - (size_t)d);
        syscall(SYS_close, fd);
        syscall(SYS_renameat, AT_FDCWD, writing, AT_FDCWD, paused);
    }
    struct stat st;
    for (int waited = 0; waited < 2000; ++waited) {
        if (syscall(SYS_newfstatat, AT_FDCWD, resume, &st, 0) == 0)
            return;
        struct timespec tick = {0, 10 * 1000 * 1000};
        nanosleep(&tick, NULL);
    }
}

/* The rule that strikes this call, or NULL. pathA and pathB are the call's paths, either may
 * be NULL; fdA and fdB its descriptors, -1 when it has none. */
static struct Rule *Strike(int call, const char *pathA, const char *pathB, int fdA, int fdB,
                           long size)
{
    if (!__atomic_load_n(&Ready, __ATOMIC_ACQUIRE))
        return NULL;
    for (int i = 0; i < RuleCount; ++i) {
        struct Rule *r = &Rules[i];
        if (r->call != call)
            continue;
        if (r->size >= 0 && r->size != size)
            continue;
        const char *matched = pathA;
        char fdPath[TEXT_SIZE * 2];
        if (r->path[0]) {
            int hit = (pathA && strstr(pathA, r->path)) || (pathB && strstr(pathB, r->path));
            if (hit) {
                matched = pathA && strstr(pathA, r->path) ? pathA : pathB;
            } else {
                for (int k = 0; k < 2 && !hit; ++k) {
                    int fd = k ? fdB : fdA;
                    if (fd < 0)
                        continue;
                    PathOfFd(fd, fdPath, sizeof fdPath);
                    hit = strstr(fdPath, r->path) != NULL;
                }
                matched = fdPath;
            }
            if (!hit)
                continue;
        }
        long occasion = __atomic_add_fetch(&r->seen, 1, __ATOMIC_SEQ_CST);
        if (occasion == r->first || (r->onward && occasion > r->first)) {
            AppendLog(r, matched);
            if (r->action == ACTION_PAUSE) {
                Pause(r->pauseDir); /* then the call is made; later rules may still count it */
                continue;
            }
            return r;
        }
    }
    return NULL;
}

static size_t Shorten(const struct Rule *r, size_t count)
{
    return (size_t)r->limit < count ? (size_t)r->limit : count;
}

/* The path that a call relative to directory descriptor dirfd names, for matching: path itself
 * when it is absolute or relative to the working directory, else the directory's path, a slash
 * and path. */
static const char *PathAt(int dirfd, const char *path, char *out, size_t size)
{
    if (!path || path[0] == '/' || dirfd == AT_FDCWD || !RuleCount ||
        !__atomic_load_n(&Ready, __ATOMIC_ACQUIRE))
        return path;
    PathOfFd(dirfd, out, size);
    size_t length = strlen(out);
    size_t name = strlen(path);
    if (length + 1 + name >= size)
        return path;
    out[length] = '/';
    memcpy(out + length + 1, path, name + 1);
    return out;
}

/* ---- the hooks ---- */

ssize_t read(int fd, void *buffer, size_t count)
{
    REAL(read);
    struct Rule *r = Strike(CALL_READ, NULL, NULL, fd, -1, -1);
    if (r && r->action == ACTION_ERRNO) {
        errno = r->error;
        return -1;
    }
    return real_read(fd, buffer, r ? Shorten(r, count) : count);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset)
{
    REAL(pread);
    struct Rule *r = Strike(CALL_PREAD, NULL, NULL, fd, -1, -1);
    if (r && r->action == ACTION_ERRNO) {
        errno = r->error;
        return -1;
    }
    return real_pread(fd, buffer, r ? Shorten(r, count) : count, offset);
}
ssize_t pread64(int fd, void *buffer, size_t count, off_t offset)
{
    return pread(fd, buffer, count, offset);
}

ssize_t write(int fd, const void *buffer, size_t count)
{
    REAL(write);
    struct Rule *r = Strike(CALL_WRITE, NULL, NULL, fd, -1, -1);
    if (r && r->action == ACTION_ERRNO) {
        errno = r->error;
        return -1;
    }
    return real_write(fd, buffer, r ? Shorten(r, count) : count);
}

ssize_t pwrite(int fd, const void *buffer, size_t count, off_t offset)
{
    REAL(pwrite);
    struct Rule *r = Strike(CALL_PWRITE, NULL, NULL, fd, -1, -1);
    if (r && r->action == ACTION_ERRNO) {
        errno = r->error;
        return -1;
    }
    return real_pwrite(fd, buffer, r ? Shorten(r, count) : count, offset);
}
ssize_t pwrite64(int fd, const void *buffer, size_t count, off_t offset)
{
    return pwrite(fd, buffer, count, offset);
}

static int TakesMode(int flags)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

int openat(int dirfd, const char *path, int flags, ...)
{
    REAL(openat);
    mode_t mode = 0;
    if (TakesMode(flags)) {
        va_list list;
        va_start(list, flags);
        mode = va_arg(list, mode_t);
        va_end(list);
    }
    char full[TEXT_SIZE * 2];
    struct Rule *r = Strike(CALL_OPEN, PathAt(dirfd, path, full, sizeof full), NULL, -1, -1,
                            (flags & O_TMPFILE) == O_TMPFILE ? 1 : 0);
    if (r) {
        errno = r->error;
        return -1;
    }
    return real_openat(dirfd, path, flags, mode);
}

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (TakesMode(flags)) {
        va_list list;
        va_start(list, flags);
        mode = va_arg(list, mode_t);
        va_end(list);
    }
    return openat(AT_FDCWD, path, flags, mode);
}
int open64(const char *path, int flags, ...) __attribute__((alias("open")));
int openat64(int dirfd, const char *path, int flags, ...) __attribute__((alias("openat")));

/* glibc has no openat2 wrapper, so the tool makes it through syscall, which is hooked here for
 * that one call; every other number goes straight on, this library's own calls included. The
 * six arguments are passed on whatever the call takes, as the system-call ABI ignores the rest. */
long syscall(long number, ...)
{
    REAL(syscall);
    va_list list;
    va_start(list, number);
    long a[6];
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(list, long);
    va_end(list);
#ifdef SYS_openat2
    if (number == SYS_openat2) {
        int dirfd = (int)a[0];
        const char *path = (const char *)a[1];
        /* The first field of struct open_how is the open flags. */
        uint64_t flags = *(const uint64_t *)a[2];
        char full[TEXT_SIZE * 2];
        const char *matched = PathAt(dirfd, path, full, sizeof full);
        long tmpfile = (flags & O_TMPFILE) == O_TMPFILE ? 1 : 0;
        struct Rule *r = Strike(CALL_OPENAT2, matched, NULL, -1, -1, tmpfile);
        if (!r)
            r = Strike(CALL_OPEN, matched, NULL, -1, -1, tmpfile);
        if (r) {
            errno = r->error;
            return -1;
        }
    }
#endif
    return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
              unsigned int flags)
{
    REAL(renameat2);
    char oldFull[TEXT_SIZE * 2], newFull[TEXT_SIZE * 2];
    struct Rule *r = Strike(CALL_RENAME, PathAt(newdirfd, newpath, newFull, sizeof newFull),
                            PathAt(olddirfd, oldpath, oldFull, sizeof oldFull), -1, -1,
                            (flags & RENAME_NOREPLACE) ? 1 : 0);
    if (r) {
        errno = r->error;
        return -1;
    }
    return real_renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath)
{
    return renameat2(olddirfd, oldpath, newdirfd, newpath, 0);
}

int rename(const char *oldpath, const char *newpath)
{
    return renameat2(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
}

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags)
{
    REAL(linkat);
    char oldFull[TEXT_SIZE * 2], newFull[TEXT_SIZE * 2];
    struct Rule *r = Strike(CALL_LINK, PathAt(newdirfd, newpath, newFull, sizeof newFull),
                            PathAt(olddirfd, oldpath, oldFull, sizeof oldFull), -1, -1, -1);
    if (r) {
        errno = r->error;
        return -1;
    }
    return real_linkat(olddirfd, oldpath, newdirfd, newpath, flags);
}

int link(const char *oldpath, const char *newpath)
{
    return linkat(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
}

int unlinkat(int dirfd, const char *path, int flags)
{
    REAL(unlinkat);
    char full[TEXT_SIZE * 2];
    struct Rule *r = Strike(CALL_UNLINK, PathAt(dirfd, path, full, sizeof full), NULL, -1, -1, -1);
    if (r) {
        errno = r->error;
        return -1;
    }
    return real_unlinkat(dirfd, path, flags);
}

int unlink(const char *path)
{
    return unlinkat(AT_FDCWD, path, 0);
}

int fsync(int fd)
{
    REAL(fsync);
    struct Rule *r = Strike(CALL_FSYNC, NULL, NULL, fd, -1, -1);
    if (r) {
        errno = r->error;
        return -1;
    }
    return real_fsync(fd);
}

int fdatasync(int fd)
{
    REAL(fdatasync);
    struct Rule *r = Strike(CALL_FDATASYNC, NULL, NULL, fd, -1, -1);
    if (r) {
        errno = r->error;
        return -1;
    }
    return real_fdatasync(fd);
}

ssize_t copy_file_range(int in, off_t *inOffset, int out, off_t *outOffset, size_t count,
                        unsigned int flags)
{
    REAL(copy_file_range);
    struct Rule *r = Strike(CALL_COPY_FILE_RANGE, NULL, NULL, in, out, -1);
    if (r && r->action == ACTION_ERRNO) {
        errno = r->error;
        return -1;
    }
    if (r && r->limit == 0)
        return 0;
    return real_copy_file_range(in, inOffset, out, outOffset, r ? Shorten(r, count) : count,
                                flags);
}

struct dirent *readdir(DIR *directory)
{
    REAL(readdir);
    struct Rule *r = Strike(CALL_READDIR, NULL, NULL, dirfd(directory), -1, -1);
    if (r) {
        errno = r->error;
        return NULL;
    }
    return real_readdir(directory);
}
struct dirent64 *readdir64(DIR *directory)
{
    return (struct dirent64 *)readdir(directory);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*routine)(void *),
                   void *argument)
{
    REAL(pthread_create);
    struct Rule *r = Strike(CALL_PTHREAD_CREATE, NULL, NULL, -1, -1, -1);
    if (r)
        return r->error; /* pthread functions return the error rather than set errno */
    return real_pthread_create(thread, attributes, routine, argument);
}

void *malloc(size_t size)
{
    struct Rule *r = RuleCount ? Strike(CALL_MALLOC, NULL, NULL, -1, -1, (long)size) : NULL;
    if (r) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    struct Rule *r =
        RuleCount ? Strike(CALL_CALLOC, NULL, NULL, -1, -1, (long)(count * size)) : NULL;
    if (r) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_calloc(count, size);
}
