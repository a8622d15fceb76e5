// The source-root guard of the POSIX layer: resolving a path beneath a directory without
// following a link in any component, by openat2 and by the component walk it falls back on, and
// the layer's calls once GuardSourceRoot has set the guard.
#include <gtest/gtest.h>

#include <string>

#include "tests/fixture.h"
#include "platform/posix/posix.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// base/a/b/f, a file; base/a/out, a link to a directory outside base; base/a/in, a link to b;
// base/flink, a link to a/b/f; outside/f, a file.
struct LinkedTree {
    TempTree tree;
    LinkedTree()
    {
        tree.Write("base/a/b/f", "inside\n");
        tree.Write("outside/f", "outside\n");
        tree.MakeDir("outside/empty");
        EXPECT_EQ(0, symlink(tree.Path("outside").c_str(), tree.Path("base/a/out").c_str()));
        EXPECT_EQ(0, symlink("b", tree.Path("base/a/in").c_str()));
        EXPECT_EQ(0, symlink("a/b/f", tree.Path("base/flink").c_str()));
    }
};

typedef int (*Resolver)(int, const char *, int);

struct Case {
    const char *relative;
    int flags;
    int error; // 0: opens
};

// Every way out of the directory or through a link is refused with ELOOP, by both resolvers.
TEST(GuardTest, ResolutionRefusesLinksDotDotAndAbsolutePathsInBothForms)
{
    LinkedTree linked;
    int base = open(linked.tree.Path("base").c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(base, 0);
    const Case cases[] = {
        {"a/b/f", O_RDONLY, 0},
        {"a/b", O_RDONLY | O_DIRECTORY, 0},
        {"a/b/", O_PATH | O_DIRECTORY, 0},
        {".", O_PATH | O_DIRECTORY, 0},
        {"a//b/f", O_RDONLY, 0},
        {"a/out/f", O_RDONLY, ELOOP},              // a link out of the tree in the middle
        {"a/in/f", O_RDONLY, ELOOP},               // a link within the tree in the middle
        {"a/out", O_RDONLY | O_DIRECTORY, ELOOP},  // a link as the directory itself
        {"a/out", O_PATH | O_DIRECTORY, ELOOP},
        {"a/out", O_PATH, ELOOP},
        {"flink", O_RDONLY, ELOOP},                // the resolver follows no last link either
        {"../outside/f", O_RDONLY, ELOOP},
        {"a/../a/b/f", O_RDONLY, ELOOP},
        {"a/./b/f", O_RDONLY, ELOOP},
        {"a/b/..", O_PATH, ELOOP},
        {"/etc/passwd", O_RDONLY, ELOOP},
        {"", O_RDONLY, ELOOP},
        {"a/missing", O_RDONLY, ENOENT},
        {"a/b/f/g", O_RDONLY, ENOTDIR},
    };
    const Resolver resolvers[] = {OpenBeneath, OpenBeneathByComponents};
    for (int which = 0; which < 2; ++which) {
        for (const Case &c : cases) {
            errno = 0;
            int fd = resolvers[which](base, c.relative, c.flags);
            int error = errno;
            std::string what = std::string(which ? "components: " : "openat2: ") + c.relative;
            if (c.error == 0) {
                EXPECT_GE(fd, 0) << what << ": " << strerror(error);
            } else {
                EXPECT_LT(fd, 0) << what;
                EXPECT_EQ(c.error, error) << what << ": " << strerror(error);
            }
            if (fd >= 0) {
                EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << what;
                close(fd);
            }
        }
        // What opened is the file inside.
        int fd = resolvers[which](base, "a/b/f", O_RDONLY);
        ASSERT_GE(fd, 0);
        char text[16] = {};
        EXPECT_EQ(7, read(fd, text, sizeof text));
        EXPECT_STREQ("inside\n", text);
        close(fd);
    }
    close(base);
}

HANDLE OpenRead(const std::string &path)
{
    return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
}

// Ends the guard when a test leaves, so that no other test meets it.
struct Guarded {
    Guarded(const std::string &root, const char *destination = NULL)
    {
        ok = GuardSourceRoot(root.c_str(), destination, NULL);
    }
    ~Guarded() { GuardSourceRoot(NULL, NULL, NULL); }
    BOOL ok;
};

// Beneath the guarded root a directory that is a link is neither opened through, nor listed,
// nor removed through; a last component that is a link to a file is opened as it always was.
TEST(GuardTest, TheLayersCallsGoThroughNoDirectoryLinkBeneathTheRoot)
{
    LinkedTree linked;
    const TempTree &tree = linked.tree;
    std::string root = tree.Path("base");
    // Before the guard, paths go where the links lead.
    HANDLE file = OpenRead(root + "/a/out/f");
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    CloseHandle(file);

    Guarded guard(root);
    ASSERT_TRUE(guard.ok) << GetLastError();
    file = OpenRead(root + "/a/b/f");
    ASSERT_NE(INVALID_HANDLE_VALUE, file) << GetLastError();
    CloseHandle(file);
    file = OpenRead(root + "/flink");
    EXPECT_NE(INVALID_HANDLE_VALUE, file) << "a link to a file is still compared through";
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);

    for (const char *through : {"/a/out/f", "/a/in/f"}) {
        SetLastError(0);
        EXPECT_EQ(INVALID_HANDLE_VALUE, OpenRead(root + through)) << through;
        EXPECT_EQ((DWORD)ERROR_CANT_RESOLVE_FILENAME, GetLastError()) << through;
    }
    WIN32_FIND_DATAA data;
    HANDLE listing = ListFirst((root + "/a").c_str(), &data);
    ASSERT_NE(INVALID_HANDLE_VALUE, listing) << GetLastError();
    FindClose(listing);
    listing = ListFirst(root.c_str(), &data);
    ASSERT_NE(INVALID_HANDLE_VALUE, listing) << GetLastError();
    FindClose(listing);
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE, ListFirst((root + "/a/out").c_str(), &data));
    EXPECT_EQ((DWORD)ERROR_CANT_RESOLVE_FILENAME, GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, ListFirst((root + "/a/in").c_str(), &data));

    // The climb of the overlap checks reads identities through "..", which lists nothing.
    BY_HANDLE_FILE_INFORMATION climbed, parent;
    ASSERT_TRUE(GetPathInformation((root + "/a/b/..").c_str(), &climbed)) << GetLastError();
    ASSERT_TRUE(GetPathInformation((root + "/a").c_str(), &parent));
    EXPECT_EQ(parent.nFileIndexLow, climbed.nFileIndexLow);
    EXPECT_EQ(parent.nFileIndexHigh, climbed.nFileIndexHigh);
    EXPECT_EQ(INVALID_HANDLE_VALUE, ListFirst((root + "/a/b/..").c_str(), &data));
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenRead(root + "/a/../a/b/f"));

    // An empty directory reached through a link stays.
    EXPECT_FALSE(RemoveEmptyDirectory((root + "/a/out/empty").c_str()));
    EXPECT_EQ((DWORD)ERROR_CANT_RESOLVE_FILENAME, GetLastError());
    EXPECT_TRUE(tree.IsDir("outside/empty"));
    EXPECT_FALSE(RemoveEmptyDirectory((root + "/a/out").c_str()));
    EXPECT_TRUE(tree.Exists("base/a/out"));
    tree.MakeDir("base/a/gone");
    EXPECT_TRUE(RemoveEmptyDirectory((root + "/a/gone").c_str())) << GetLastError();
    EXPECT_FALSE(tree.Exists("base/a/gone"));

    // The mirror of a link grants nothing beyond the owner's own permission.
    ASSERT_EQ(0, chmod(tree.Path("outside").c_str(), 0777));
    ASSERT_TRUE(CreateMirrorDirectory((root + "/a/out").c_str(), tree.Path("mirror").c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(tree.Path("mirror").c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & (S_IRWXG | S_IRWXO));

    // Paths outside the root are as they were, and so is one beside it whose name begins alike.
    tree.Write("base2/f", "beside\n");
    ASSERT_EQ(0, symlink(tree.Path("outside").c_str(), tree.Path("base2/out").c_str()));
    file = OpenRead(tree.Path("base2/out/f"));
    EXPECT_NE(INVALID_HANDLE_VALUE, file);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
}

// The root may itself be a link, a destination root inside the source is that tree's own, and
// a root that cannot be opened fails every path beneath it.
TEST(GuardTest, TheRootItselfTheOtherTreesAndAMissingRoot)
{
    LinkedTree linked;
    const TempTree &tree = linked.tree;
    ASSERT_EQ(0, symlink("base", tree.Path("rootlink").c_str()));
    {
        Guarded guard(tree.Path("rootlink") + "/");
        ASSERT_TRUE(guard.ok);
        HANDLE file = OpenRead(tree.Path("rootlink") + "/a/b/f");
        EXPECT_NE(INVALID_HANDLE_VALUE, file) << GetLastError();
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        EXPECT_EQ(INVALID_HANDLE_VALUE, OpenRead(tree.Path("rootlink") + "/a/out/f"));
    }
    {
        // A destination root "base/a/out", a link in the source tree, keeps its links.
        std::string root = tree.Path("base");
        Guarded guard(root, (root + "/a/out").c_str());
        ASSERT_TRUE(guard.ok);
        HANDLE file = OpenRead(root + "/a/out/f");
        EXPECT_NE(INVALID_HANDLE_VALUE, file) << GetLastError();
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        EXPECT_EQ(INVALID_HANDLE_VALUE, OpenRead(root + "/a/in/f"));
    }
    {
        Guarded guard(tree.Path("missing"));
        EXPECT_FALSE(guard.ok);
        EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, GetLastError());
        WIN32_FIND_DATAA data;
        tree.MakeDir("missing/d");
        EXPECT_EQ(INVALID_HANDLE_VALUE, ListFirst(tree.Path("missing").c_str(), &data));
        EXPECT_EQ(INVALID_HANDLE_VALUE, ListFirst(tree.Path("missing/d").c_str(), &data));
        EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, GetLastError());
    }
}

