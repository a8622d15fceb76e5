// mount_test.cpp: a destination that is the source itself, reached through another mount.
//
// bindfs (FUSE) shows the source directory at a second mount point, with a device number of its
// own, so no comparison of file identities can tell that a destination file there is its source
// file: every file compares equal to itself. Under -e, deleting such a source would delete the
// only copy. The deletion therefore opens the destination again once the source is out of reach,
// and a destination that vanished with the source's move is the same file: the source stays. The
// test is skipped, with the reason, where bindfs is missing or FUSE cannot be used.
#include "tests/reliability/harness.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int Shell(const std::string &command)
{
    int status = system(("{ " + command + "; } >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The source directory of tree, "s", shown again at "m".
struct SecondMount {
    std::string source, mountPoint, why;
    bool mounted = false;

    explicit SecondMount(const TempTree &tree) : source(tree.Path("s")), mountPoint(tree.Path("m"))
    {
        mkdir(mountPoint.c_str(), 0755);
        if (Shell("command -v bindfs")) {
            why = "bindfs is missing (Debian: bindfs)";
            return;
        }
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            why = "FUSE is not available here (/dev/fuse)";
            return;
        }
        if (Shell("bindfs '" + source + "' '" + mountPoint + "'")) {
            why = "bindfs could not mount the source directory";
            return;
        }
        mounted = true;
    }

    ~SecondMount()
    {
        if (mounted)
            Shell("fusermount3 -u '" + mountPoint + "' || fusermount -u '" + mountPoint +
                  "' || umount '" + mountPoint + "'");
    }
};

TEST(SecondMount, ASourceSeenThroughAnotherMountIsNeverDeleted)
{
    TempTree tree;
    tree.Write("s/small.txt", "a small file\n");
    tree.Write("s/empty", "");
    tree.Write("s/sub/big.bin", Bytes(7, 300 * 1024));
    tree.Write("s/sub/deeper/x.txt", "deeper\n");
    SecondMount mount(tree);
    if (!mount.mounted)
        GTEST_SKIP() << mount.why;
    ASSERT_EQ("a small file\n", tree.Read("m/small.txt")) << "the second mount shows nothing";
    Files before = ReadFiles(tree.Path("s"));

    const std::vector<std::vector<std::string>> runs = {
        {"-e"}, {"-u", "-e"}, {"-u", "-e", "-m", "-t", "1"}, {"-e", "-l", "0"},
    };
    for (const std::vector<std::string> &options : runs) {
        std::vector<std::string> args = {"-s", "s", "-d", "m"};
        args.insert(args.end(), options.begin(), options.end());
        std::string what;
        for (const std::string &option : options)
            what += option + " ";
        SCOPED_TRACE(what);
        ToolRun run = RunTool(tree.root, args);
        ASSERT_EQ(1, run.exitCode) << Describe(run);
        // Every file is reported as found equal, and every one is kept.
        for (const auto &file : before) {
            EXPECT_NE(std::string::npos, run.out.find("-" + file.first + "\n"))
                << file.first << "\n" << run.out;
        }
        EXPECT_TRUE(ReadFiles(tree.Path("s")) == before) << "source files were lost";
        EXPECT_TRUE(Temporaries(tree.Path("s")).empty()) << "a set-aside file was left";
    }
}

} // namespace
