// ReplaceWithCopy of the POSIX layer: what a copy carries over, how it replaces its destination,
// and that a failed copy leaves the destination and its directory as they were.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "tests/fixture.h"
#include "tests/posix/writer.h"
#include "platform/win32.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Uses lstat, so a symbolic link is reported as itself and not as its target. A failed lookup is
// recorded but does not stop the test: the caller then gets an all-zero struct, which S_ISREG
// rejects.
struct stat StatOf(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The same seed gives the same bytes on every run, so a failure can be reproduced. Each byte is
// the low eight bits of one draw.
std::string RandomBytes(size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char &byte : bytes)
        byte = (char)(generator() & 0xFF);
    return bytes;
}

TEST(CopyTest, CopiesContentPermissionBitsAndTimes)
{
    struct Case {
        mode_t source;
        mode_t copy; // set-user and set-group ID never carry over
    } cases[] = {{0644, 0644}, {0400, 0400}, {0751, 0751}, {04755, 0755}, {02750, 0750}};
    for (const Case &c : cases) {
        char trace[16];
        snprintf(trace, sizeof trace, "mode %04o", (unsigned)c.source);
        SCOPED_TRACE(trace);
        TempTree tree;
        tree.Write("src", "some content\n");
        // chmod is not subject to the umask, so the source has exactly the mode of the case.
        ASSERT_EQ(chmod(tree.Path("src").c_str(), c.source), 0);
        // Access time first, then modification time. 987654321 ns is not a multiple of 100, so a
        // copy that went through 100 ns ticks would end in 300 and fail the check below.
        struct timespec times[2] = {{1200000000, 111}, {1300000000, 987654321}};
        // Set after the content is written, since a write would replace the modification time.
        ASSERT_EQ(utimensat(AT_FDCWD, tree.Path("src").c_str(), times, 0), 0);

        ASSERT_TRUE(ReplaceWithCopy(tree.Path("src").c_str(), tree.Path("dst").c_str()))
            << GetLastError();
        // Before the content is read back, which may update the access time.
        struct stat copy = StatOf(tree.Path("dst"));
        EXPECT_EQ(tree.Read("dst"), "some content\n");
        EXPECT_TRUE(S_ISREG(copy.st_mode));
        // 07777 drops the file type but keeps the set-ID and sticky bits, so a 04755 source whose
        // copy kept set-user ID would show 04755 here instead of 0755.
        EXPECT_EQ(copy.st_mode & 07777, c.copy);
        EXPECT_EQ(copy.st_mtim.tv_sec, times[1].tv_sec);
        EXPECT_EQ(copy.st_mtim.tv_nsec, times[1].tv_nsec);
        EXPECT_EQ(copy.st_atim.tv_sec, times[0].tv_sec);
        // The copy is complete: nothing else was left in the directory.
        EXPECT_EQ(tree.List().size(), 2u);
    }
}

TEST(CopyTest, ReplacesTheDestinationByRenameEvenWhenItIsReadOnly)
{
    for (mode_t destinationMode : {0644, 0444}) {
        SCOPED_TRACE(destinationMode == 0444 ? "read-only" : "writable");
        TempTree tree;
        tree.Write("src", "new content");
        // Longer than the new content, so a write in place without truncation would leave a
        // visible tail.
        tree.Write("dst", "old content, longer than the new");
        ASSERT_EQ(chmod(tree.Path("dst").c_str(), destinationMode), 0);
        // A second name of the old destination shows whether it was written in place.
        ASSERT_EQ(link(tree.Path("dst").c_str(), tree.Path("old").c_str()), 0);
        // The name "old" keeps this inode in use, so the new file cannot be given the same number
        // by reuse and the comparison below is reliable.
        ino_t before = StatOf(tree.Path("dst")).st_ino;

        ASSERT_TRUE(ReplaceWithCopy(tree.Path("src").c_str(), tree.Path("dst").c_str()))
            << GetLastError();
        EXPECT_EQ(tree.Read("dst"), "new content");
        EXPECT_NE(StatOf(tree.Path("dst")).st_ino, before);
        EXPECT_EQ(tree.Read("old"), "old content, longer than the new");
        // src, dst and old; a fourth entry would be a leftover temporary.
        EXPECT_EQ(tree.List().size(), 3u);
    }
}

TEST(CopyTest, ReplacesALinkAtTheDestinationRatherThanWritingThroughIt)
{
    TempTree tree;
    tree.Write("src", "new");
    tree.Write("elsewhere", "untouched");
    // The relative target resolves from the link's own directory, so the link does lead to the
    // tree's "elsewhere".
    ASSERT_EQ(symlink("elsewhere", tree.Path("dst").c_str()), 0);
    ASSERT_TRUE(ReplaceWithCopy(tree.Path("src").c_str(), tree.Path("dst").c_str()))
        << GetLastError();
    EXPECT_TRUE(S_ISREG(StatOf(tree.Path("dst")).st_mode));
    EXPECT_EQ(tree.Read("dst"), "new");
    EXPECT_EQ(tree.Read("elsewhere"), "untouched");
}

