// Tests of the directory listing verbs (ListFirst, ListNext).
#include <gtest/gtest.h>

#include <map>

#include "tests/win32/tree.h"

#include <winioctl.h>

// Every entry of a listing: name and attributes; the listing's end code in *end.
static std::map<std::string, DWORD> List(const std::string &directory, DWORD *end)
{
    std::map<std::string, DWORD> entries;
    WIN32_FIND_DATAA data;
    // The error code is read right after each listing call, before another call can overwrite it.
    // When the listing cannot be opened this value is final and the map stays empty; otherwise the
    // loop's end replaces it.
    HANDLE find = ListFirst(directory.c_str(), &data);
    *end = GetLastError();
    if (find == INVALID_HANDLE_VALUE)
        return entries;
    do {
        // The search stays within the array, because the next line reads the name as a C string
        // and relies on a terminator.
        EXPECT_TRUE(memchr(data.cFileName, 0, sizeof data.cFileName)) << "a name without a terminator";
        entries[data.cFileName] = data.dwFileAttributes;
    } while (ListNext(find, &data));
    *end = GetLastError();
    // Closed after the end code is saved, since FindClose may set an error of its own.
    FindClose(find);
    return entries;
}

TEST(ListFirst, ListsEveryEntry)
{
    WinTree tree;
    tree.Write("d\\a.txt", "a");
    tree.MakeDir("d\\sub");
    std::string unusual = "b";
    // These bytes spell the name only in UTF-8, 17 bytes for 12 characters; in another code page
    // they would be other characters, so a plain name stands in.
    if (Utf8CodePage())
        unusual = "na\xC3\xAFve-\xE6\x97\xA5\xE6\x9C\xAC.txt"; // naïve-日本.txt
    tree.Write("d\\" + unusual, "b");

    DWORD end;
    std::map<std::string, DWORD> entries = List(tree.Path("d"), &end);
    EXPECT_EQ(end, (DWORD)ERROR_NO_MORE_FILES);
    // ".", "..", a.txt, sub and the unusual name make five. A name listed twice would count once,
    // as the map is keyed by name.
    ASSERT_EQ(entries.size(), 5u);
    struct Case {
        std::string name;
        bool directory;
    } cases[] = {{".", true}, {"..", true}, {"a.txt", false}, {"sub", true}, {unusual, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Checked before the lookup below, because operator[] would insert a missing name with
        // attributes 0, which passes for a file.
        ASSERT_EQ(entries.count(c.name), 1u);
        EXPECT_EQ((entries[c.name] & FILE_ATTRIBUTE_DIRECTORY) != 0, c.directory);
    }

    // A directory that does not exist cannot be listed.
    entries = List(tree.Path("d\\missing"), &end);
    EXPECT_TRUE(entries.empty());
    // Either code is accepted, as it depends on whether the last name or the path to it is
    // reported missing.
    EXPECT_TRUE(end == ERROR_FILE_NOT_FOUND || end == ERROR_PATH_NOT_FOUND) << end;
}

// A name that needs more than MAX_PATH bytes in the UTF-8 code page comes back as its first
// MAX_PATH bytes without a terminator, and the listing goes on after it.
TEST(ListFirst, NameBeyondTheBufferComesBackCut)
{
    if (!Utf8CodePage())
        GTEST_SKIP() << "the UTF-8 code page is not active";
    WinTree tree;
    tree.MakeDir("d");
    std::wstring longName(255, L'\u65E5'); // 255 characters, 765 bytes in UTF-8
    // Made through the wide call, since 765 bytes do not fit the MAX_PATH (260) bytes of a narrow
    // name.
    HANDLE file = CreateFileW((Wide(tree.Path("d")) + L"\\" + longName).c_str(), GENERIC_WRITE, 0,
                              NULL, CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    CloseHandle(file);
    WIN32_FIND_DATAW wide;
    // The pattern matches names that end in the character, so it finds the file even if its name
    // was shortened, and passes over "." and "..".
    HANDLE check = FindFirstFileW((Wide(tree.Path("d")) + L"\\*\u65E5").c_str(), &wide);
    ASSERT_NE(check, INVALID_HANDLE_VALUE);
    FindClose(check);
    if (wcslen(wide.cFileName) != longName.size())
        GTEST_SKIP() << "the file system cut the name to " << wcslen(wide.cFileName)
                     << " characters when it made the file (names of 255 bytes, as on Linux)";
    tree.Write("d\\z.txt", "z");

    std::string utf8;
    for (int i = 0; i < 255; ++i)
        utf8 += "\xE6\x97\xA5";
    WIN32_FIND_DATAA data;
    HANDLE find = ListFirst(tree.Path("d").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    int cut = 0, others = 0;
    do {
        // No zero byte in the whole array means that the name filled it.
        if (!memchr(data.cFileName, 0, sizeof data.cFileName)) {
            ++cut;
            // The length is given explicitly because there is no terminator to stop at. The 260
            // bytes are 86 whole characters (258 bytes) and the first two bytes of the 87th, so
            // the cut may fall inside a character.
            EXPECT_EQ(std::string(data.cFileName, sizeof data.cFileName), utf8.substr(0, MAX_PATH));
        } else {
            ++others;
        }
    } while (ListNext(find, &data));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
    FindClose(find);
    EXPECT_EQ(cut, 1);
    EXPECT_EQ(others, 3); // ".", ".." and z.txt
}

// Makes the empty directory at link a junction to target; false where the file system cannot.
static bool MakeJunction(const std::string &link, const std::string &target)
{
    if (!CreateDirectoryA(link.c_str(), NULL))
        return false;
    // Opening a directory needs FILE_FLAG_BACKUP_SEMANTICS, and FILE_FLAG_OPEN_REPARSE_POINT
    // addresses the entry itself rather than what it may lead to.
    HANDLE handle = CreateFileW(Wide(link).c_str(), GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    wchar_t full[MAX_PATH];
    GetFullPathNameW(Wide(target).c_str(), MAX_PATH, full, NULL);
    // A junction stores an absolute target twice: the substitute name in the NT form with its
    // prefix, which the system follows, and the print name for display.
    std::wstring substitute = L"\\??\\" + std::wstring(full), print = full;
    // REPARSE_DATA_BUFFER for a mount point: tag, data length, reserved, then the two names.
    BYTE buffer[4 * MAX_PATH * sizeof(wchar_t) + 32];
    // The zeroes also serve as the reserved field and as the terminators of both names, which are
    // not copied below.
    memset(buffer, 0, sizeof buffer);
    WORD substituteBytes = (WORD)(substitute.size() * sizeof(wchar_t));
    WORD printBytes = (WORD)(print.size() * sizeof(wchar_t));
    // Offset and length of the substitute name, then of the print name, in bytes and without
    // terminators. For the target C:\t\outside (12 characters) the substitute name has 16, which
    // gives 0, 32, 34, 24.
    WORD header[4] = {0, substituteBytes, (WORD)(substituteBytes + sizeof(wchar_t)), printBytes};
    // Counts what follows the first 8 bytes: the four words, both names and two terminators. In
    // the same example 8 + 32 + 24 + 4 = 68, and 76 bytes are sent.
    WORD dataLength = (WORD)(sizeof header + substituteBytes + printBytes + 2 * sizeof(wchar_t));
    DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    memcpy(buffer, &tag, 4);
    memcpy(buffer + 4, &dataLength, 2);
    memcpy(buffer + 8, header, sizeof header);
    memcpy(buffer + 16, substitute.c_str(), substituteBytes);
    memcpy(buffer + 16 + substituteBytes + sizeof(wchar_t), print.c_str(), printBytes);
    DWORD returned;
    BOOL made = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer, 8u + dataLength, NULL, 0,
                                &returned, NULL);
    CloseHandle(handle);
    return made != 0;
}

// Windows itself marks a junction as both a directory and a reparse point. The test expects
// ListFirst and ListNext to drop the directory bit and keep the other, while a plain directory
// beside it stays a directory.
TEST(ListFirst, DirectoryJunctionIsNotADirectory)
{
    WinTree tree;
    tree.Write("outside\\keep.txt", "k");
    tree.MakeDir("d\\plain");
    if (!MakeJunction(tree.Path("d\\junction"), tree.Path("outside")))
        GTEST_SKIP() << "the file system cannot make junctions here (error " << GetLastError() << ")";

    DWORD end;
    std::map<std::string, DWORD> entries = List(tree.Path("d"), &end);
    ASSERT_EQ(entries.count("junction"), 1u);
    EXPECT_FALSE(entries["junction"] & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(entries["junction"] & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_TRUE(entries["plain"] & FILE_ATTRIBUTE_DIRECTORY);
}

// The directories that -m and -c make take nothing from their source directory: neither its
// attributes nor, when a junction has taken its place, a junction's target.
TEST(CreateMirrorDirectory, TakesNothingFromTheSourceDirectory)
{
    WinTree tree;
    tree.MakeDir("source\\hidden");
    tree.MakeDir("outside");
    tree.MakeDir("mirror");
    SetFileAttributesA(tree.Path("source\\hidden").c_str(),
                       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
    bool junction = MakeJunction(tree.Path("source\\junction"), tree.Path("outside"));

    EXPECT_TRUE(CreateMirrorDirectory(tree.Path("source\\hidden").c_str(),
                                      tree.Path("mirror\\hidden").c_str()));
    DWORD attributes = GetFileAttributesA(tree.Path("mirror\\hidden").c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so the directory check below would pass on a
    // failed lookup.
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY |
                               FILE_ATTRIBUTE_REPARSE_POINT));
    SetFileAttributesA(tree.Path("source\\hidden").c_str(), FILE_ATTRIBUTE_NORMAL);

    if (junction) {
        EXPECT_TRUE(CreateMirrorDirectory(tree.Path("source\\junction").c_str(),
                                          tree.Path("mirror\\junction").c_str()));
        attributes = GetFileAttributesA(tree.Path("mirror\\junction").c_str());
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
        EXPECT_FALSE(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
        // Tests the effect as well as the attribute: through a junction this file would land in
        // outside.
        tree.Write("mirror\\junction\\new.txt", "n");
        EXPECT_FALSE(tree.Exists("outside\\new.txt"));
    }

    // A source directory that is gone changes nothing; a path that exists fails.
    EXPECT_TRUE(CreateMirrorDirectory(tree.Path("source\\missing").c_str(),
                                      tree.Path("mirror\\missing").c_str()));
    // The first call of this test made mirror\hidden, so the path is taken.
    EXPECT_FALSE(CreateMirrorDirectory(tree.Path("source\\hidden").c_str(),
                                       tree.Path("mirror\\hidden").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
}