// A deletion acts in the directory that the path reaches without links, or in none: a file held
// open whose directory is replaced by a link to a directory that holds another name of the very
// same file (a hard link) is kept, and so is that other name.
TEST(GuardTest, ADeletionNeverActsInADirectoryThatALinkReplaced)
{
    TempTree tree;
    tree.Write("base/a/b/f", "content\n");
    tree.Write("e/f", "content\n");
    tree.MakeDir("outside");
    std::string root = tree.Path("base");
    HANDLE destination = OpenRead(tree.Path("e/f"));
    ASSERT_NE(INVALID_HANDLE_VALUE, destination);
    BY_HANDLE_FILE_INFORMATION state;
    ASSERT_TRUE(GetFileInformationByHandle(destination, &state));
    CloseHandle(destination);

    // The second name comes first: a new link changes the file's change time, which would keep
    // the file from being deleted anyway.
    ASSERT_EQ(0, link(tree.Path("base/a/b/f").c_str(), tree.Path("outside/f").c_str()));
    Guarded guard(root);
    ASSERT_TRUE(guard.ok);
    HANDLE compared =
        CreateFileA((root + "/a/b/f").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, compared) << GetLastError();
    ASSERT_EQ(0, rename(tree.Path("base/a/b").c_str(), tree.Path("base/moved").c_str()));
    ASSERT_EQ(0, symlink(tree.Path("outside").c_str(), tree.Path("base/a/b").c_str()));

    SetLastError(0);
    EXPECT_EQ(SOURCE_KEPT, DeleteIfUnchanged((root + "/a/b/f").c_str(), compared,
                                             tree.Path("e/f").c_str(), &state));
    EXPECT_EQ((DWORD)ERROR_CANT_RESOLVE_FILENAME, GetLastError());
    EXPECT_EQ("content\n", tree.Read("outside/f"));
    EXPECT_EQ("content\n", tree.Read("base/moved/f"));
    // Where the path reaches the file without a link, it goes.
    EXPECT_EQ(SOURCE_DELETED, DeleteIfUnchanged((root + "/moved/f").c_str(), compared,
                                                tree.Path("e/f").c_str(), &state))
        << GetLastError();
    EXPECT_FALSE(tree.Exists("base/moved/f"));
    EXPECT_TRUE(tree.Exists("outside/f"));
    CloseHandle(compared);
}

} // namespace
