// tree.h: temporary trees for the Windows tests, made with Win32 calls.
//
// A WinTree is a fresh directory under the temporary directory, removed with everything in it
// when the test ends (links are removed, never followed). Relative paths use '\'. Names are
// UTF-8 when the test program runs under the UTF-8 code page (its manifest asks for it).
#pragma once

#include <string>

#include "platform/win32.h"

struct WinTree {
    std::string root;
    WinTree();
    ~WinTree();
    WinTree(const WinTree &) = delete;
    WinTree &operator=(const WinTree &) = delete;

    std::string Path(const std::string &relative) const; // root + "\" + relative
    void Write(const std::string &relative, const std::string &content) const;
    void MakeDir(const std::string &relative) const;
    bool Exists(const std::string &relative) const;
    std::string Read(const std::string &relative) const; // "" when missing
    // The names in a directory ("." and ".." left out), sorted.
    std::string Names(const std::string &relative) const;
};

// Opens a file with CreateFileA, with any creation disposition.
HANDLE OpenRaw(const std::string &path, DWORD access, DWORD share, DWORD creation, DWORD flags);
// The last-write time of a file, 0 when it cannot be read.
ULONGLONG LastWriteTime(const std::string &path);
// A narrow path in the wide form that the A calls give it (the file-API code page).
std::wstring Wide(const std::string &narrow);
// Whether the process runs with the UTF-8 code page.
bool Utf8CodePage();
