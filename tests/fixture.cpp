// fixture.cpp: temporary trees for the tests, on POSIX calls (the tests always run on Linux,
// the Windows binary under an emulator).
#include "fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

// Creates a private directory for a test, fills and inspects it, and deletes it when the object
// goes away. The constructor sets root, which the other methods read and don't change. Path-based
// helpers join names to root and pass the whole path to the system. The Deep ones go through
// OpenDirectoryAt, which walks from root with one descriptor at a time, so path length doesn't
// limit them. RemoveTree does the cleanup and also works on its own with a plain path.
TempTree::TempTree()
{
    const char *base = getenv("TMPDIR");
    // TMPDIR counts only when set and not empty; otherwise the tree goes under /tmp.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/uptree-test-XXXXXX";
    char buffer[4096];
    snprintf(buffer, sizeof buffer, "%s", pattern.c_str());
    // mkdtemp overwrites the X's in place, which is why it gets a writable buffer and root is
    // taken from that buffer afterwards.
    if (!mkdtemp(buffer))
        abort();
    root = buffer;
}

// Runs on an early return from a test too, so a failed assertion still cleans up.
TempTree::~TempTree() { RemoveTree(root); }

std::string TempTree::Path(const std::string &relative) const
{
    // An empty name gives root itself without a trailing slash.
    return relative.empty() ? root : root + "/" + relative;
}

void TempTree::MakeDir(const std::string &relative) const
{
    std::string path = Path(relative);
    // Makes each prefix that ends at a slash or at the end of the path. With root "/tmp/t" and
    // "a/b", i starts at 7, and mkdir is called at 8 for "/tmp/t/a" and at 10 for "/tmp/t/a/b". An
    // empty relative starts past the end and makes nothing. A directory that already exists just
    // makes mkdir fail, which is ignored.
    for (size_t i = root.size() + 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
    }
}

void TempTree::Write(const std::string &relative, const std::string &content) const
{
    size_t slash = relative.rfind('/');
    if (slash != std::string::npos)
        MakeDir(relative.substr(0, slash));
    std::ofstream out(Path(relative), std::ios::binary | std::ios::trunc);
    out << content;
}

bool TempTree::Exists(const std::string &relative) const
{
    struct stat st;
    // lstat looks at the link itself, so a dangling link counts as existing.
    return lstat(Path(relative).c_str(), &st) == 0;
}

