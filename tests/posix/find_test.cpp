// Directory listings and exact lookups of the POSIX layer, and the directory calls beside them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/fixture.h"
#include "platform/win32.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every entry of a listing by name, with its attributes; fails the test if the listing ends in
// anything but ERROR_NO_MORE_FILES.
std::map<std::string, DWORD> ListAll(const std::string &directory)
{
    std::map<std::string, DWORD> entries;
    WIN32_FIND_DATAA data;
    HANDLE find = ListFirst(directory.c_str(), &data);
    EXPECT_NE(find, INVALID_HANDLE_VALUE) << directory << ": error " << GetLastError();
    if (find == INVALID_HANDLE_VALUE)
        return entries;
    do
        entries[data.cFileName] = data.dwFileAttributes;
    while (ListNext(find, &data));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(find));
    return entries;
}

TEST(FindTest, ListingGivesEveryEntryWithDotsAndNeverCallsALinkADirectory)
{
    TempTree tree;
    tree.Write("d/file.txt", "x");
    tree.MakeDir("d/sub");
    ASSERT_EQ(symlink("sub", tree.Path("d/link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", tree.Path("d/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(tree.Path("d/fifo").c_str(), 0600), 0);

    std::map<std::string, DWORD> entries = ListAll(tree.Path("d"));
    std::map<std::string, bool> expectDirectory = {
        {".", true},         {"..", true},        {"file.txt", false}, {"sub", true},
        {"link-to-dir", false}, {"dangling", false}, {"fifo", false},
    };
    ASSERT_EQ(entries.size(), expectDirectory.size());
    for (const auto &[name, isDirectory] : expectDirectory) {
        ASSERT_TRUE(entries.count(name)) << name;
        EXPECT_EQ((entries[name] & FILE_ATTRIBUTE_DIRECTORY) != 0, isDirectory) << name;
    }
    EXPECT_NE(entries["link-to-dir"] & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_EQ(entries["file.txt"], (DWORD)FILE_ATTRIBUTE_NORMAL);
    // What is neither a file, a directory nor a link says so, for the walk not to open it.
    EXPECT_EQ(entries["fifo"], (DWORD)FILE_ATTRIBUTE_DEVICE);
}

TEST(FindTest, ExactLookupTakesNoWildcards)
{
    TempTree tree;
    tree.Write("d/a*", "star");
    tree.Write("d/ab", "plain");
    tree.Write("d/xy", "plain");
    tree.Write("d/*", "star");
    tree.MakeDir("d/sub");
    ASSERT_EQ(symlink("nowhere", tree.Path("d/dangling").c_str()), 0);
    ASSERT_EQ(symlink("sub", tree.Path("d/link-to-dir").c_str()), 0);

    struct Case {
        const char *path;
        bool found;
        const char *name;     // cFileName when found
        bool directory;       // FILE_ATTRIBUTE_DIRECTORY when found
        DWORD error;          // GetLastError when not found
    } cases[] = {
        {"d/a*", true, "a*", false, 0},
        {"d/*", true, "*", false, 0}, // the file named "*", not a listing
        {"d/x?", false, nullptr, false, ERROR_FILE_NOT_FOUND},
        {"d/?b", false, nullptr, false, ERROR_FILE_NOT_FOUND},
        {"d/ab", true, "ab", false, 0},
        {"d/sub", true, "sub", true, 0},
        {"d/dangling", true, "dangling", false, 0},
        {"d/link-to-dir", true, "link-to-dir", false, 0},
        {"d/missing", false, nullptr, false, ERROR_FILE_NOT_FOUND},
        {"d/ab/under-a-file", false, nullptr, false, ERROR_PATH_NOT_FOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA(tree.Path(c.path).c_str(), &data);
        if (!c.found) {
            EXPECT_EQ(find, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_NE(find, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        EXPECT_STREQ(data.cFileName, c.name);
        EXPECT_EQ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, c.directory);
        EXPECT_TRUE(FindClose(find));
    }
}

TEST(FindTest, ListingAMissingOrNonDirectoryFails)
{
    TempTree tree;
    tree.Write("file", "x");
    struct Case {
        const char *directory;
        DWORD error;
    } cases[] = {
        {"missing", ERROR_FILE_NOT_FOUND},
        {"file", ERROR_PATH_NOT_FOUND},
    };
    for (const Case &c : cases) {
        WIN32_FIND_DATAA data;
        EXPECT_EQ(FindFirstFileA((tree.Path(c.directory) + "/*").c_str(), &data),
                  INVALID_HANDLE_VALUE)
            << c.directory;
        EXPECT_EQ(GetLastError(), c.error) << c.directory;
    }
}

TEST(FindTest, ListingOfTheCurrentDirectory)
{
    TempTree tree;
    tree.Write("only", "x");
    char previous[PLATFORM_PATH_LIMIT];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(tree.root.c_str()), 0);
    std::map<std::string, DWORD> entries = ListAll(".");
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries.count("only"));
}

TEST(FindTest, RemoveDirectoryReportsWin32Errors)
{
    TempTree tree;
    tree.Write("full/file", "x");
    tree.MakeDir("new");

    EXPECT_FALSE(RemoveEmptyDirectory(tree.Path("full").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIR_NOT_EMPTY);
    EXPECT_TRUE(RemoveEmptyDirectory(tree.Path("new").c_str()));
    EXPECT_FALSE(tree.Exists("new"));
}

std::string Octal(unsigned mode)
{
    char text[16];
    snprintf(text, sizeof text, "0%o", mode);
    return text;
}

// The mode that a mirror of a directory of the given mode should have under the process umask:
// the owner's bits all set, the group and other bits those of the source.
std::string MirrorMode(mode_t source)
{
    mode_t mask = umask(0);
    umask(mask);
    return Octal((S_IRWXU | (source & (S_IRWXG | S_IRWXO))) & ~mask);
}

// A directory's permission bits in octal, as they read best in a failure message.
std::string ModeOf(const std::string &path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return Octal(st.st_mode & 07777);
}

TEST(FindTest, MirrorDirectoryGrantsNoMoreThanItsSource)
{
    struct Case {
        const char *what;
        mode_t source;    // the source directory's mode
        mode_t expected;  // the mirror's mode before the umask
    };
    const Case cases[] = {
        {"private", 0700, 0700},
        {"group may read", 0750, 0750},
        {"everyone may read", 0755, 0755},
        {"others only", 0705, 0705},
        {"open to all", 0777, 0777},
        {"owner may not write", 0555, 0755},
        {"nobody may enter", 0000, 0700},
        {"sticky and set-group-ID are not taken", 03770, 0770},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        tree.MakeDir("source");
        tree.MakeDir("dst");
        ASSERT_EQ(chmod(tree.Path("source").c_str(), c.source), 0);
        EXPECT_TRUE(CreateMirrorDirectory(tree.Path("source").c_str(), tree.Path("dst/new").c_str()));
        EXPECT_EQ(ModeOf(tree.Path("dst/new")), MirrorMode(c.expected));
        chmod(tree.Path("source").c_str(), 0700);
    }
}

TEST(FindTest, MirrorDirectoryOfWhatIsNoDirectoryIsPrivate)
{
    TempTree tree;
    tree.MakeDir("open");
    ASSERT_EQ(chmod(tree.Path("open").c_str(), 0755), 0);
    ASSERT_EQ(symlink("open", tree.Path("link").c_str()), 0);
    tree.Write("file", "x");
    ASSERT_EQ(chmod(tree.Path("file").c_str(), 0666), 0);

    // A link that took the source directory's place counts with its target's mode, never
    // with its own (which grants everything).
    EXPECT_TRUE(CreateMirrorDirectory(tree.Path("link").c_str(), tree.Path("through-link").c_str()));
    EXPECT_EQ(ModeOf(tree.Path("through-link")), MirrorMode(0755));
    EXPECT_TRUE(CreateMirrorDirectory(tree.Path("missing").c_str(), tree.Path("of-missing").c_str()));
    EXPECT_EQ(ModeOf(tree.Path("of-missing")), MirrorMode(0700));
    EXPECT_TRUE(CreateMirrorDirectory(tree.Path("file").c_str(), tree.Path("of-file").c_str()));
    EXPECT_EQ(ModeOf(tree.Path("of-file")), MirrorMode(0700));

    // It fails as CreateDirectoryA fails, and leaves what is there alone.
    ASSERT_EQ(chmod(tree.Path("of-file").c_str(), 0711), 0);
    EXPECT_FALSE(CreateMirrorDirectory(tree.Path("open").c_str(), tree.Path("of-file").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ModeOf(tree.Path("of-file")), "0711");
    EXPECT_FALSE(CreateMirrorDirectory(tree.Path("open").c_str(), tree.Path("no/parent").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

} // namespace
