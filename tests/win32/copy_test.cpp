// Tests of the update copy (ReplaceWithCopy): what it keeps, and that a copy that fails leaves
// the destination as it was and no temporary file behind.
#include <gtest/gtest.h>

#include "tests/win32/tree.h"

// Sets a file's last-write time to a fixed past moment, so that a copy that does not keep the
// time cannot pass by copying in the same clock tick.
static void SetOldTime(const std::string &path)
{
    HANDLE file = OpenRaw(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME old;
    old.dwHighDateTime = 0x01D00000; // 2014
    old.dwLowDateTime = 0x12345670;
    EXPECT_TRUE(SetFileTime(file, NULL, NULL, &old));
    CloseHandle(file);
}

TEST(ReplaceWithCopy, CopiesContentTimeAndAttributes)
{
    struct Case {
        const char *what;
        bool destinationExists;
        bool readOnlySource;
    } cases[] = {
        {"new destination", false, false},
        {"replaced destination", true, false},
        {"read-only source", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WinTree tree;
        tree.Write("src\\f.txt", "new content");
        SetOldTime(tree.Path("src\\f.txt"));
        if (c.readOnlySource)
            SetFileAttributesA(tree.Path("src\\f.txt").c_str(), FILE_ATTRIBUTE_READONLY);
        tree.MakeDir("dst");
        if (c.destinationExists)
            tree.Write("dst\\f.txt", "old content, longer than the new");

        ASSERT_TRUE(ReplaceWithCopy(tree.Path("src\\f.txt").c_str(), tree.Path("dst\\f.txt").c_str()))
            << "error " << GetLastError();
        EXPECT_EQ(tree.Read("dst\\f.txt"), "new content");
        EXPECT_EQ(LastWriteTime(tree.Path("dst\\f.txt")), LastWriteTime(tree.Path("src\\f.txt")));
        DWORD attributes = GetFileAttributesA(tree.Path("dst\\f.txt").c_str());
        EXPECT_EQ((attributes & FILE_ATTRIBUTE_READONLY) != 0, c.readOnlySource);
        EXPECT_EQ(tree.Names("dst"), "f.txt"); // no temporary left
    }
}

TEST(ReplaceWithCopy, FailureLeavesDestinationAndNoTemporary)
{
    struct Case {
        const char *what;
        bool sourceExists;
        bool destinationIsDirectory;
        bool destinationReadOnly;
    } cases[] = {
        {"missing source", false, false, false},
        {"destination is a directory", true, true, false},
        {"read-only destination", true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WinTree tree;
        if (c.sourceExists)
            tree.Write("src\\f.txt", "new content");
        if (c.destinationIsDirectory) {
            tree.MakeDir("dst\\f.txt");
        } else {
            tree.Write("dst\\f.txt", "old content");
            if (c.destinationReadOnly)
                SetFileAttributesA(tree.Path("dst\\f.txt").c_str(), FILE_ATTRIBUTE_READONLY);
        }

        EXPECT_FALSE(
            ReplaceWithCopy(tree.Path("src\\f.txt").c_str(), tree.Path("dst\\f.txt").c_str()));
        if (!c.destinationIsDirectory) {
            EXPECT_EQ(tree.Read("dst\\f.txt"), "old content");
        }
        EXPECT_EQ(tree.Names("dst"), "f.txt");
    }
}

TEST(ReplaceWithCopy, IntoMissingDirectoryFails)
{
    WinTree tree;
    tree.Write("src\\f.txt", "a");
    EXPECT_FALSE(ReplaceWithCopy(tree.Path("src\\f.txt").c_str(),
                                   tree.Path("missing\\f.txt").c_str()));
    EXPECT_FALSE(tree.Exists("missing"));
}

// A source that cannot be read to its end (a locked range past the first bytes) fails the copy
// part way through: the destination must keep its old content, never a partial new one.
TEST(ReplaceWithCopy, SourceUnreadablePartWayLeavesDestination)
{
    WinTree tree;
    const std::string content(1 << 20, 'n');
    tree.Write("src\\f.txt", content);
    tree.Write("dst\\f.txt", "old content");
    HANDLE locker = OpenRaw(tree.Path("src\\f.txt"), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    ASSERT_NE(locker, INVALID_HANDLE_VALUE);
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    at.Offset = (DWORD)content.size() / 2;
    ASSERT_TRUE(LockFileEx(locker, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 4096, 0, &at));
    HANDLE reader = OpenRaw(tree.Path("src\\f.txt"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            OPEN_EXISTING, 0);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    char byte;
    DWORD got = 0;
    SetFilePointer(reader, (LONG)at.Offset, NULL, FILE_BEGIN);
    BOOL lockIgnored = ReadFile(reader, &byte, 1, &got, NULL);
    CloseHandle(reader);
    if (lockIgnored) {
        UnlockFileEx(locker, 0, 4096, 0, &at);
        CloseHandle(locker);
        GTEST_SKIP() << "a locked range does not stop reads through another handle here";
    }

    EXPECT_FALSE(ReplaceWithCopy(tree.Path("src\\f.txt").c_str(), tree.Path("dst\\f.txt").c_str()));
    EXPECT_EQ(tree.Read("dst\\f.txt"), "old content");
    EXPECT_EQ(tree.Names("dst"), "f.txt");

    UnlockFileEx(locker, 0, 4096, 0, &at);
    CloseHandle(locker);
    EXPECT_TRUE(ReplaceWithCopy(tree.Path("src\\f.txt").c_str(), tree.Path("dst\\f.txt").c_str()));
    EXPECT_TRUE(tree.Read("dst\\f.txt") == content); // not printed: a megabyte
}

// The destination is replaced by a new file, never written in place: a reader that had the old
// file open goes on reading the old content, whole, while the path leads to the whole new one.
// (Where the system refuses to replace a file that is open, the copy fails and the old content
// stays; either way no one sees a mixture.)
TEST(ReplaceWithCopy, ReplacesRatherThanOverwrites)
{
    WinTree tree;
    tree.Write("src\\f.txt", "new content");
    tree.Write("dst\\f.txt", "old content");
    HANDLE reader = OpenRaw(tree.Path("dst\\f.txt"), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    BOOL copied = ReplaceWithCopy(tree.Path("src\\f.txt").c_str(),
                                    tree.Path("dst\\f.txt").c_str());
    char buffer[32] = {0};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(reader, buffer, sizeof buffer - 1, &got, NULL));
    CloseHandle(reader);
    EXPECT_STREQ(buffer, "old content");
    EXPECT_EQ(tree.Read("dst\\f.txt"), copied ? "new content" : "old content");
    EXPECT_EQ(tree.Names("dst"), "f.txt");
}

// A destination so near the path limit that a temporary name would not fit beside it in
// MAX_PATH characters is still replaced, through a temporary named in the long path form.
TEST(ReplaceWithCopy, DestinationAtThePathLimit)
{
    WinTree tree;
    tree.Write("f.txt", "new content");
    char full[MAX_PATH];
    ASSERT_GT(GetFullPathNameA(tree.root.c_str(), MAX_PATH, full, NULL), 0u);
    std::string directory = full;
    // Directories whose path leaves room for a one-character name and no more: MAX_PATH - 1
    // characters in all. They are made through the long form, which has no 248-character limit.
    while (directory.size() < MAX_PATH - 3) {
        size_t room = MAX_PATH - 3 - directory.size(); // for a separator and a name
        std::string name(room - 1 > 100 ? 100 : room - 1, 'd');
        directory += "\\" + name;
        std::wstring wide = L"\\\\?\\";
        for (char ch : directory)
            wide += (wchar_t)(unsigned char)ch;
        ASSERT_TRUE(CreateDirectoryW(wide.c_str(), NULL) || GetLastError() == ERROR_ALREADY_EXISTS)
            << "error " << GetLastError();
    }
    std::string destination = directory + "\\x";
    ASSERT_EQ(destination.size(), (size_t)MAX_PATH - 1);
    for (const char *old : {"", "old content"}) {
        SCOPED_TRACE(*old ? "replaced" : "new");
        if (*old) {
            HANDLE file = OpenRaw(destination, GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            DWORD written;
            WriteFile(file, old, (DWORD)strlen(old), &written, NULL);
            CloseHandle(file);
        }
        ASSERT_TRUE(ReplaceWithCopy(tree.Path("f.txt").c_str(), destination.c_str()))
            << "error " << GetLastError();
        HANDLE file = OpenRaw(destination, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        char buffer[64] = {0};
        DWORD got = 0;
        ReadFile(file, buffer, sizeof buffer - 1, &got, NULL);
        CloseHandle(file);
        EXPECT_STREQ(buffer, "new content");
        // Only the destination is in its directory: no temporary was left.
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA((directory + "\\*").c_str(), &data);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        std::string names;
        do {
            if (strcmp(data.cFileName, ".") && strcmp(data.cFileName, ".."))
                names += std::string(names.empty() ? "" : " ") + data.cFileName;
        } while (FindNextFileA(find, &data));
        FindClose(find);
        EXPECT_EQ(names, "x");
    }
}
