// prune_test.cpp: extras that change or cannot be removed while -p removes them.
//
// Each race is made at an exact moment: the fault library's pause action stops the tool at the
// rename that moves an extra out of reach, the test replaces the extra there, and the tool goes
// on. A replaced extra is kept, with the newcomer's content, and said to be kept; an extra whose
// removal fails is put back and said to be kept. No set-aside name is left behind.
#include "tests/reliability/harness.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace {

const std::vector<std::string> Prune = {"-s", "s", "-d", "d", "-u", "-p"};


const std::vector<std::string> Kept = {"*extra", "-f",
                                       "The extra entry extra could not be deleted."};

struct Trees {
    TempTree tree;
    Trees()
    {
        WriteFile(tree.root, "usage.txt", "usage\n");
        WriteFile(tree.root, "s/f", "f");
        WriteFile(tree.root, "d/f", "f");
        WriteFile(tree.root, "d/extra", "listed");
    }
};

} // namespace

TEST(PruneRace, AnExtraReplacedBeforeItsRemovalIsKept)
{
    for (bool backup : {false, true}) {
        SCOPED_TRACE(backup ? "with -b" : "without -b");
        Trees one;
        std::vector<std::string> args = Prune;
        if (backup) {
            WriteFile(one.tree.root, "bk/.keep", "");
            args.insert(args.end(), {"-b", "bk"});
        }
        std::vector<bool> reached;
        Stop stop{"rename:1:path=d/extra", [&] {
                      WriteFile(one.tree.root, "newcomer", "newcomer");
                      ASSERT_EQ(0, rename(one.tree.Path("newcomer").c_str(),
                                          one.tree.Path("d/extra").c_str()));
                  }};
        ToolRun run = RunWithStops(one.tree.root, one.tree.root, args, {stop}, &reached);
        ASSERT_EQ(1, run.exitCode) << Describe(run);
        EXPECT_TRUE(reached[0]) << "the removal never moved the extra";
        EXPECT_EQ(Kept, SortedLines(run.out));
        EXPECT_EQ("newcomer", one.tree.Read("d/extra"));
        EXPECT_TRUE(Temporaries(one.tree.Path("d")).empty()) << "a set-aside extra was left";
        if (backup) {
            EXPECT_FALSE(one.tree.Exists("bk/extra"));
        }
    }
}

// An extra written in place after it was listed, just before its removal opens it, is kept
// with what was written.
TEST(PruneRace, AnExtraWrittenAfterItsListingIsKept)
{
    Trees one;
    std::vector<bool> reached;
    Stop stop{"open:1:path=d/extra", [&] {
                  FILE *file = fopen(one.tree.Path("d/extra").c_str(), "a");
                  ASSERT_NE(nullptr, file);
                  fputs(" and more", file);
                  fclose(file);
              }};
    ToolRun run = RunWithStops(one.tree.root, one.tree.root, Prune, {stop}, &reached);
    ASSERT_EQ(1, run.exitCode) << Describe(run);
    EXPECT_TRUE(reached[0]) << "the removal never opened the extra";
    EXPECT_EQ(Kept, SortedLines(run.out));
    EXPECT_EQ("listed and more", one.tree.Read("d/extra"));
    EXPECT_TRUE(Temporaries(one.tree.Path("d")).empty());
}

TEST(PruneFault, ARemovalThatFailsKeepsTheExtraAndSaysSo)
{
    struct Case {
        const char *what;
        const char *faults;
        bool backup;
    };
    const std::vector<Case> cases = {
        {"the unlink fails", "unlink:*:EIO:path=d/.uptree-", false},
        {"the move out of reach fails", "rename:*:EIO:path=d/extra", false},
        {"the move into the backup tree fails", "rename:*:EIO:path=d/.uptree-", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Trees one;
        std::vector<std::string> args = Prune;
        if (c.backup) {
            WriteFile(one.tree.root, "bk/.keep", "");
            args.insert(args.end(), {"-b", "bk"});
        }
        RunOptions options;
        options.faults = c.faults;
        std::vector<std::string> struck;
        ToolRun run = RunTool(one.tree.root, args, options, &struck);
        ASSERT_EQ(1, run.exitCode) << Describe(run);
        EXPECT_FALSE(struck.empty()) << "the fault never struck";
        EXPECT_EQ(Kept, SortedLines(run.out));
        EXPECT_EQ("listed", one.tree.Read("d/extra"));
        EXPECT_TRUE(Temporaries(one.tree.Path("d")).empty());
    }
}

// Across file systems the backup is a copy, written whole before the extra is removed.
TEST(PruneFault, ABackupAcrossFileSystemsIsACopy)
{
    Trees one;
    WriteFile(one.tree.root, "bk/.keep", "");
    RunOptions options;
    options.faults = "rename:*:EXDEV:path=bk/extra;link:*:EXDEV:path=bk/";
    std::vector<std::string> args = Prune;
    args.insert(args.end(), {"-b", "bk"});
    ToolRun run = RunTool(one.tree.root, args, options);
    ASSERT_EQ(1, run.exitCode) << Describe(run);
    EXPECT_EQ((std::vector<std::string>{"*extra", "-f"}), SortedLines(run.out));
    EXPECT_FALSE(one.tree.Exists("d/extra"));
    EXPECT_EQ("listed", one.tree.Read("bk/extra"));
    EXPECT_TRUE(Temporaries(one.tree.Path("d")).empty());
}
