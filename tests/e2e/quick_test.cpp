// quick_test.cpp: the quick check (-q), which takes files of equal sizes and modification times
// as unchanged without reading them.
//
// The pairs below are made to tell a read from no read: a pair of equal size and time whose
// contents differ is "-" only when it was not read, and a pair of equal contents whose times
// differ is "-" only because it was read. Times are set to whole 100 ns units, the finest that
// the Windows build sees, so that the same cases hold under Wine.
#include "tests/e2e/runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace {

using Listing = std::map<std::string, std::string>;

// A modification time in 2024, with a fraction of a second that a copy has to keep.
const time_t BaseSeconds = 1718000000;
const long BaseNanoseconds = 123456700;

void SetModificationTime(const TempTree &tree, const std::string &relative, time_t seconds,
                         long nanoseconds = BaseNanoseconds)
{
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = seconds;
    times[1].tv_nsec = nanoseconds;
    ASSERT_EQ(utimensat(AT_FDCWD, tree.Path(relative).c_str(), times, 0), 0) << relative;
}

// Writes src/name and dst/name with the given contents and modification times.
void WritePair(const TempTree &tree, const std::string &name, const std::string &source,
               const std::string &destination, time_t sourceTime, time_t destinationTime)
{
    tree.Write("src/" + name, source);
    tree.Write("dst/" + name, destination);
    SetModificationTime(tree, "src/" + name, sourceTime);
    SetModificationTime(tree, "dst/" + name, destinationTime);
}

// The pairs that the quick check decides otherwise than the byte compare, and those it must
// leave to the byte compare, in one tree.
void WriteQuickCases(const TempTree &tree)
{
    const time_t t = BaseSeconds;
    WritePair(tree, "same-time-other-bytes", "abc", "abd", t, t);  // -q: "-" unread
    WritePair(tree, "other-time-same-bytes", "abc", "abc", t, t + 1); // read: "-"
    WritePair(tree, "other-time-other-bytes", "abc", "abd", t, t + 1); // read: "+"
    WritePair(tree, "same-time-other-size", "abc", "abcd", t, t);   // sizes differ: "+"
    WritePair(tree, "sub/same-time-other-bytes", "xyz", "xyy", t, t);
    tree.Write("src/missing", "m");
    SetModificationTime(tree, "src/missing", t);
    // Equal seconds, another fraction: a time is compared whole, not to the second.
    WritePair(tree, "other-fraction", "abc", "abd", t, t);
    SetModificationTime(tree, "dst/other-fraction", t, BaseNanoseconds + 100);
    // A directory where the file should be is not a file, whatever its time.
    tree.Write("src/isdir", "d");
    tree.MakeDir("dst/isdir");
    SetModificationTime(tree, "src/isdir", t);
    SetModificationTime(tree, "dst/isdir", t);
}

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string> &more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

} // namespace

TEST(QuickCheck, EqualSizesAndTimesAreNotRead)
{
    struct Case {
        const char *what;
        std::vector<std::string> flags;
        std::vector<std::string> report;
    };
    const std::vector<Case> cases = {
        {"without -q every equal size is read",
         {},
         {"+same-time-other-bytes", "-other-time-same-bytes", "+other-time-other-bytes",
          "+same-time-other-size", "+sub/same-time-other-bytes", "+missing", "+other-fraction",
          "-isdir"}},
        {"-q",
         {"-q"},
         {"-same-time-other-bytes", "-other-time-same-bytes", "+other-time-other-bytes",
          "+same-time-other-size", "-sub/same-time-other-bytes", "+missing", "+other-fraction",
          "-isdir"}},
        {"-q with one worker and -l",
         {"-q", "-t", "1", "-l", "1"},
         {"-same-time-other-bytes", "-other-time-same-bytes", "+other-time-other-bytes",
          "+same-time-other-size", "-sub/same-time-other-bytes", "+missing", "+other-fraction",
          "-isdir"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        CopyUsage(tree);
        WriteQuickCases(tree);
        const Listing before = Snapshot(tree);
        ExpectReport(RunUptree(tree, With({"-s", "src", "-d", "dst"}, c.flags)), c.report);
        EXPECT_EQ(Snapshot(tree), before);
    }
}

TEST(QuickCheck, StatisticsCountWhatTheQuickCheckFound)
{
    TempTree tree;
    CopyUsage(tree);
    WriteQuickCases(tree);
    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-q", "-n", "-v"});
    EXPECT_EQ(result.exitCode, 1);
    std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 4u) << result.out;
    EXPECT_EQ(lines[0], "Number of directories      : 1");
    EXPECT_EQ(lines[1], "Number of files            : 8");
    EXPECT_EQ(lines[2], "Number of files with change: 4");
}

// The update copy keeps the source's modification time, so a quick check after an update finds
// every file unchanged without reading one. The destinations are then given other bytes of the
// same size and their time put back: a quick check that still reads would report them.
TEST(QuickCheck, AfterAnUpdateEveryFileIsUnchangedUnread)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/a", "alpha");
    tree.Write("src/changed", "new content");
    tree.Write("dst/changed", "old");
    tree.Write("src/sub/deeper/b", "beta");
    tree.Write("src/empty", "");
    SetModificationTime(tree, "src/a", BaseSeconds);
    SetModificationTime(tree, "src/changed", BaseSeconds + 7, 999999900);
    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-m"}),
                 {"+a", "+changed", "+sub/deeper/b", "+empty"});
    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst", "-q"}),
                 {"-a", "-changed", "-sub/deeper/b", "-empty"});

    for (const char *name : {"a", "changed", "sub/deeper/b"}) {
        std::string destination = std::string("dst/") + name;
        struct stat st;
        ASSERT_EQ(stat(tree.Path(destination).c_str(), &st), 0);
        std::string content = tree.Read(destination);
        content[0] = content[0] == 'X' ? 'Y' : 'X';
        tree.Write(destination, content);
        SetModificationTime(tree, destination, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst", "-q"}),
                 {"-a", "-changed", "-sub/deeper/b", "-empty"});
    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst"}),
                 {"+a", "+changed", "+sub/deeper/b", "-empty"});
}

