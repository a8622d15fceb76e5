// Tests of DeleteIfUnchanged on POSIX: what it deletes, what it keeps and why (the source and its
// destination), and the names it sets files aside under. Changes at the moment of the deletion itself are the reliability
// tests' (tests/reliability/change_test.cpp), which stop the tool at that moment.
#include <gtest/gtest.h>

#include <string>

#include "tests/fixture.h"
#include "tests/posix/writer.h"
#include "platform/win32.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

HANDLE OpenCompared(const std::string &path)
{
    return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL,
                       OPEN_EXISTING, 0, NULL);
}

// The destination "e/f" of the tree, holding what d/f holds, and its state.
struct Destination {
    std::string path;
    BY_HANDLE_FILE_INFORMATION state;

    explicit Destination(const TempTree &tree, const std::string &content = "original")
    {
        tree.Write("e/f", content);
        path = tree.Path("e/f");
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL,
                                  OPEN_EXISTING, 0, NULL);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(GetFileInformationByHandle(file, &state));
        CloseHandle(file);
    }

    DeleteOutcome Delete(const std::string &sourcePath, HANDLE compared) const
    {
        return DeleteIfUnchanged(sourcePath.c_str(), compared, path.c_str(), &state);
    }
};

// The names in the tree's directory d that are set-aside names.
std::vector<std::string> SetAsideNames(const TempTree &tree)
{
    std::vector<std::string> names;
    for (const auto &entry : tree.List("d")) {
        BOOL earlier;
        if (IsSetAsideName(entry.first.c_str(), &earlier))
            names.push_back(entry.first);
    }
    return names;
}

