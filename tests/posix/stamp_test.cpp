// GetDirectoryStamp of the POSIX layer: one directory gives one stamp however it is named, the
// stamp names it as GetFileInformationByHandle does, and its change time moves with its entries.
#include <gtest/gtest.h>

#include <string>

#include "common/uptree.h"
#include "tests/fixture.h"

#include <unistd.h>

namespace {

bool SameStamp(const DIRECTORY_STAMP &first, const DIRECTORY_STAMP &second)
{
    return first.volume == second.volume && first.index == second.index &&
           first.changeTime == second.changeTime;
}

TEST(GetDirectoryStamp, EverySpellingAndLinkGivesOneStamp)
{
    TempTree tree;
    tree.MakeDir("a/sub");
    tree.MakeDir("other");
    ASSERT_EQ(symlink("a/sub", tree.Path("alias").c_str()), 0);
    DIRECTORY_STAMP sub, same, other;
    ASSERT_TRUE(GetDirectoryStamp(tree.Path("a/sub").c_str(), FALSE, &sub));
    for (const std::string &spelling :
         {tree.Path("a/sub/"), tree.Path("a/./sub"), tree.Path("other/../a/sub"),
          tree.Path("alias"), tree.Path("alias/.")}) {
        SCOPED_TRACE(spelling);
        for (BOOL fresh : {FALSE, TRUE}) {
            ASSERT_TRUE(GetDirectoryStamp(spelling.c_str(), fresh, &same));
            EXPECT_TRUE(SameStamp(sub, same));
        }
    }
    ASSERT_TRUE(GetDirectoryStamp(tree.Path("other").c_str(), FALSE, &other));
    EXPECT_FALSE(sub.index == other.index && sub.volume == other.volume);

    // The volume and index are those of the directory's handle information.
    FileIdentity identity;
    ASSERT_TRUE(GetPathIdentity(tree.Path("alias").c_str(), &identity));
    EXPECT_EQ(identity.volume, sub.volume);
    EXPECT_EQ(identity.indexHigh, (DWORD)(sub.index >> 32));
    EXPECT_EQ(identity.indexLow, (DWORD)sub.index);
}

TEST(GetDirectoryStamp, ChangeTimeMovesWhenAnEntryIsAdded)
{
    TempTree tree;
    tree.MakeDir("d");
    DIRECTORY_STAMP before, after;
    ASSERT_TRUE(GetDirectoryStamp(tree.Path("d").c_str(), FALSE, &before));
    // Change times are as fine as the file system's clock; wait until a new one can be seen.
    usleep(20000);
    tree.MakeDir("d/new");
    ASSERT_TRUE(GetDirectoryStamp(tree.Path("d").c_str(), TRUE, &after));
    EXPECT_EQ(before.index, after.index);
    EXPECT_LT(before.changeTime, after.changeTime);
}

TEST(GetDirectoryStamp, FilesAndMissingPathsFail)
{
    TempTree tree;
    tree.Write("file", "x");
    ASSERT_EQ(symlink("file", tree.Path("link-to-file").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", tree.Path("dangling").c_str()), 0);
    struct Case {
        const char *relative;
        DWORD error;
    };
    const Case cases[] = {
        {"file", ERROR_DIRECTORY},
        {"link-to-file", ERROR_DIRECTORY},
        {"dangling", ERROR_FILE_NOT_FOUND},
        {"missing", ERROR_FILE_NOT_FOUND},
        {"file/below", ERROR_PATH_NOT_FOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.relative);
        DIRECTORY_STAMP stamp = {7, 7, 7};
        EXPECT_FALSE(GetDirectoryStamp(tree.Path(c.relative).c_str(), FALSE, &stamp));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(stamp.index, 7u) << "a failed lookup leaves the stamp alone";
    }
}

} // namespace
