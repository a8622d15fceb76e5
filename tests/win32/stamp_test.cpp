// GetDirectoryStamp on Windows: one directory gives one stamp however it is named, and the
// stamp names it as GetFileInformationByHandle does. (That the creation time stays put while
// entries come and go is NTFS's to keep; Wine derives it from the Linux file's times.)
#include <gtest/gtest.h>

#include "common/uptree.h"
#include "tests/win32/tree.h"

static bool SameStamp(const DIRECTORY_STAMP &first, const DIRECTORY_STAMP &second)
{
    return first.volume == second.volume && first.index == second.index &&
           first.changeTime == second.changeTime;
}

TEST(GetDirectoryStamp, EverySpellingGivesOneStamp)
{
    WinTree tree;
    tree.MakeDir("Sub\\inner");
    tree.MakeDir("other");
    DIRECTORY_STAMP sub, same, other;
    ASSERT_TRUE(GetDirectoryStamp(tree.Path("Sub").c_str(), FALSE, &sub));
    const std::string spellings[] = {tree.Path("SUB"), tree.Path("Sub\\"),
                                     tree.Path("Sub\\inner\\.."), tree.Path("Sub/inner/..")};
    for (const std::string &spelling : spellings) {
        SCOPED_TRACE(spelling);
        ASSERT_TRUE(GetDirectoryStamp(spelling.c_str(), TRUE, &same));
        EXPECT_TRUE(SameStamp(sub, same));
    }
    ASSERT_TRUE(GetDirectoryStamp(tree.Path("other").c_str(), FALSE, &other));
    EXPECT_FALSE(sub.index == other.index && sub.volume == other.volume);

    FileIdentity identity;
    ASSERT_TRUE(GetPathIdentity(tree.Path("Sub").c_str(), &identity));
    EXPECT_EQ(identity.volume, sub.volume);
    EXPECT_EQ(identity.indexHigh, (DWORD)(sub.index >> 32));
    EXPECT_EQ(identity.indexLow, (DWORD)sub.index);
}

TEST(GetDirectoryStamp, FilesAndMissingPathsFail)
{
    WinTree tree;
    tree.Write("file.txt", "x");
    DIRECTORY_STAMP stamp = {7, 7, 7};
    EXPECT_FALSE(GetDirectoryStamp(tree.Path("file.txt").c_str(), FALSE, &stamp));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIRECTORY);
    EXPECT_FALSE(GetDirectoryStamp(tree.Path("missing").c_str(), FALSE, &stamp));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(stamp.index, 7u) << "a failed lookup leaves the stamp alone";
}
