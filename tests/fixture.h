// fixture.h: temporary trees for the tests.
//
// A TempTree is a fresh directory under $TMPDIR (or /tmp), removed with everything in it when
// the test ends. Paths given to its helpers are relative to it and use '/'.
#pragma once

#include <map>
#include <string>

struct TempTree {
    std::string root;
    TempTree();
    ~TempTree();
    TempTree(const TempTree &) = delete;
    TempTree &operator=(const TempTree &) = delete;

    std::string Path(const std::string &relative) const; // root + "/" + relative
    // Writes a file, creating its parent directories.
    void Write(const std::string &relative, const std::string &content) const;
    void MakeDir(const std::string &relative) const; // with parents
    bool Exists(const std::string &relative) const;  // lstat succeeds
    bool IsDir(const std::string &relative) const;
    std::string Read(const std::string &relative) const; // whole file; "" when missing
    // Every regular file and symbolic link under relative (or the root), by path relative to
    // it, with its content (a link's target, prefixed with "->"); directories as "dir/" with "".
    std::map<std::string, std::string> List(const std::string &relative = "") const;

    // The same for paths of any length, even past PATH_MAX: the path is followed one name at a
    // time from an open directory, so that no long path ever reaches the kernel.
    void WriteDeep(const std::string &relative, const std::string &content) const;
    void MakeDirDeep(const std::string &relative) const;
    bool ExistsDeep(const std::string &relative) const;
    bool IsDirDeep(const std::string &relative) const;
    std::string ReadDeep(const std::string &relative) const; // "" when missing
};

// Removes a tree (no error when it is missing); links are removed, never followed. Trees of any
// depth are removed: it descends one open directory at a time, never by full path.
void RemoveTree(const std::string &path);
