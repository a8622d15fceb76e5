// tree.cpp: temporary trees for the Windows tests.
#include "tests/win32/tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

// Deletes depth first, since RemoveDirectoryA takes only empty directories. A missing path is no
// error, and failed deletions are ignored.
static void RemoveAll(const std::string &path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    // DeleteFileA refuses a read-only file, so the attribute goes first.
    SetFileAttributesA(path.c_str(), attributes & ~(DWORD)FILE_ATTRIBUTE_READONLY);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileA(path.c_str());
        return;
    }
    // A junction is not entered: its target's content stays, and RemoveDirectoryA below removes
    // the link alone.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA((path + "\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            // Names are gathered and the search closed before anything is deleted, because an open
            // search handle can keep the directory from going away.
            std::vector<std::string> names;
            do {
                std::string name = data.cFileName;
                if (name != "." && name != "..")
                    names.push_back(name);
            } while (FindNextFileA(find, &data));
            FindClose(find);
            for (const std::string &name : names)
                RemoveAll(path + "\\" + name);
        }
    }
    RemoveDirectoryA(path.c_str());
}

WinTree::WinTree()
{
    char base[MAX_PATH];
    DWORD length = GetTempPathA(MAX_PATH, base);
    // Zero means failure, and a length of MAX_PATH or more means that the path did not fit.
    if (length == 0 || length >= MAX_PATH)
        abort();
    static LONG counter;
    for (;;) {
        char name[MAX_PATH];
        snprintf(name, sizeof name, "%suptree-test-%lu-%ld", base, GetCurrentProcessId(),
                 InterlockedIncrement(&counter));
        if (CreateDirectoryA(name, NULL)) {
            root = name;
            return;
        }
        // A name left by an earlier process with this id moves on to the next number; after any
        // other error no test could run.
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            abort();
    }
}

WinTree::~WinTree() { RemoveAll(root); }

std::string WinTree::Path(const std::string &relative) const
{
    return relative.empty() ? root : root + "\\" + relative;
}

void WinTree::MakeDir(const std::string &relative) const
{
    // Makes each leading part in turn: for src\sub, src at i = 3 and src\sub at i = 7. Errors are
    // ignored, as a part may exist already.
    for (size_t i = 0; i <= relative.size(); ++i) {
        if (i == relative.size() || relative[i] == '\\')
            CreateDirectoryA(Path(relative.substr(0, i)).c_str(), NULL);
    }
}

void WinTree::Write(const std::string &relative, const std::string &content) const
{
    size_t slash = relative.rfind('\\');
    if (slash != std::string::npos)
        MakeDir(relative.substr(0, slash));
    HANDLE file = OpenRaw(Path(relative), GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
    // A failed ASSERT leaves only this method; the calling test goes on.
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << relative << ": error " << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, content.data(), (DWORD)content.size(), &written, NULL));
    EXPECT_EQ(written, content.size());
    CloseHandle(file);
}

bool WinTree::Exists(const std::string &relative) const
{
    return GetFileAttributesA(Path(relative).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string WinTree::Read(const std::string &relative) const
{
    HANDLE file = OpenRaw(Path(relative), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    // A file that cannot be opened reads like an empty one; Exists tells a missing file from an
    // empty one.
    if (file == INVALID_HANDLE_VALUE)
        return "";
    std::string content;
    char buffer[65536];
    DWORD got;
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0)
        content.append(buffer, got);
    CloseHandle(file);
    return content;
}

std::string WinTree::Names(const std::string &relative) const
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((Path(relative) + "\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::string name = data.cFileName;
            if (name != "." && name != "..")
                names.push_back(name);
        } while (FindNextFileA(find, &data));
        FindClose(find);
    }
    // Sorted because the order of a search depends on the file system. Names are joined with
    // spaces, so one name with a space looks like two.
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "" : " ") + name;
    return text;
}

HANDLE OpenRaw(const std::string &path, DWORD access, DWORD share, DWORD creation, DWORD flags)
{
    return CreateFileA(path.c_str(), access, share, NULL, creation, flags, NULL);
}

ULONGLONG LastWriteTime(const std::string &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    // Zero stands for a path whose attributes cannot be read.
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
        return 0;
    return ((ULONGLONG)data.ftLastWriteTime.dwHighDateTime << 32) |
           data.ftLastWriteTime.dwLowDateTime;
}

std::wstring Wide(const std::string &narrow)
{
    // The length includes the terminator, or is 0 on failure, when one character is still
    // allocated. The resize below drops the terminator.
    int length = MultiByteToWideChar(CP_ACP, 0, narrow.c_str(), -1, NULL, 0);
    std::wstring wide((size_t)(length > 0 ? length : 1), L'\0');
    MultiByteToWideChar(CP_ACP, 0, narrow.c_str(), -1, &wide[0], length);
    wide.resize(wcslen(wide.c_str()));
    return wide;
}

bool Utf8CodePage() { return GetACP() == CP_UTF8; }