bool TempTree::IsDir(const std::string &relative) const
{
    struct stat st;
    // A link to a directory is not a directory here.
    return lstat(Path(relative).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string TempTree::Read(const std::string &relative) const
{
    std::ifstream in(Path(relative), std::ios::binary);
    std::ostringstream text;
    // A missing file yields no characters, so it reads the same as an empty one; use Exists to
    // tell them apart.
    text << in.rdbuf();
    return text.str();
}

// path is where to read, while prefix is what the keys start with. Listing "a" when it holds b/f
// gives "b/" with "" and "b/f" with the content.
static void ListInto(const std::string &path, const std::string &prefix,
                     std::map<std::string, std::string> &out)
{
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string full = path + "/" + name;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // The trailing slash tells an empty directory from an empty file, whose value is also
            // "".
            out[prefix + name + "/"] = "";
            ListInto(full, prefix + name + "/", out);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(full.c_str(), target, sizeof target);
            // readlink adds no terminator, so its returned length sets the size of the string.
            out[prefix + name] = "->" + std::string(target, n > 0 ? n : 0);
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(full, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            out[prefix + name] = text.str();
        } else {
            // Not opened, because reading a FIFO, for one, could block the test.
            out[prefix + name] = "<special>";
        }
    }
    closedir(dir);
}

std::map<std::string, std::string> TempTree::List(const std::string &relative) const
{
    std::map<std::string, std::string> out;
    ListInto(Path(relative), "", out);
    return out;
}

// Opens the directory at relative under root ("" for root itself), one name at a time, creating
// missing directories when create is set. -1 when it cannot be opened.
static int OpenDirectoryAt(const std::string &root, const std::string &relative, bool create)
{
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t start = 0;
    while (fd >= 0 && start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        std::string name = relative.substr(start, end - start);
        // May land one past the end after the last name, which the loop condition accepts as
        // finished.
        start = end + 1;
        if (name.empty())
            continue;
        // The result is ignored because the directory may already exist; if it is really missing,
        // the openat below fails.
        if (create)
            mkdirat(fd, name.c_str(), 0755);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The parent is closed whether or not the next open worked; a failed one leaves fd at -1,
        // which ends the loop and is returned.
        close(fd);
        fd = next;
    }
    return fd;
}

// Splits relative into its directory part ("" when none) and its last name.
static void SplitLast(const std::string &relative, std::string &directory, std::string &name)
{
    // "a/b/f" gives "a/b" and "f", "f" gives "" and "f", and "a/" gives "a" and an empty name.
    size_t slash = relative.rfind('/');
    directory = slash == std::string::npos ? "" : relative.substr(0, slash);
    name = slash == std::string::npos ? relative : relative.substr(slash + 1);
}

void TempTree::WriteDeep(const std::string &relative, const std::string &content) const
{
    std::string directory, name;
    SplitLast(relative, directory, name);
    int dir = OpenDirectoryAt(root, directory, true);
    if (dir < 0)
        return;
    int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    close(dir);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < content.size()) {
        // write may take fewer bytes than asked, so each round continues from what is already
        // written.
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    close(fd);
}

void TempTree::MakeDirDeep(const std::string &relative) const
{
    int fd = OpenDirectoryAt(root, relative, true);
    if (fd >= 0)
        close(fd);
}

// lstat of relative, for paths of any length.
static bool StatDeep(const std::string &root, const std::string &relative, struct stat &st)
{
    std::string directory, name;
    SplitLast(relative, directory, name);
    int dir = OpenDirectoryAt(root, directory, false);
    if (dir < 0)
        return false;
    // An empty name, from "" or a trailing slash, means the opened directory itself, hence ".".
    bool found = fstatat(dir, name.empty() ? "." : name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    close(dir);
    return found;
}

bool TempTree::ExistsDeep(const std::string &relative) const
{
    struct stat st;
    return StatDeep(root, relative, st);
}

bool TempTree::IsDirDeep(const std::string &relative) const
{
    struct stat st;
    return StatDeep(root, relative, st) && S_ISDIR(st.st_mode);
}

std::string TempTree::ReadDeep(const std::string &relative) const
{
    std::string directory, name;
    SplitLast(relative, directory, name);
    int dir = OpenDirectoryAt(root, directory, false);
    if (dir < 0)
        return "";
    int fd = openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
    close(dir);
    if (fd < 0)
        return "";
    std::string content;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, (size_t)n);
    close(fd);
    return content;
}

// The walk holds one directory open at a time, whatever the depth: it reads a directory's names
// first, then enters each subdirectory in turn and comes back up through "..", removing the
// subdirectory from its parent once it has been emptied. Every name is tried once, so a name
// that cannot be removed is left behind instead of looping.
void RemoveTree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    // A link to a directory lands here as well, so the link goes and its target stays.
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    chmod(path.c_str(), 0700); // tests make unreadable directories

    struct Level {
        std::string name; // of this directory in its parent ("" for the top)
        std::vector<std::string> entries;
        // Index of the first entry not yet tried; it advances before the attempt.
        size_t next;
    };
    auto readNames = [](int fd) {
        std::vector<std::string> names;
        // closedir closes the descriptor it was given, so it gets a duplicate and the caller's fd
        // stays open for the calls that follow.
        int copy = dup(fd);
        if (copy < 0)
            return names;
        DIR *dir = fdopendir(copy);
        if (!dir) {
            close(copy);
            return names;
        }
        while (struct dirent *entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
        return names;
    };

    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A directory that can't be opened can still be removed if it is empty.
        rmdir(path.c_str());
        return;
    }
    // The chain from the top down to the current directory; fd is always the open directory of the
    // last level.
    std::vector<Level> levels;
    levels.push_back({"", readNames(fd), 0});
    while (!levels.empty()) {
        Level &level = levels.back();
        if (level.next < level.entries.size()) {
            // A copy, since pushing a level below may move the vector's elements and leave the
            // level reference dangling.
            std::string name = level.entries[level.next++];
            struct stat entry;
            if (fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (!S_ISDIR(entry.st_mode)) {
                unlinkat(fd, name.c_str(), 0);
                continue;
            }
            // Without read, write and search permission the directory could not be listed or
            // emptied.
            fchmodat(fd, name.c_str(), 0700, 0);
            // O_NOFOLLOW matters for the way back: behind a link, ".." would lead to some other
            // parent.
            int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                unlinkat(fd, name.c_str(), AT_REMOVEDIR);
                continue;
            }
            close(fd);
            fd = child;
            levels.push_back({name, readNames(fd), 0});
            continue;
        }
        // This directory is done: go back up and remove it from its parent.
        std::string name = level.name;
        levels.pop_back();
        // The top level has no parent in this walk; it is removed by path after the loop.
        if (levels.empty())
            break;
        int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = parent;
        if (fd < 0)
            break;
        unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    }
    if (fd >= 0)
        close(fd);
    rmdir(path.c_str());
}
