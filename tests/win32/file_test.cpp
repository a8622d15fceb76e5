// Tests of PlatformCreateFileA: a handle asked for DELETE deletes what the path names itself.
#include <gtest/gtest.h>

#include "common/uptree.h"
#include "tests/win32/tree.h"

static bool DeleteThrough(const std::string &path)
{
    HANDLE file = PlatformCreateFileA(path.c_str(), GENERIC_READ | DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0,
                                      NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    BOOL deleted = SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                              sizeof disposition);
    CloseHandle(file);
    return deleted != 0;
}

TEST(PlatformCreateFileA, DeleteRemovesAPlainFile)
{
    WinTree tree;
    tree.Write("f.txt", "f");
    EXPECT_TRUE(DeleteThrough(tree.Path("f.txt")));
    EXPECT_FALSE(tree.Exists("f.txt"));
}

// A handle opened through a symbolic link would delete the link's target; the routed call opens
// the link itself, whose identity is not the target's, and deleting through it removes the link.
TEST(PlatformCreateFileA, DeleteThroughSymbolicLinkLeavesTheTarget)
{
    WinTree tree;
    tree.Write("outside.txt", "keep me");
    const DWORD unprivileged = 0x2; // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    BOOL made = CreateSymbolicLinkA(tree.Path("link.txt").c_str(),
                                    tree.Path("outside.txt").c_str(), unprivileged);
    DWORD attributes = GetFileAttributesA(tree.Path("link.txt").c_str());
    if (!made || attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "symbolic links cannot be made here (no privilege, or not supported)";

    HANDLE link = PlatformCreateFileA(tree.Path("link.txt").c_str(), GENERIC_READ | DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0,
                                      NULL);
    ASSERT_NE(link, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION linkInfo;
    ASSERT_TRUE(GetFileInformationByHandle(link, &linkInfo));
    CloseHandle(link);
    FileIdentity target;
    ASSERT_TRUE(GetPathIdentity(tree.Path("outside.txt").c_str(), &target));
    FileIdentity opened = IdentityOf(&linkInfo);
    EXPECT_FALSE(SameIdentity(&opened, &target));

    EXPECT_TRUE(DeleteThrough(tree.Path("link.txt")));
    EXPECT_FALSE(tree.Exists("link.txt"));
    EXPECT_EQ(tree.Read("outside.txt"), "keep me");
}

TEST(PlatformRemoveDirectoryA, RemovesOnlyEmptyDirectories)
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
        EXPECT_EQ(PlatformRemoveDirectoryA(tree.Path("d").c_str()) != 0, c.removed);
        EXPECT_EQ(tree.Exists("d"), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(GetLastError(), c.error);
            if (c.content) {
                EXPECT_EQ(tree.Read(std::string("d\\") + c.content), "x");
            }
        }
    }
    WinTree tree;
    EXPECT_FALSE(PlatformRemoveDirectoryA(tree.Path("missing").c_str()));
}
