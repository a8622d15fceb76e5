// attributes_test.cpp: under -a the copy holds its source's attributes before it takes the
// destination's name, so that no moment shows a private file readable by others, or a set-ID
// file of another owner. The run is stopped (the fault library's pause action) at the rename
// that puts the temporary in place, once with the unnamed temporary (linked under its name
// first) and once with a named one (O_TMPFILE refused), and the temporary is examined there.
#include "tests/reliability/harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

namespace {

struct Variant {
    const char *what;
    std::string faults;
};

} // namespace

TEST(KeepAttributesMoment, TheTemporaryHoldsTheAttributesBeforeItTakesTheName)
{
    bool root = geteuid() == 0;
    if (!root)
        std::cout << "[ skipped  ] the foreign owner: only root can give files to another user\n";
    const std::vector<Variant> variants = {
        {"unnamed temporary", ""},
        {"named temporary", "open:*:EOPNOTSUPP:tmpfile"},
    };
    for (const Variant &variant : variants) {
        SCOPED_TRACE(variant.what);
        TempTree tree;
        WriteFile(tree.root, "s/secret", "private and set-group-ID");
        WriteFile(tree.root, "d/secret", "the old content");
        std::string source = tree.Path("s/secret");
        if (root) {
            ASSERT_EQ(chown(source.c_str(), 1234, 2345), 0);
        }
        ASSERT_EQ(chmod(source.c_str(), 02750), 0);
        ASSERT_EQ(setxattr(source.c_str(), "user.label", "kept", 4, 0), 0);
        struct timespec old[2] = {{981173106, 0}, {981173106, 0}}; // 2001-02-03
        ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), old, 0), 0);

        struct stat temporary = {};
        char label[16] = {};
        std::string found;
        Stop stop{"rename:1:path=.uptree-", [&] {
                      std::vector<std::string> names = Temporaries(tree.Path("d"));
                      if (names.size() != 1)
                          return;
                      found = tree.Path("d/" + names[0]);
                      stat(found.c_str(), &temporary);
                      getxattr(found.c_str(), "user.label", label, sizeof label - 1);
                  }};
        std::vector<bool> reached;
        ToolRun run = RunWithStops(tree.root, tree.root, {"-s", "s", "-d", "d", "-u", "-a"},
                                   {stop}, &reached, variant.faults);
        ASSERT_EQ(1, run.exitCode) << Describe(run);
        ASSERT_TRUE(reached[0]) << "the copy never renamed a temporary\n" << Describe(run);
        ASSERT_FALSE(found.empty()) << "no temporary was in the destination directory";
        EXPECT_EQ(temporary.st_mode & 07777, 02750u);
        if (root) {
            EXPECT_EQ(temporary.st_uid, 1234u);
            EXPECT_EQ(temporary.st_gid, 2345u);
        }
        EXPECT_STREQ(label, "kept");
        EXPECT_EQ(temporary.st_mtim.tv_sec, old[1].tv_sec);
        EXPECT_EQ("+secret\n", run.out);
        EXPECT_EQ("", run.err);
        EXPECT_EQ(ReadFiles(tree.Path("d"))["secret"], "private and set-group-ID");
    }
}
