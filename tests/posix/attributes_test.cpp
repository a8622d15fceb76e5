// The attribute verbs of the POSIX layer (-a): what ReplaceWithCopy keeps once SetKeepAttributes
// is on, what ReapplyAttributes changes and what it leaves alone, and that a created directory
// gets its source's attributes only while it is still the directory that was created.
#include <gtest/gtest.h>

#include <string>

#include "tests/fixture.h"
#include "platform/win32.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Turns attribute keeping on for one test, and off again after it.
struct Keeping {
    Keeping() { SetKeepAttributes(TRUE); }
    ~Keeping() { SetKeepAttributes(FALSE); }
};

struct stat StatOf(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::string ValueOf(const std::string &path, const char *name)
{
    std::string value(65536, '\0');
    ssize_t length = lgetxattr(path.c_str(), name, &value[0], value.size());
    return length < 0 ? "<none>" : value.substr(0, (size_t)length);
}

void SetOldTime(const std::string &path)
{
    struct timespec times[2] = {{1200000000, 111}, {1300000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A sparse file of size bytes with a few bytes of data at each of the offsets.
void WriteSparse(const std::string &path, off_t size, std::initializer_list<off_t> offsets)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (off_t offset : offsets)
        ASSERT_EQ(pwrite(fd, "data", 4, offset), 4);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

} // namespace

// Holes stay holes wherever they are: at the start, between data, at the end, and a file that
// is nothing but a hole; the bytes are those of the source.
TEST(KeepAttributesCopy, HolesStayHoles)
{
    Keeping keeping;
    const off_t MiB = 1 << 20;
    struct Case {
        const char *what;
        off_t size;
        std::initializer_list<off_t> data;
    } cases[] = {
        {"data in the middle", 64 * MiB, {32 * MiB}},
        {"data at both ends", 64 * MiB, {0, 64 * MiB - 4}},
        {"a hole at the end", 64 * MiB, {0}},
        {"nothing but a hole", 64 * MiB, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        WriteSparse(tree.Path("src"), c.size, c.data);
        ASSERT_TRUE(ReplaceWithCopy(tree.Path("src").c_str(), tree.Path("dst").c_str()))
            << GetLastError();
        struct stat source = StatOf(tree.Path("src")), copy = StatOf(tree.Path("dst"));
        EXPECT_EQ(copy.st_size, c.size);
        EXPECT_EQ(copy.st_blocks, source.st_blocks);
        EXPECT_EQ(tree.Read("dst"), tree.Read("src"));
    }
}

// The copy gets the source's extended attributes and sheds those that the new file inherited
// or that a destination directory's default ACL gave it; without keeping, none is copied.
TEST(KeepAttributesCopy, ExtendedAttributesAreTheSources)
{
    TempTree tree;
    tree.Write("src", "content");
    tree.MakeDir("dir");
    ASSERT_EQ(setxattr(tree.Path("src").c_str(), "user.a", "1", 1, 0), 0);
    ASSERT_EQ(setxattr(tree.Path("src").c_str(), "user.empty", "", 0, 0), 0);
    std::string big(3000, 'x');
    ASSERT_EQ(setxattr(tree.Path("src").c_str(), "user.big", big.data(), big.size(), 0), 0);
    // A default ACL on the directory: every new file there gets an access ACL from it.
    const char defaultAcl[] = {2, 0, 0, 0, 1, 0, 7, 0, -1, -1, -1, -1, 4, 0, 5, 0, -1, -1, -1, -1,
                               32, 0, 5, 0, -1, -1, -1, -1};
    ASSERT_EQ(setxattr(tree.Path("dir").c_str(), "system.posix_acl_default", defaultAcl,
                       sizeof defaultAcl, 0), 0);

    ASSERT_TRUE(ReplaceWithCopy(tree.Path("src").c_str(), tree.Path("dir/plain").c_str()));
    EXPECT_EQ(ValueOf(tree.Path("dir/plain"), "user.a"), "<none>");

    Keeping keeping;
    ASSERT_TRUE(ReplaceWithCopy(tree.Path("src").c_str(), tree.Path("dir/kept").c_str()));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(ValueOf(tree.Path("dir/kept"), "user.a"), "1");
    EXPECT_EQ(ValueOf(tree.Path("dir/kept"), "user.empty"), "");
    EXPECT_EQ(ValueOf(tree.Path("dir/kept"), "user.big"), big);
    EXPECT_EQ(ValueOf(tree.Path("dir/kept"), "system.posix_acl_access"), "<none>");
    EXPECT_EQ(StatOf(tree.Path("dir/kept")).st_mode & 07777, StatOf(tree.Path("src")).st_mode & 07777);
}

// ReapplyAttributes changes only what differs, says whether it changed anything, and never
// goes through a link at the destination; files of other sizes are refused.
TEST(KeepAttributesReapply, ChangesWhatDiffersAndNothingThroughALink)
{
    TempTree tree;
    tree.Write("src", "same");
    tree.Write("dst", "same");
    tree.Write("target", "same");
    tree.Write("longer", "same, longer");
    ASSERT_EQ(symlink(tree.Path("target").c_str(), tree.Path("link").c_str()), 0);
    ASSERT_EQ(chmod(tree.Path("src").c_str(), 0640), 0);
    ASSERT_EQ(chmod(tree.Path("target").c_str(), 0600), 0);
    ASSERT_EQ(setxattr(tree.Path("src").c_str(), "user.a", "1", 1, 0), 0);
    SetOldTime(tree.Path("src"));

    BOOL reapplied = FALSE;
    ASSERT_TRUE(ReapplyAttributes(tree.Path("src").c_str(), tree.Path("dst").c_str(), &reapplied))
        << GetLastError();
    EXPECT_TRUE(reapplied);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    struct stat source = StatOf(tree.Path("src")), destination = StatOf(tree.Path("dst"));
    EXPECT_EQ(destination.st_mode & 07777, 0640u);
    EXPECT_EQ(destination.st_mtim.tv_sec, source.st_mtim.tv_sec);
    EXPECT_EQ(destination.st_mtim.tv_nsec, source.st_mtim.tv_nsec);
    EXPECT_EQ(ValueOf(tree.Path("dst"), "user.a"), "1");

    // Nothing differs now: nothing is written, not even the change time moves.
    struct stat before = StatOf(tree.Path("dst"));
    ASSERT_TRUE(ReapplyAttributes(tree.Path("src").c_str(), tree.Path("dst").c_str(), &reapplied));
    EXPECT_FALSE(reapplied);
    struct stat after = StatOf(tree.Path("dst"));
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

    ASSERT_TRUE(ReapplyAttributes(tree.Path("src").c_str(), tree.Path("link").c_str(), &reapplied));
    EXPECT_FALSE(reapplied);
    EXPECT_EQ(StatOf(tree.Path("target")).st_mode & 07777, 0600u);
    EXPECT_EQ(ValueOf(tree.Path("target"), "user.a"), "<none>");

    EXPECT_FALSE(ReapplyAttributes(tree.Path("src").c_str(), tree.Path("longer").c_str(),
                                   &reapplied));
    EXPECT_FALSE(reapplied);
    EXPECT_EQ(ValueOf(tree.Path("longer"), "user.a"), "<none>");
}

// A created directory gets its source's mode, times and extended attributes; one that another
// directory or a link has replaced at its path meanwhile gets nothing.
TEST(KeepAttributesDirectory, OnlyTheCreatedDirectoryGetsTheAttributes)
{
    TempTree tree;
    tree.MakeDir("source");
    ASSERT_EQ(setxattr(tree.Path("source").c_str(), "user.a", "1", 1, 0), 0);
    ASSERT_EQ(chmod(tree.Path("source").c_str(), 0750), 0);
    SetOldTime(tree.Path("source"));
    enum Replacement { NONE, DIRECTORY, LINK };
    for (Replacement replacement : {NONE, DIRECTORY, LINK}) {
        SCOPED_TRACE(replacement);
        std::string made = tree.Path("made" + std::to_string(replacement));
        ASSERT_EQ(mkdir(made.c_str(), 0700), 0);
        PKEPT_DIRECTORY kept = CaptureDirectoryAttributes(tree.Path("source").c_str(), made.c_str());
        ASSERT_NE(kept, nullptr) << GetLastError();
        std::string other = tree.Path("other" + std::to_string(replacement));
        ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
        if (replacement != NONE) {
            ASSERT_EQ(rename(made.c_str(), (made + ".moved").c_str()), 0);
        }
        if (replacement == DIRECTORY) {
            ASSERT_EQ(rename(other.c_str(), made.c_str()), 0);
        } else if (replacement == LINK) {
            ASSERT_EQ(symlink(other.c_str(), made.c_str()), 0);
        }

        BOOL applied = ApplyDirectoryAttributes(kept);
        EXPECT_EQ(applied, replacement == NONE);
        if (replacement == NONE) {
            struct stat st = StatOf(made);
            EXPECT_EQ(st.st_mode & 07777, 0750u);
            EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
            EXPECT_EQ(ValueOf(made, "user.a"), "1");
            continue;
        }
        // Neither the directory that was moved away nor what took its path got anything.
        for (const std::string &untouched :
             {made + ".moved", replacement == DIRECTORY ? made : other}) {
            EXPECT_EQ(StatOf(untouched).st_mode & 07777, 0700u) << untouched;
            EXPECT_EQ(ValueOf(untouched, "user.a"), "<none>") << untouched;
        }
    }
}
