// Tests of the Windows file pieces: DeleteIfUnchanged deletes only the compared file, never a
// link in its place nor the file a link leads to, and only while its destination is still there;
// RemoveEmptyDirectory removes only empty directories.
#include <gtest/gtest.h>

#include "common/uptree.h"
#include "tests/win32/tree.h"

// Opens a file as the comparison holds it for the deletion.
static HANDLE OpenCompared(const std::string &path)
{
    return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL,
                       OPEN_EXISTING, 0, NULL);
}

// Deletes source, opened as compared, whose content the tree's "dest.txt" holds.
static DeleteOutcome Delete(const WinTree &tree, const std::string &source, HANDLE compared)
{
    BY_HANDLE_FILE_INFORMATION state;
    memset(&state, 0, sizeof state);
    HANDLE destination = OpenRaw(tree.Path("dest.txt"), GENERIC_READ, FILE_SHARE_READ,
                                 OPEN_EXISTING, 0);
    if (destination != INVALID_HANDLE_VALUE) {
        GetFileInformationByHandle(destination, &state);
        CloseHandle(destination);
    }
    return DeleteIfUnchanged(tree.Path(source).c_str(), compared,
                             tree.Path("dest.txt").c_str(), &state);
}

TEST(DeleteIfUnchanged, DeletesTheComparedFileAndNoOther)
{
    WinTree tree;
    tree.Write("f.txt", "f");
    tree.Write("dest.txt", "f");
    tree.Write("other.txt", "other");
    HANDLE compared = OpenCompared(tree.Path("f.txt"));
    ASSERT_NE(compared, INVALID_HANDLE_VALUE);
    // The path of another file is not the compared file.
    EXPECT_EQ(Delete(tree, "other.txt", compared), SOURCE_KEPT);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(tree.Read("other.txt"), "other");
    EXPECT_EQ(Delete(tree, "f.txt", compared), SOURCE_DELETED);
    CloseHandle(compared);
    EXPECT_FALSE(tree.Exists("f.txt"));

    BOOL earlier = TRUE;
    EXPECT_FALSE(IsSetAsideName(".uptree-0123456789abcdef", &earlier));
    EXPECT_FALSE(earlier);
}

// The comparison opens a symbolic link's target; the deletion opens the link itself, whose
// identity is not the target's, so both stay.
TEST(DeleteIfUnchanged, ASymbolicLinkAndItsTargetAreKept)
{
    WinTree tree;
    tree.Write("outside.txt", "keep me");
    const DWORD unprivileged = 0x2; // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    BOOL made = CreateSymbolicLinkA(tree.Path("link.txt").c_str(),
                                    tree.Path("outside.txt").c_str(), unprivileged);
    DWORD attributes = GetFileAttributesA(tree.Path("link.txt").c_str());
    if (!made || attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "symbolic links cannot be made here (no privilege, or not supported)";

    tree.Write("dest.txt", "keep me");
    HANDLE compared = OpenCompared(tree.Path("link.txt"));
    ASSERT_NE(compared, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Delete(tree, "link.txt", compared), SOURCE_KEPT);
    CloseHandle(compared);
    EXPECT_TRUE(tree.Exists("link.txt"));
    EXPECT_EQ(tree.Read("outside.txt"), "keep me");
}

// A file that another handle holds open for writing is not deleted. (The compared handle shares
// writing here only so that the test can open a writer at all.)
TEST(DeleteIfUnchanged, AFileOpenForWritingIsKept)
{
    WinTree tree;
    tree.Write("f.txt", "f");
    tree.Write("dest.txt", "f");
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE writer = OpenRaw(tree.Path("f.txt"), GENERIC_WRITE, all, OPEN_EXISTING, 0);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    HANDLE compared = CreateFileA(tree.Path("f.txt").c_str(), GENERIC_READ, all, NULL,
                                  OPEN_EXISTING, 0, NULL);
    ASSERT_NE(compared, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Delete(tree, "f.txt", compared), SOURCE_KEPT);
    CloseHandle(compared);
    CloseHandle(writer);
    EXPECT_TRUE(tree.Exists("f.txt"));
}

// A destination that is no longer the file that held the content keeps the source, and the
// source's mark for deletion is taken back.
TEST(DeleteIfUnchanged, ASourceWhoseDestinationChangedIsKept)
{
    WinTree tree;
    tree.Write("f.txt", "f");
    tree.Write("dest.txt", "f");
    BY_HANDLE_FILE_INFORMATION state;
    HANDLE destination = OpenRaw(tree.Path("dest.txt"), GENERIC_READ, FILE_SHARE_READ,
                                 OPEN_EXISTING, 0);
    ASSERT_NE(destination, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetFileInformationByHandle(destination, &state));
    CloseHandle(destination);
    ASSERT_TRUE(DeleteFileA(tree.Path("dest.txt").c_str()));
    HANDLE compared = OpenCompared(tree.Path("f.txt"));
    ASSERT_NE(compared, INVALID_HANDLE_VALUE);
    EXPECT_EQ(DeleteIfUnchanged(tree.Path("f.txt").c_str(), compared,
                                tree.Path("dest.txt").c_str(), &state),
              SOURCE_KEPT);
    CloseHandle(compared);
    EXPECT_EQ(tree.Read("f.txt"), "f");
}

TEST(RemoveEmptyDirectory, RemovesOnlyEmptyDirectories)
{
    struct Case {
        const char *what;
        const char *content; // a file to put inside, or nullptr
        const char *subdirectory;
        bool removed;
        DWORD error;
    } cases[] = {
        {"empty", nullptr, nullptr, true, 0},
        {"holding a file", "f.txt", nullptr, false, ERROR_DIR_NOT_EMPTY},
        {"holding a directory", nullptr, "sub", false, ERROR_DIR_NOT_EMPTY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WinTree tree;
        tree.MakeDir("d");
        if (c.content)
            tree.Write(std::string("d\\") + c.content, "x");
        if (c.subdirectory)
            tree.MakeDir(std::string("d\\") + c.subdirectory);
        EXPECT_EQ(RemoveEmptyDirectory(tree.Path("d").c_str()) != 0, c.removed);
        EXPECT_EQ(tree.Exists("d"), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(GetLastError(), c.error);
            if (c.content) {
                EXPECT_EQ(tree.Read(std::string("d\\") + c.content), "x");
            }
        }
    }
    WinTree tree;
    EXPECT_FALSE(RemoveEmptyDirectory(tree.Path("missing").c_str()));
}