TEST(DeleteIfUnchanged, DeletesOnlyTheComparedFileUnchanged)
{
    enum Change {
        NONE, RENAMED_OVER, REMOVED, APPENDED, REWRITTEN_KEEPING_TIMES, CHMOD,
        DESTINATION_GONE, DESTINATION_REPLACED
    };
    struct Case {
        const char *what;
        const char *path; // the path that is opened and deleted
        Change change;    // what happens to "d/f" (or its destination "e/f") before the call
        DeleteOutcome outcome;
        DWORD error;
        bool nameLeft;   // path still exists afterwards
        bool targetLeft; // d/f still exists afterwards
    } cases[] = {
        {"unchanged", "d/f", NONE, SOURCE_DELETED, 0, false, false},
        {"renamed over", "d/f", RENAMED_OVER, SOURCE_KEPT, ERROR_ACCESS_DENIED, true, true},
        // Losing its name sets the file's change time.
        {"gone already", "d/f", REMOVED, SOURCE_KEPT, ERROR_ACCESS_DENIED, false, false},
        {"appended", "d/f", APPENDED, SOURCE_KEPT, ERROR_ACCESS_DENIED, true, true},
        // Same size and modification time: only the change time tells.
        {"rewritten keeping size and times", "d/f", REWRITTEN_KEEPING_TIMES, SOURCE_KEPT,
         ERROR_ACCESS_DENIED, true, true},
        {"permissions changed", "d/f", CHMOD, SOURCE_KEPT, ERROR_ACCESS_DENIED, true, true},
        {"through a link: the link goes", "d/link", NONE, SOURCE_DELETED, 0, false, true},
        // The destination must still be the file that held the content.
        {"destination gone", "d/f", DESTINATION_GONE, SOURCE_KEPT, ERROR_FILE_NOT_FOUND, true,
         true},
        {"destination replaced", "d/f", DESTINATION_REPLACED, SOURCE_KEPT, ERROR_ACCESS_DENIED,
         true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        tree.Write("d/f", "original");
        tree.Write("replacement", "other file");
        ASSERT_EQ(symlink("f", tree.Path("d/link").c_str()), 0);
        Destination destination(tree);
        HANDLE file = OpenCompared(tree.Path(c.path));
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        usleep(10000); // a change below must show in the times
        std::string f = tree.Path("d/f");
        struct stat before;
        ASSERT_EQ(stat(f.c_str(), &before), 0);
        switch (c.change) {
        case NONE:
            break;
        case RENAMED_OVER:
            ASSERT_EQ(rename(tree.Path("replacement").c_str(), f.c_str()), 0);
            break;
        case REMOVED:
            ASSERT_EQ(unlink(f.c_str()), 0);
            break;
        case APPENDED: {
            int fd = open(f.c_str(), O_WRONLY | O_APPEND);
            ASSERT_EQ(write(fd, "!", 1), 1);
            close(fd);
            break;
        }
        case REWRITTEN_KEEPING_TIMES: {
            int fd = open(f.c_str(), O_WRONLY | O_TRUNC);
            ASSERT_EQ(write(fd, "ORIGINAL", 8), 8);
            struct timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(futimens(fd, times), 0);
            close(fd);
            break;
        }
        case CHMOD:
            ASSERT_EQ(chmod(f.c_str(), 0600), 0);
            break;
        case DESTINATION_GONE:
            ASSERT_EQ(unlink(destination.path.c_str()), 0);
            break;
        case DESTINATION_REPLACED:
            tree.Write("e/new", "original");
            ASSERT_EQ(rename(tree.Path("e/new").c_str(), destination.path.c_str()), 0);
            break;
        }
        DeleteOutcome outcome = destination.Delete(tree.Path(c.path), file);
        EXPECT_EQ(outcome, c.outcome);
        if (c.outcome == SOURCE_KEPT) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        EXPECT_TRUE(CloseHandle(file));
        EXPECT_EQ(tree.Exists(c.path), c.nameLeft);
        EXPECT_EQ(tree.Exists("d/f"), c.targetLeft);
        if (c.change == RENAMED_OVER) {
            EXPECT_EQ(tree.Read("d/f"), "other file");
        }
        EXPECT_TRUE(SetAsideNames(tree).empty()) << "a set-aside file was left";
    }
}

TEST(DeleteIfUnchanged, KeepsAFileThatAWriterHoldsOpen)
{
    TempTree tree;
    std::string why;
    if (!LeasesWorkIn(tree.root, &why))
        GTEST_SKIP() << why;
    tree.Write("d/f", "content");
    HANDLE file = OpenCompared(tree.Path("d/f"));
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    Destination destination(tree, "content");
    OtherWriter writer;
    ASSERT_TRUE(writer.Start(tree.Path("d/f")));
    EXPECT_EQ(destination.Delete(tree.Path("d/f"), file), SOURCE_KEPT);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    writer.Stop();
    EXPECT_EQ(tree.Read("d/f"), "content");
    EXPECT_EQ(destination.Delete(tree.Path("d/f"), file), SOURCE_DELETED);
    CloseHandle(file);
    EXPECT_FALSE(tree.Exists("d/f"));
}

TEST(DeleteIfUnchanged, RefusesHandlesThatDoNotReadTheFile)
{
    TempTree tree;
    tree.Write("d/f", "content");
    tree.MakeDir("d/sub");
    Destination destination(tree, "content");
    HANDLE information = CreateFileA(tree.Path("d/f").c_str(), 0, FILE_SHARE_READ, NULL,
                                     OPEN_EXISTING, 0, NULL);
    ASSERT_NE(information, INVALID_HANDLE_VALUE);
    EXPECT_EQ(destination.Delete(tree.Path("d/f"), information), SOURCE_KEPT);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    CloseHandle(information);
    HANDLE directory = CreateFileA(tree.Path("d/sub").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                   NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    ASSERT_NE(directory, INVALID_HANDLE_VALUE);
    EXPECT_EQ(destination.Delete(tree.Path("d/sub"), directory), SOURCE_KEPT);
    CloseHandle(directory);
    EXPECT_EQ(destination.Delete(tree.Path("d/f"), INVALID_HANDLE_VALUE), SOURCE_KEPT);
    EXPECT_TRUE(tree.Exists("d/f"));
    EXPECT_TRUE(tree.IsDir("d/sub"));
}

// Set-aside names are ".uptree-" and sixteen lower-case hexadecimal digits; names this process
// has not drawn are an earlier run's.
TEST(SetAsideNames, ThePattern)
{
    struct Case {
        const char *name;
        bool setAside;
    } cases[] = {
        {".uptree-0123456789abcdef", true},
        {".uptree-0123456789ABCDEF", false},
        {".uptree-0123456789abcde", false},
        {".uptree-0123456789abcdef0", false},
        {".uptree-0123456789abcdeg", false},
        {"uptree-0123456789abcdef0", false},
        {"file.txt", false},
        {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BOOL earlier = FALSE;
        EXPECT_EQ(IsSetAsideName(c.name, &earlier) != 0, c.setAside);
        if (c.setAside) {
            EXPECT_TRUE(earlier);
        }
    }
    EXPECT_FALSE(SetAsideNameFits("file.txt", "file.txt"));
}

} // namespace
