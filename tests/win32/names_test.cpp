// Tests of the name verbs of the Windows layer: which source names reach themselves, what a
// lookup that Windows answers with another entry (a short name, a name stripped of its trailing
// dots) is allowed to open or replace, how names beyond the file-API code page come back from a
// listing, and which destination attributes keep a file from being replaced.
#include <gtest/gtest.h>

#include "platform/win32/internal.h"
#include "tests/win32/tree.h"

#include <utility>
#include <vector>

TEST(NameReachesItself, TrailingDotsSpacesDevicesAndForeignCharacters)
{
    const std::vector<std::pair<const char *, bool>> cases = {
        {"a.txt", true},       {".hidden", true},    {".", true},
        {"..", true},          {"a.", false},        {"a ", false},
        {"sub.", false},       {"sp ", false},       {"a..", false},
        {"nul", false},        {"NUL", false},       {"aux.txt", false},
        {"Com1.tar.gz", false}, {"con .txt", false}, {"LPT9", false},
        {"CONOUT$", false},    {"COM\xC2\xB9", false}, // COM¹
        {"console", true},     {"nul2", true},       {"com10", true},
        {"lpt", true},         {"x.nul", true},      {"a?b", false},
        {"a*b", false},        {"a\"b", false},      {"a|b", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(NameReachesItself(c.first) != FALSE, c.second) << "\"" << c.first << "\"";
}

// Before the UTF-8 code page (no manifest support), a character that the ANSI code page lacks
// would come back as its best fit, "\u0141x.txt" as "Lx.txt", the name of another file. It comes
// back as '?', which no name reaches, and the walk leaves the file alone.
TEST(NarrowName, CharactersTheCodePageLacksBecomeQuestionMarks)
{
    struct Case {
        const WCHAR *wide;
        UINT codePage;
        const char *narrow;
    };
    const Case cases[] = {
        {L"\u0141x.txt", 1252, "?x.txt"},
        {L"\u00E9t\u00E9.txt", 1252, "\xE9t\xE9.txt"},   // été.txt fits Windows-1252
        {L"\u0141x.txt", CP_UTF8, "\xC5\x81x.txt"},      // Łx.txt
        {L"a\xD800" L"b", CP_UTF8, "a?b"},               // a lone surrogate
        {L"\xD83D\xDE00.txt", CP_UTF8, "\xF0\x9F\x98\x80.txt"}, // a pair stays one character
    };
    for (const Case &c : cases) {
        char out[MAX_PATH];
        memset(out, 'x', sizeof out);
        NarrowName(c.wide, out, (int)sizeof out, c.codePage);
        ASSERT_TRUE(memchr(out, 0, sizeof out));
        EXPECT_STREQ(out, c.narrow) << "code page " << c.codePage;
    }
    char out[MAX_PATH];
    NarrowName(L"\u0141x.txt", out, (int)sizeof out, 1252);
    EXPECT_FALSE(NameReachesItself(out));
}

// A lookup matches a file's 8.3 short name as well as its long one, and Win32 strips trailing
// dots: a path that reaches a file of another name that way is reported found, never opened,
// and never replaced.
TEST(LookUpAndOpen, AShortOrStrippedNameReachesNoOtherFile)
{
    WinTree tree;
    tree.Write("dst\\report for march.txt", "march");
    tree.Write("src.txt", "other content");
    const std::string longPath = tree.Path("dst\\report for march.txt");
    char shortPath[MAX_PATH];
    DWORD length = GetShortPathNameA(longPath.c_str(), shortPath, sizeof shortPath);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, sizeof shortPath);
    std::string shortName = strrchr(shortPath, '\\') + 1;

    std::vector<std::string> aliases = {longPath + ".", longPath + " ", longPath + ". ."};
    if (shortName != "report for march.txt")
        aliases.push_back(tree.Path("dst\\" + shortName));
    else
        ADD_FAILURE() << "no short name here: only the stripped names are checked";

    for (const std::string &alias : aliases) {
        WIN32_FIND_DATAA entry;
        BOOL found = FALSE;
        HANDLE file = LookUpAndOpen(alias.c_str(), FILE_SHARE_READ, &entry, &found);
        EXPECT_TRUE(found) << alias;
        EXPECT_EQ(file, INVALID_HANDLE_VALUE) << alias;
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        EXPECT_FALSE(PathNamesItself(alias.c_str())) << alias;
        EXPECT_FALSE(ReplaceWithCopy(tree.Path("src.txt").c_str(), alias.c_str())) << alias;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED) << alias;
    }
    EXPECT_EQ(tree.Read("dst\\report for march.txt"), "march");
    EXPECT_EQ(tree.Names("dst"), "report for march.txt");

    // The name itself, in any case, and a missing name are what they say.
    for (const std::string &name : {longPath, tree.Path("dst\\REPORT FOR MARCH.TXT")}) {
        WIN32_FIND_DATAA entry;
        BOOL found = FALSE;
        HANDLE file = LookUpAndOpen(name.c_str(), FILE_SHARE_READ, &entry, &found);
        EXPECT_TRUE(found);
        EXPECT_NE(file, INVALID_HANDLE_VALUE) << name;
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        EXPECT_TRUE(PathNamesItself(name.c_str())) << name;
    }
    EXPECT_TRUE(PathNamesItself(tree.Path("dst\\missing.txt").c_str()));
    EXPECT_TRUE(ReplaceWithCopy(tree.Path("src.txt").c_str(), longPath.c_str()));
    EXPECT_EQ(tree.Read("dst\\report for march.txt"), "other content");
}

// CopyFileA refuses to overwrite a hidden or system file; so does the update copy, and the
// attribute stays.
TEST(ReplaceWithCopy, HiddenAndSystemDestinationsAreKept)
{
    WinTree tree;
    tree.Write("src.txt", "new");
    for (DWORD attribute : {(DWORD)FILE_ATTRIBUTE_HIDDEN, (DWORD)FILE_ATTRIBUTE_SYSTEM}) {
        tree.Write("kept.txt", "old");
        const std::string kept = tree.Path("kept.txt");
        ASSERT_TRUE(SetFileAttributesA(kept.c_str(), attribute));
        if (!(GetFileAttributesA(kept.c_str()) & attribute))
            GTEST_SKIP() << "this file system keeps no attribute " << attribute;
        EXPECT_FALSE(ReplaceWithCopy(tree.Path("src.txt").c_str(), kept.c_str()));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_EQ(tree.Read("kept.txt"), "old");
        EXPECT_TRUE(GetFileAttributesA(kept.c_str()) & attribute);
        SetFileAttributesA(kept.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}
