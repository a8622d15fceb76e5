// Tests of the file comparison and the reading helpers on real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "jobs/jobs.h"
#include "tests/compare_outcomes.h"
#include "tests/fixture.h"

TEST(CompareFiles, Outcomes) { ExpectEveryCompareOutcome<TempTree>(); }

// A destination name that exists but opens nothing is not a missing destination, though the open
// fails as for one (ENOENT); and a missing destination stays DIFFERENT when the source cannot be
// opened either (a directory here).
TEST(CompareFiles, ExistingButUnopenableDestinationIsUndecided)
{
    {
        TempTree tree;
        tree.Write("src", "a");
        ASSERT_EQ(symlink("nowhere", tree.Path("dst").c_str()), 0);
        EXPECT_EQ(CompareInTree(tree, 0), UNDECIDED);
    }
    {
        TempTree tree;
        tree.MakeDir("src");
        EXPECT_EQ(CompareInTree(tree, 0), DIFFERENT);
    }
}

TEST(CompareFiles, SizeLimit)
{
    TempTree tree;
    const DWORD saved = Settings.sizeLimit;
    Settings.sizeLimit = 1 << 20;
    // Above the limit equal sizes are taken as equal unread; at the limit they are read.
    tree.Write("src", std::string((1 << 20) + 1, 'a'));
    tree.Write("dst", std::string((1 << 20) + 1, 'b'));
    EXPECT_EQ(CompareInTree(tree, FLAG_SIZE_LIMIT), SAME);
    EXPECT_EQ(CompareInTree(tree, 0), DIFFERENT);
    tree.Write("src", std::string(1 << 20, 'a'));
    tree.Write("dst", std::string(1 << 20, 'b'));
    EXPECT_EQ(CompareInTree(tree, FLAG_SIZE_LIMIT), DIFFERENT);
    Settings.sizeLimit = saved;
}

TEST(CompareFiles, SizesDifferAboveFourGiB)
{
    TempTree tree;
    tree.Write("src", "");
    tree.Write("dst", "0123456789");
    ASSERT_EQ(truncate(tree.Path("src").c_str(), (4LL << 30) + 10), 0);
    EXPECT_EQ(CompareInTree(tree, 0), DIFFERENT);
}

TEST(CompareFiles, SourceOpenForWritingIsUndecided)
{
    TempTree tree;
    tree.Write("src", "same");
    tree.Write("dst", "same");
    int writer = open(tree.Path("src").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(CompareInTree(tree, 0), UNDECIDED);
    close(writer);
    EXPECT_EQ(CompareInTree(tree, 0), SAME);
}

TEST(CompareFiles, SourceThatIsItsDestination)
{
    TempTree tree;
    tree.Write("src", "same");
    ASSERT_EQ(link(tree.Path("src").c_str(), tree.Path("dst").c_str()), 0);
    SourceState state;
    memset(&state, 0, sizeof state);
    EXPECT_EQ(CompareInTree(tree, FLAG_ERASE_SOURCE, &state), SAME);
    EXPECT_TRUE(state.known);
    EXPECT_TRUE(state.isDestination);

    tree.Write("other", "same");
    unlink(tree.Path("dst").c_str());
    ASSERT_EQ(rename(tree.Path("other").c_str(), tree.Path("dst").c_str()), 0);
    memset(&state, 0, sizeof state);
    EXPECT_EQ(CompareInTree(tree, FLAG_ERASE_SOURCE, &state), SAME);
    EXPECT_TRUE(state.known);
    EXPECT_FALSE(state.isDestination);
}

// Under -e the source stays open from its comparison to its deletion, whatever the outcome, so
// that no other file can take over its inode number meanwhile; without -e it is closed.
TEST(CompareFiles, UnderEraseTheSourceStaysOpen)
{
    struct Case {
        const char *what;
        const char *destination; // nullptr: missing
        DWORD flags;
        bool held;
    } cases[] = {
        {"equal", "same", FLAG_ERASE_SOURCE, true},
        {"different", "other", FLAG_ERASE_SOURCE, true},
        {"sizes differ", "longer", FLAG_ERASE_SOURCE, true},
        {"missing destination: not opened", nullptr, FLAG_ERASE_SOURCE, false},
        {"without -e", "same", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        tree.Write("src", "same");
        if (c.destination)
            tree.Write("dst", c.destination);
        FileJob job;
        memset(&job, 0, sizeof job);
        snprintf(job.sourcePath, sizeof job.sourcePath, "%s", tree.Path("src").c_str());
        snprintf(job.destinationPath, sizeof job.destinationPath, "%s", tree.Path("dst").c_str());
        job.flags = c.flags;
        SourceState state;
        memset(&state, 0, sizeof state);
        CompareFiles(&job, &state);
        ASSERT_EQ(state.file != INVALID_HANDLE_VALUE, c.held);
        if (c.held) {
            BY_HANDLE_FILE_INFORMATION info;
            ASSERT_TRUE(GetFileInformationByHandle(state.file, &info));
            EXPECT_EQ(info.nFileIndexLow, state.info.nFileIndexLow);
        }
        ReleaseSource(&state);
        EXPECT_EQ(state.file, INVALID_HANDLE_VALUE);
    }
}

TEST(ReadWholeFile, FailsWhenTheFileEndsEarly)
{
    TempTree tree;
    tree.Write("f", "abcdef");
    ULONGLONG size = 0;
    HANDLE file = OpenForRead(tree.Path("f").c_str(), &size);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(size, 6u);
    char buffer[16] = {0};
    EXPECT_TRUE(ReadWholeFile(file, buffer, 6));
    EXPECT_STREQ(buffer, "abcdef");
    EXPECT_TRUE(ReadWholeFile(file, buffer, 3)); // starts again from the beginning
    EXPECT_FALSE(ReadWholeFile(file, buffer, 7));
    CloseHandle(file);
}