TEST(CopyTest, CopiesSeveralMegabytesExactly)
{
    TempTree tree;
    // 5255225 bytes, an odd count, so copying in blocks of any even size ends with a partial
    // block.
    std::string content = RandomBytes(5 * 1024 * 1024 + 12345, 7);
    tree.Write("src", content);
    ASSERT_TRUE(ReplaceWithCopy(tree.Path("src").c_str(), tree.Path("dst").c_str()))
        << GetLastError();
    // Compared with == inside EXPECT_TRUE so that a failure does not print megabytes of binary
    // data.
    EXPECT_TRUE(tree.Read("dst") == content);
}

TEST(CopyTest, CopiesAnEmptyFile)
{
    TempTree tree;
    tree.Write("src", "");
    tree.Write("dst", "something");
    ASSERT_TRUE(ReplaceWithCopy(tree.Path("src").c_str(), tree.Path("dst").c_str()));
    EXPECT_EQ(StatOf(tree.Path("dst")).st_size, 0);
}

// Every refused copy: the error, and the directory exactly as it was (the destination intact,
// no temporary left behind).
TEST(CopyTest, ARefusedCopyChangesNothing)
{
    // The two bad destination paths differ in their error: "no" does not exist, which gives
    // ERROR_FILE_NOT_FOUND, while "dst" exists as a regular file and cannot be a directory, which
    // gives ERROR_PATH_NOT_FOUND.
    struct Case {
        const char *what;
        const char *source;
        const char *destination;
        DWORD error;
    } cases[] = {
        {"onto itself", "src", "src", ERROR_SHARING_VIOLATION},
        {"onto a hard link of itself", "src", "hard", ERROR_SHARING_VIOLATION},
        {"onto a link to itself", "src", "link-to-src", ERROR_SHARING_VIOLATION},
        {"destination is a directory", "src", "dir", ERROR_ACCESS_DENIED},
        {"missing destination directory", "src", "no/dst", ERROR_FILE_NOT_FOUND},
        {"destination under a file", "src", "dst/x", ERROR_PATH_NOT_FOUND},
        {"missing source", "missing", "dst", ERROR_FILE_NOT_FOUND},
        {"source is a directory", "dir", "dst", ERROR_ACCESS_DENIED},
        {"source is a FIFO", "fifo", "dst", ERROR_ACCESS_DENIED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        tree.Write("src", "source");
        tree.Write("dst", "destination");
        tree.MakeDir("dir");
        ASSERT_EQ(link(tree.Path("src").c_str(), tree.Path("hard").c_str()), 0);
        ASSERT_EQ(symlink("src", tree.Path("link-to-src").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", tree.Path("dangling").c_str()), 0);
        // Nothing writes to this FIFO, so a copy that opened it with a blocking read would hang
        // the test.
        ASSERT_EQ(mkfifo(tree.Path("fifo").c_str(), 0600), 0);
        std::map<std::string, std::string> before = tree.List();

        EXPECT_FALSE(
            ReplaceWithCopy(tree.Path(c.source).c_str(), tree.Path(c.destination).c_str()));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(tree.List(), before);
    }
}

TEST(CopyTest, ASourceOpenForWritingIsNotCopied)
{
    TempTree tree;
    std::string why;
    if (!LeasesWorkIn(tree.root, &why))
        GTEST_SKIP() << why;
    tree.Write("src", "being written");
    tree.Write("dst", "old");
    OtherWriter writer;
    ASSERT_TRUE(writer.Start(tree.Path("src")));
    EXPECT_FALSE(ReplaceWithCopy(tree.Path("src").c_str(), tree.Path("dst").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    EXPECT_EQ(tree.Read("dst"), "old");
    // The same call must now succeed, which shows that the open writer alone caused the refusal.
    writer.Stop();
    EXPECT_TRUE(ReplaceWithCopy(tree.Path("src").c_str(), tree.Path("dst").c_str()));
    EXPECT_EQ(tree.Read("dst"), "being written");
}

// A copy that fails half way, once the new file holds data: a file-size limit makes the writes
// fail (as a full disk would) in a child process, so that the limit binds nothing else.
TEST(CopyTest, ACopyThatFailsHalfWayLeavesTheDestinationAndNoTemporary)
{
    for (bool destinationExists : {true, false}) {
        SCOPED_TRACE(destinationExists ? "replacing" : "creating");
        TempTree tree;
        tree.Write("src", RandomBytes(3 * 1024 * 1024, 3));
        if (destinationExists)
            tree.Write("dst", "old content");
        std::map<std::string, std::string> before = tree.List();

        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit on each path. Returning would run the destructor of its
        // TempTree and go on with the test in a second process.
        if (child == 0) {
            // By default SIGXFSZ kills the process; when it is ignored, the write past the limit
            // fails with an error that the copy has to handle.
            signal(SIGXFSZ, SIG_IGN);
            // 1 MiB against a source of 3 MiB: the first third can be written before the limit is
            // met.
            struct rlimit limit = {1024 * 1024, 1024 * 1024};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(100);
            BOOL ok = ReplaceWithCopy(tree.Path("src").c_str(), tree.Path("dst").c_str());
            // The exit status carries the result, because an expectation that failed in the child
            // would not be counted in the parent. Only the expected error gives 0.
            _exit(ok ? 101 : GetLastError() == ERROR_DISK_FULL ? 0 : 102);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit status to examine.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "100: no limit, 101: copied, 102: another error";
        // Covers both rounds: an existing dst is unchanged, and a missing one has not appeared.
        EXPECT_EQ(tree.List(), before);
    }
}

} // namespace