// Under -e a file that the quick check takes as unchanged is deleted from the source although
// its bytes were never compared, as -l does with large files; a pair whose times differ is
// still compared, and kept when its bytes differ.
TEST(QuickCheck, EraseDeletesFilesTakenAsUnchangedUnread)
{
    TempTree tree;
    CopyUsage(tree);
    WriteQuickCases(tree);
    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst", "-q", "-e"}),
                 {"-same-time-other-bytes", "-other-time-same-bytes", "+other-time-other-bytes",
                  "+same-time-other-size", "-sub/same-time-other-bytes", "+missing",
                  "+other-fraction", "-isdir"});
    EXPECT_EQ(tree.List("src"), (Listing{{"other-time-other-bytes", "abc"},
                                         {"same-time-other-size", "abc"},
                                         {"missing", "m"},
                                         {"other-fraction", "abc"},
                                         {"isdir", "d"}}));
    EXPECT_EQ(tree.Read("dst/same-time-other-bytes"), "abd");
}

// A file that another process holds open for writing is "-" under -q as it is under -l: the
// quick check opens both files as a comparison does, and does not read them. (POSIX only: Wine
// does not see a Linux process's open files.)
TEST(QuickCheck, AFileHeldOpenForWritingIsNotTakenAsUnchanged)
{
    SKIP_UNLESS_POSIX_BUILD();
    TempTree tree;
    CopyUsage(tree);
    WritePair(tree, "held-source", "abc", "abc", BaseSeconds, BaseSeconds);
    WritePair(tree, "held-destination", "abc", "abc", BaseSeconds, BaseSeconds);
    WritePair(tree, "free", "abc", "abc", BaseSeconds, BaseSeconds);
    int heldSource = open(tree.Path("src/held-source").c_str(), O_WRONLY);
    int heldDestination = open(tree.Path("dst/held-destination").c_str(), O_WRONLY);
    ASSERT_GE(heldSource, 0);
    ASSERT_GE(heldDestination, 0);
    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst", "-q", "-e"}),
                 {"-held-source", "-held-destination", "-free"});
    close(heldSource);
    close(heldDestination);
    EXPECT_EQ(tree.List("src"), (Listing{{"held-source", "abc"}, {"held-destination", "abc"}}));
}

// Without -e the quick check decides from the two lookups alone and opens neither file: a pair
// that a writer elsewhere holds open is "-" all the same, but for having equal sizes and times,
// not for being busy (the JSON report tells the two apart). Under -e both are opened, and such a
// source is kept (above).
TEST(QuickCheck, WithoutEraseEqualPairsAreNotOpened)
{
    SKIP_UNLESS_POSIX_BUILD();
    TempTree tree;
    CopyUsage(tree);
    WritePair(tree, "held", "abc", "abc", BaseSeconds, BaseSeconds);
    WritePair(tree, "other-time", "abc", "abc", BaseSeconds, BaseSeconds + 1);
    int held = open(tree.Path("src/held").c_str(), O_WRONLY);
    ASSERT_GE(held, 0);
    RunResult run = RunUptree(tree, {"-s", "src", "-d", "dst", "-q", "-j"});
    RunResult plain = RunUptree(tree, {"-s", "src", "-d", "dst", "-q"});
    close(held);
    EXPECT_NE(run.out.find("{\"path\":\"held\",\"outcome\":\"-\",\"reason\":\"skipped by -q\""),
              std::string::npos)
        << run.out;
    // A pair whose times differ is opened and read as without -q.
    EXPECT_NE(run.out.find("{\"path\":\"other-time\",\"outcome\":\"-\",\"reason\":\"same\""),
              std::string::npos)
        << run.out;
    ExpectReport(plain, {"-held", "-other-time"});
}
