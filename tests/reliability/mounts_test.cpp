// mounts_test.cpp: trees that overlap through mounts, where climbing through ".." sees nothing.
//
// A bind mount shows a directory at a second place with the same device and inode numbers; a
// FUSE pass-through (bindfs) shows it with a device number of its own. Either can make the
// destination or copy root a source subdirectory, the source a subdirectory of one of those
// trees, or a destination subdirectory the source root. The run must then neither overwrite
// source files that it has not handled nor nest directories inside the source until the path
// limit: the directory where the trees meet is counted and not walked.
//
// The mounts are made in a mount namespace of the test process's own, so that none can outlive
// it, and are unmounted when the test ends, on every path. A run that nests must fail fast
// rather than descend thousands of levels: the listing of a directory nested eight times fails
// (the fault-injection library's readdir rule), which stops such a run there, and a run is killed
// once it prints more lines than a correct one. The tests skip, saying why, without root and
// mount(2), and the FUSE cases without bindfs or /dev/fuse.
#include "tests/reliability/harness.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace {

enum MountKind { BIND_MOUNT, FUSE_VIEW };

int Shell(const std::string &command)
{
    int status = system(("{ " + command + "; } >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether this process has a mount namespace of its own, made on the first call; why not.
std::string PrivateNamespace()
{
    static std::string why = [] {
        if (geteuid() != 0)
            return std::string("mounting needs root");
        if (unshare(CLONE_NEWNS) != 0)
            return "no mount namespace of its own: unshare: " + std::string(strerror(errno));
        // Mounts made here must not reach the namespace that the test was started in.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "mounts cannot be made private: " + std::string(strerror(errno));
        return std::string();
    }();
    return why;
}

// The mounts of one test, unmounted (last first) when it ends.
struct Mounts {
    MountKind kind;
    std::string why; // why this kind of mount cannot be made here; "" when it can
    std::vector<std::string> points;

    explicit Mounts(MountKind mountKind) : kind(mountKind)
    {
        why = PrivateNamespace();
        if (!why.empty() || kind == BIND_MOUNT)
            return;
        if (Shell("command -v bindfs"))
            why = "bindfs is missing (Debian: bindfs)";
        else if (access("/dev/fuse", R_OK | W_OK) != 0)
            why = "FUSE is not available (/dev/fuse cannot be opened)";
    }

    ~Mounts()
    {
        for (auto point = points.rbegin(); point != points.rend(); ++point) {
            if (umount2(point->c_str(), 0) != 0)
                umount2(point->c_str(), MNT_DETACH);
        }
    }

    // Shows directory `from` at `at`, an existing directory; false with why set when it fails.
    bool Show(const std::string &from, const std::string &at)
    {
        bool made = kind == BIND_MOUNT
                        ? mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0
                        : Shell("bindfs '" + from + "' '" + at + "'") == 0;
        if (!made) {
            why = (kind == BIND_MOUNT ? "mount --bind " : "bindfs ") + from + " " + at +
                  " failed";
            return false;
        }
        points.push_back(at);
        return true;
    }
};


size_t DeepestLevel(const std::string &root)
{
    size_t deepest = 0;
    for (const std::string &directory : ReadDirectories(root))
        deepest = std::max(deepest, (size_t)std::count(directory.begin(), directory.end(), '/') + 1);
    return deepest;
}

struct Case {
    const char *what;
    Files before;                      // the files of the tree, relative to its top
    std::vector<const char *> dirs;    // directories to make besides
    std::vector<std::pair<const char *, const char *>> mounts; // directory shown, where
    std::vector<std::string> args;     // run in the top of the tree
    std::vector<std::string> report;   // the lines printed, in any order
    const char *unchanged;             // a directory whose files the run must leave alone
    Files after;                       // files that the run must have written
    const char *noDeeperThan;          // a directory that must stay this shallow...
    size_t levels;                     // ...in levels below it
    const char *nesting;               // the path that a run which nests repeats
};

void RunCases(MountKind kind)
{
    const std::vector<Case> cases = {
        {"the destination root is a source subdirectory",
         {{"s/a", "a"}, {"s/sub/b", "b"}},
         {"d"},
         {{"s/sub", "d"}},
         {"-s", "s", "-d", "d", "-u", "-m"},
         {"+a"},
         nullptr,
         {{"s/sub/a", "a"}, {"s/sub/b", "b"}},
         "s",
         1,
         "sub/"},
        {"the copy root is a source subdirectory",
         {{"s/a", "a"}, {"s/sub/b", "b"}},
         {"d", "cp"},
         {{"s/sub", "cp"}},
         {"-s", "s", "-d", "d", "-c", "cp", "-u", "-m"},
         {"+a"},
         nullptr,
         {{"d/a", "a"}, {"s/sub/a", "a"}, {"s/sub/b", "b"}},
         "s",
         1,
         "sub/"},
        {"the destination root is a source subdirectory two levels down, written first",
         {{"s/f0", "0"}, {"s/x/f1", "1"}, {"s/x/y/f2", "2"}},
         {"d"},
         {{"s/x/y", "d"}},
         {"-s", "s", "-d", "d", "-u", "-m"},
         {"+f0", "+x/f1"},
         nullptr,
         {{"s/x/y/f0", "0"}, {"s/x/y/x/f1", "1"}, {"s/x/y/f2", "2"}},
         "s",
         3,
         "x/y/"},
        // The source's own subdirectory "sub" has its destination at the source root.
        {"the source is a destination subdirectory",
         {{"d/sub/g", "source g"}, {"d/sub/sub/g", "inner g"}},
         {"src"},
         {{"d/sub", "src"}},
         {"-s", "src", "-d", "d", "-u", "-m"},
         {"+g"},
         "d/sub",
         {{"d/g", "source g"}},
         "d",
         2,
         "sub/"},
        {"the source is a copy-tree subdirectory",
         {{"cp/sub/g", "source g"}, {"cp/sub/sub/g", "inner g"}},
         {"src", "d"},
         {{"cp/sub", "src"}},
         {"-s", "src", "-d", "d", "-c", "cp", "-u", "-m"},
         {"+g"},
         "cp/sub",
         {{"d/g", "source g"}, {"cp/g", "source g"}},
         "cp",
         2,
         "sub/"},
        {"a destination subdirectory is the source root",
         {{"s/f", "outer"}, {"s/m/f", "inner"}, {"s/m/deeper/f", "deeper"}},
         {"d/m"},
         {{"s", "d/m"}},
         {"-s", "s", "-d", "d", "-u", "-m"},
         {"+f"},
         "s",
         {{"d/f", "outer"}},
         "s",
         2,
         "m/"},
        // The tree compared with itself: walked, every file its own destination.
        {"a destination subdirectory is the source subdirectory it mirrors",
         {{"s/f", "f"}, {"s/m/g", "g"}},
         {"d/m"},
         {{"s/m", "d/m"}},
         {"-s", "s", "-d", "d", "-u", "-m"},
         {"+f", "-m/g"},
         "s/m",
         {{"d/f", "f"}},
         "s",
         1,
         "m/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        for (const auto &file : c.before)
            WriteFile(tree.root, file.first, file.second);
        for (const char *dir : c.dirs)
            tree.MakeDir(dir);
        Files unchanged = c.unchanged ? ReadFiles(tree.Path(c.unchanged)) : Files();
        {
            Mounts mounts(kind);
            if (!mounts.why.empty())
                GTEST_SKIP() << mounts.why;
            for (const auto &shown : c.mounts) {
                if (!mounts.Show(tree.Path(shown.first), tree.Path(shown.second)))
                    GTEST_SKIP() << mounts.why;
            }
            RunOptions options;
            options.killAfterLines = (long)c.report.size() + 5;
            options.timeoutSeconds = 60;
            std::string nested;
            for (int level = 0; level < 8; ++level)
                nested += c.nesting;
            options.faults = "readdir:*:EIO:path=" + nested;
            ToolRun run = RunTool(tree.root, c.args, options);
            EXPECT_EQ(1, run.exitCode) << Describe(run);
            std::vector<std::string> expected(c.report.begin(), c.report.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(expected, SortedLines(run.out));
        }
        // The mounts are gone: what follows sees each directory once, where it really is.
        if (c.unchanged) {
            EXPECT_EQ(unchanged, ReadFiles(tree.Path(c.unchanged)));
        }
        for (const auto &file : c.after)
            EXPECT_EQ(file.second, tree.Read(file.first)) << file.first;
        EXPECT_LE(DeepestLevel(tree.Path(c.noDeeperThan)), c.levels) << c.noDeeperThan;
    }
}

TEST(Mounts, OverlapsThroughBindMountsAreNotWalked)
{
    RunCases(BIND_MOUNT);
}

// The same cases through bindfs, whose directories have a device number of their own.
TEST(Mounts, OverlapsThroughSecondMountsAreNotWalked)
{
    RunCases(FUSE_VIEW);
}

} // namespace

// The copy root, the backup root and the source root may show up inside the destination
// through a bind mount, which the root checks cannot see: -r never reports them and -p never
// removes them or anything in them, though the source lacks their names.
TEST(MountedRoots, PruneNeverTouchesARootInsideTheDestination)
{
    Mounts mounts(BIND_MOUNT);
    if (!mounts.why.empty())
        GTEST_SKIP() << mounts.why;
    TempTree tree;
    WriteFile(tree.root, "usage.txt", "usage\n");
    WriteFile(tree.root, "s/f", "new");
    WriteFile(tree.root, "d/f", "old");
    WriteFile(tree.root, "d/extra", "e");
    WriteFile(tree.root, "cp/in-copy", "c");
    WriteFile(tree.root, "bk/in-backup", "b");
    for (const char *point : {"d/copy-here", "d/backup-here", "d/source-here"})
        ASSERT_EQ(0, mkdir(tree.Path(point).c_str(), 0755));
    ASSERT_TRUE(mounts.Show(tree.Path("cp"), tree.Path("d/copy-here"))) << mounts.why;
    ASSERT_TRUE(mounts.Show(tree.Path("bk"), tree.Path("d/backup-here"))) << mounts.why;
    ASSERT_TRUE(mounts.Show(tree.Path("s"), tree.Path("d/source-here"))) << mounts.why;

    ToolRun run = RunTool(tree.root, {"-s", "s", "-d", "d", "-u", "-p", "-c", "cp", "-b", "bk"});
    ASSERT_EQ(1, run.exitCode) << Describe(run);
    EXPECT_EQ((std::vector<std::string>{"*extra", "+f"}), SortedLines(run.out));
    EXPECT_EQ("c", tree.Read("cp/in-copy"));
    EXPECT_EQ("new", tree.Read("cp/f"));
    EXPECT_EQ("b", tree.Read("bk/in-backup"));
    EXPECT_EQ("old", tree.Read("bk/f"));
    EXPECT_EQ("e", tree.Read("bk/extra"));
    EXPECT_EQ("new", tree.Read("s/f"));
    EXPECT_FALSE(tree.Exists("d/extra"));
}
