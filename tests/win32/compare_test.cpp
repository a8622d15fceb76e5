// Tests of the file comparison on the Win32 calls: the outcomes, 64-bit sizes, share modes and
// file identity as Windows gives them.
#include <gtest/gtest.h>

#include "frontend/frontend.h"
#include "jobs/jobs.h"
#include "tests/compare_outcomes.h"
#include "tests/win32/tree.h"

#include <winioctl.h>

TEST(CompareFiles, Outcomes) { ExpectEveryCompareOutcome<WinTree>(); }

// Sizes come from GetFileSizeEx: a file of 4 GiB + 10 bytes is not the size of a 10-byte one.
TEST(CompareFiles, SizesDifferAboveFourGiB)
{
    WinTree tree;
    tree.Write("src", "");
    tree.Write("dst", "0123456789");
    HANDLE file = OpenRaw(tree.Path("src"), GENERIC_WRITE, 0, OPEN_EXISTING, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD returned;
    DeviceIoControl(file, FSCTL_SET_SPARSE, NULL, 0, NULL, 0, &returned, NULL); // where supported
    LARGE_INTEGER size;
    size.QuadPart = (4LL << 30) + 10;
    ASSERT_TRUE(SetFilePointerEx(file, size, NULL, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file)) << "error " << GetLastError();
    CloseHandle(file);
    EXPECT_EQ(CompareInTree(tree, 0), DIFFERENT);
}

// OpenForRead shares only reading: a file that another handle holds open for writing cannot be
// compared, and is never deleted.
TEST(CompareFiles, SourceOpenForWritingIsUndecided)
{
    WinTree tree;
    tree.Write("src", "same");
    tree.Write("dst", "same");
    HANDLE writer = OpenRaw(tree.Path("src"), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            OPEN_EXISTING, 0);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CompareInTree(tree, 0), UNDECIDED);
    CloseHandle(writer);
    EXPECT_EQ(CompareInTree(tree, 0), SAME);
}

// Identity is the volume serial number and file index: a hard link of the source as its
// destination is the same file, a copy of it is not.
TEST(CompareFiles, SourceThatIsItsDestination)
{
    WinTree tree;
    tree.Write("src", "same");
    ASSERT_TRUE(CreateHardLinkA(tree.Path("dst").c_str(), tree.Path("src").c_str(), NULL))
        << "error " << GetLastError();
    SourceState state;
    memset(&state, 0, sizeof state);
    EXPECT_EQ(CompareInTree(tree, FLAG_ERASE_SOURCE, &state), SAME);
    EXPECT_TRUE(state.known);
    EXPECT_TRUE(state.isDestination);

    ASSERT_TRUE(DeleteFileA(tree.Path("dst").c_str()));
    tree.Write("dst", "same");
    memset(&state, 0, sizeof state);
    EXPECT_EQ(CompareInTree(tree, FLAG_ERASE_SOURCE, &state), SAME);
    EXPECT_TRUE(state.known);
    EXPECT_FALSE(state.isDestination);
}

TEST(GetPathIdentity, SpellingsOfOneDirectory)
{
    WinTree tree;
    tree.MakeDir("Sub\\inner");
    tree.MakeDir("other");
    FileIdentity sub, same, other;
    ASSERT_TRUE(GetPathIdentity(tree.Path("Sub").c_str(), &sub));
    const std::string spellings[] = {
        tree.Path("SUB"), tree.Path("Sub\\"), tree.Path("Sub\\inner\\.."), tree.Path("other\\..\\Sub"),
        tree.Path("Sub/inner/.."),
    };
    for (const std::string &spelling : spellings) {
        SCOPED_TRACE(spelling);
        ASSERT_TRUE(GetPathIdentity(spelling.c_str(), &same));
        EXPECT_TRUE(SameIdentity(&sub, &same));
    }
    ASSERT_TRUE(GetPathIdentity(tree.Path("other").c_str(), &other));
    EXPECT_FALSE(SameIdentity(&sub, &other));
    EXPECT_FALSE(GetPathIdentity(tree.Path("missing").c_str(), &other));
}

TEST(CompareFiles, NonAsciiNames)
{
    if (!Utf8CodePage())
        GTEST_SKIP() << "the UTF-8 code page is not active (Windows before 10 version 1903)";
    WinTree tree;
    const std::string name = "na\xC3\xAFve-\xE6\x97\xA5\xE6\x9C\xAC.txt"; // naïve-日本.txt
    tree.Write("s\\" + name, "content");
    tree.Write("d\\" + name, "content");
    FileJob job;
    memset(&job, 0, sizeof job);
    snprintf(job.sourcePath, sizeof job.sourcePath, "%s", tree.Path("s\\" + name).c_str());
    snprintf(job.destinationPath, sizeof job.destinationPath, "%s", tree.Path("d\\" + name).c_str());
    SourceState state;
    memset(&state, 0, sizeof state);
    EXPECT_EQ(CompareFiles(&job, &state), SAME);
    // The A calls took the name as UTF-8: the file has the wide name that UTF-8 stands for.
    const wchar_t wideName[] = L"na\u00EFve-\u65E5\u672C.txt";
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(Wide(tree.Path("s\\*")).c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    bool found = false;
    do {
        found = found || wcscmp(data.cFileName, wideName) == 0;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    EXPECT_TRUE(found);
}
