// File handles of the POSIX layer: what opens, what is refused, sizes, the file pointer, reads
// of files that change, file identity, final paths and flushing.
#include <gtest/gtest.h>

#include <string>

#include "tests/fixture.h"
#include "tests/posix/writer.h"
#include "platform/win32.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const LONGLONG FourGiB = 4LL * 1024 * 1024 * 1024;

HANDLE OpenRead(const std::string &path, DWORD share = FILE_SHARE_READ, DWORD flags = 0)
{
    return CreateFileA(path.c_str(), GENERIC_READ, share, NULL, OPEN_EXISTING, flags, NULL);
}

// A sparse file of size bytes whose first 100 bytes are 0..99 and whose byte at marker is 'M'.
void MakeSparseFile(const std::string &path, LONGLONG size, LONGLONG marker)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    char head[100];
    for (int i = 0; i < 100; ++i)
        head[i] = (char)i;
    ASSERT_EQ(write(fd, head, sizeof head), (ssize_t)sizeof head);
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(pwrite(fd, "M", 1, marker), 1);
    close(fd);
}

TEST(FileTest, ReadsAWholeFileThenReportsEndOfFileAsSuccess)
{
    TempTree tree;
    tree.Write("f", "hello, world");
    HANDLE file = OpenRead(tree.Path("f"));
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 12);
    char buffer[64] = {};
    DWORD got = 99;
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &got, NULL));
    EXPECT_EQ(got, 12u);
    EXPECT_EQ(std::string(buffer, got), "hello, world");
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &got, NULL));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(CloseHandle(file));
}

TEST(FileTest, SizesAbove4GiBKeepTheirHighPart)
{
    TempTree tree;
    MakeSparseFile(tree.Path("big"), FourGiB + 10, FourGiB + 5);
    HANDLE file = OpenRead(tree.Path("big"));
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, FourGiB + 10);

    // And the bytes up there are reachable.
    LONG distanceHigh = 1;
    EXPECT_EQ(SetFilePointer(file, 5, &distanceHigh, FILE_BEGIN), 5u);
    char buffer[16];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &got, NULL));
    ASSERT_EQ(got, 5u);
    EXPECT_EQ(buffer[0], 'M');
    CloseHandle(file);
}

// The tool only moves the pointer from the start of a file (FILE_BEGIN); other methods are
// refused (tests/posix/refused_test.cpp).
TEST(FileTest, SetFilePointerFollowsWin32Semantics)
{
    TempTree tree;
    const LONGLONG size = FourGiB + 16, marker = FourGiB + 7;
    MakeSparseFile(tree.Path("f"), size, marker);
    HANDLE file = OpenRead(tree.Path("f"));
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();

    auto byteAt = [&](LONGLONG position) -> int {
        return position < 100 ? (int)position : position == marker ? 'M' : 0;
    };
    const LONG none = 0x7EADBEEF; // "no high part": the case passes NULL
    struct Case {
        const char *what;
        LONGLONG start;
        LONG distance;
        LONG high;          // or none
        DWORD result;       // the return value
        LONG highOut;       // *high afterwards, when one was passed
        DWORD error;        // ERROR_SUCCESS: the call succeeded (GetLastError is not examined
                            // unless result is INVALID_SET_FILE_POINTER)
        LONGLONG position;  // the file pointer afterwards
    } cases[] = {
        {"begin", 50, 10, none, 10, 0, ERROR_SUCCESS, 10},
        {"back to the start", marker, 0, none, 0, 0, ERROR_SUCCESS, 0},
        {"64-bit", 0, 7, 1, 7, 1, ERROR_SUCCESS, marker},
        {"64-bit, the last byte", 0, 15, 1, 15, 1, ERROR_SUCCESS, size - 1},
        {"past the end", 0, 21, 1, 21, 1, ERROR_SUCCESS, size + 5},
        {"0xFFFFFFFF is a position", 0, -1, 0, INVALID_SET_FILE_POINTER, 0, ERROR_SUCCESS,
         0xFFFFFFFFLL},
        {"32-bit distance is signed", 5, -1, none, INVALID_SET_FILE_POINTER, 0,
         ERROR_NEGATIVE_SEEK, 5},
        {"64-bit distance is signed", 5, 0, -1, INVALID_SET_FILE_POINTER, 0,
         ERROR_NEGATIVE_SEEK, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LONG startHigh = (LONG)(c.start >> 32);
        ASSERT_EQ(SetFilePointer(file, (LONG)(DWORD)c.start, &startHigh, FILE_BEGIN),
                  (DWORD)c.start);
        SetLastError(12345);
        LONG high = c.high;
        DWORD result = SetFilePointer(file, c.distance, c.high == none ? NULL : &high, FILE_BEGIN);
        EXPECT_EQ(result, c.result);
        if (result == INVALID_SET_FILE_POINTER) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        if (c.high != none && c.error == ERROR_SUCCESS) {
            EXPECT_EQ(high, c.highOut);
        }
        // The pointer is where the case says: a read there gives that byte, or the end.
        unsigned char byte = 0xEE;
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(file, &byte, 1, &got, NULL));
        if (c.position >= size) {
            EXPECT_EQ(got, 0u);
        } else {
            EXPECT_EQ(got, 1u);
            EXPECT_EQ(byte, byteAt(c.position));
        }
    }
    CloseHandle(file);
}

TEST(FileTest, OnlyRegularFilesOpenForReadingAndNothingBlocks)
{
    TempTree tree;
    tree.MakeDir("dir");
    ASSERT_EQ(mkfifo(tree.Path("fifo").c_str(), 0600), 0); // no writer: a blocking open hangs
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string socketPath = tree.Path("socket");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(listener, (struct sockaddr *)&address, sizeof address), 0);
    ASSERT_EQ(symlink("fifo", tree.Path("link-to-fifo").c_str()), 0);

    for (const char *name : {"dir", "fifo", "socket", "link-to-fifo"}) {
        EXPECT_EQ(OpenRead(tree.Path(name)), INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED) << name;
    }
    // A character device, where the system has the usual one.
    struct stat null;
    if (stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode)) {
        EXPECT_EQ(OpenRead("/dev/null"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    }
    // Backup semantics admit directories, and nothing else that was refused.
    EXPECT_EQ(OpenRead(tree.Path("fifo"), FILE_SHARE_READ, FILE_FLAG_BACKUP_SEMANTICS),
              INVALID_HANDLE_VALUE);
    HANDLE dir = OpenRead(tree.Path("dir"), FILE_SHARE_READ, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(dir, INVALID_HANDLE_VALUE) << GetLastError();
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(dir, &info));
    EXPECT_NE(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_TRUE(CloseHandle(dir));
    close(listener);

    // No access right at all: information only, under the same rule of kinds.
    for (const char *name : {"fifo", "socket"}) {
        EXPECT_EQ(CreateFileA(tree.Path(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL),
                  INVALID_HANDLE_VALUE)
            << name;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED) << name;
    }
    dir = CreateFileA(tree.Path("dir").c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    ASSERT_NE(dir, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(GetFileInformationByHandle(dir, &info));
    struct stat st;
    ASSERT_EQ(stat(tree.Path("dir").c_str(), &st), 0);
    EXPECT_EQ(info.nFileIndexLow, (DWORD)st.st_ino);
    EXPECT_NE(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    char byte;
    DWORD got;
    EXPECT_FALSE(ReadFile(dir, &byte, 1, &got, NULL));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(dir));

    EXPECT_EQ(OpenRead(tree.Path("missing")), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

// An open right after a lookup of the same path skips its own look at the kind; a regular file
// that became a FIFO in between must still be refused without the open blocking.
TEST(FileTest, AFileReplacedByAFifoAfterItsLookupIsStillRefused)
{
    TempTree tree;
    tree.Write("f", "x");
    ASSERT_EQ(mkfifo(tree.Path("fifo").c_str(), 0600), 0); // no writer: a blocking open hangs
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(tree.Path("f").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    FindClose(search);
    ASSERT_EQ(rename(tree.Path("fifo").c_str(), tree.Path("f").c_str()), 0);
    EXPECT_EQ(OpenRead(tree.Path("f")), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
}

// A file that a listing showed as a plain file is opened without a look at it first; what the
// open then finds in its place must still be refused, without blocking, and what the listing did
// not show as a plain file is opened as every other file is.
TEST(FileTest, AListedPlainFileOpensWithoutALookButOnlyAsAFile)
{
    TempTree tree;
    tree.Write("f", "content");
    tree.MakeDir("dir");
    ASSERT_EQ(mkfifo(tree.Path("fifo").c_str(), 0600), 0); // no writer: a blocking open hangs
    ASSERT_EQ(symlink("f", tree.Path("link").c_str()), 0);
    struct Case {
        const char *name;
        BOOL listedPlain;
        DWORD error; // ERROR_SUCCESS: opened
    } cases[] = {
        {"f", TRUE, ERROR_SUCCESS},
        {"fifo", TRUE, ERROR_ACCESS_DENIED}, // a file replaced by a FIFO since the listing
        {"dir", TRUE, ERROR_ACCESS_DENIED},
        {"missing", TRUE, ERROR_FILE_NOT_FOUND},
        {"link", FALSE, ERROR_SUCCESS},
        {"fifo", FALSE, ERROR_ACCESS_DENIED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.listedPlain ? " listed plain" : ""));
        HANDLE file = OpenListedFile(tree.Path(c.name).c_str(), FILE_SHARE_READ, c.listedPlain);
        if (c.error != ERROR_SUCCESS) {
            EXPECT_EQ(file, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        LARGE_INTEGER size;
        ASSERT_TRUE(GetFileSizeEx(file, &size));
        EXPECT_EQ(size.QuadPart, 7);
        char buffer[7];
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &got, NULL)) << GetLastError();
        EXPECT_EQ(std::string(buffer, got), "content");
        CloseHandle(file);
    }
}

// A lookup and an open in one: whether anything of that name is there, and a handle only for
// what may be opened for reading.
TEST(FileTest, LookUpAndOpenTellsMissingFromUnopenable)
{
    TempTree tree;
    tree.Write("f", "content");
    tree.MakeDir("dir");
    ASSERT_EQ(symlink("f", tree.Path("link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", tree.Path("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(tree.Path("fifo").c_str(), 0600), 0);
    struct Case {
        const char *path;
        bool found;
        bool opened;
        DWORD attributes; // when found
    } cases[] = {
        {"f", true, true, FILE_ATTRIBUTE_NORMAL},
        {"link", true, true, FILE_ATTRIBUTE_REPARSE_POINT},
        {"dir", true, false, FILE_ATTRIBUTE_DIRECTORY},
        {"dangling", true, false, FILE_ATTRIBUTE_REPARSE_POINT},
        {"fifo", true, false, FILE_ATTRIBUTE_NORMAL},
        {"missing", false, false, 0},
        {"f/under-a-file", false, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        WIN32_FIND_DATAA entry;
        BOOL found = !c.found;
        HANDLE file = LookUpAndOpen(tree.Path(c.path).c_str(), FILE_SHARE_READ, &entry, &found);
        EXPECT_EQ(found != 0, c.found);
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opened) << GetLastError();
        if (c.found) {
            EXPECT_EQ(entry.dwFileAttributes, c.attributes);
            EXPECT_STREQ(entry.cFileName, strrchr(c.path, '/') ? strrchr(c.path, '/') + 1 : c.path);
        }
        if (file != INVALID_HANDLE_VALUE) {
            LARGE_INTEGER size;
            ASSERT_TRUE(GetFileSizeEx(file, &size));
            EXPECT_EQ(size.QuadPart, 7);
            CloseHandle(file);
        }
    }
}

TEST(FileTest, AFileOpenForWritingElsewhereIsRefusedUnlessWritersAreShared)
{
    TempTree tree;
    std::string why;
    if (!LeasesWorkIn(tree.root, &why))
        GTEST_SKIP() << why;
    tree.Write("f", "content");
    OtherWriter writer;
    ASSERT_TRUE(writer.Start(tree.Path("f")));

    EXPECT_EQ(OpenRead(tree.Path("f")), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    EXPECT_EQ(OpenListedFile(tree.Path("f").c_str(), FILE_SHARE_READ, TRUE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    HANDLE sharingDelete = OpenRead(tree.Path("f"), FILE_SHARE_READ | FILE_SHARE_DELETE);
    EXPECT_EQ(sharingDelete, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);

    HANDLE shared = OpenRead(tree.Path("f"), FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(shared, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(shared);

    writer.Stop();
    HANDLE file = OpenRead(tree.Path("f"));
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(file);
}

// A file larger than the 64 KiB that keep their lease until the close: its lease is given back
// at once, so a writer gets in, and every read checks for a change.
TEST(FileTest, AReadFailsOnceTheFileChangedSinceItWasOpened)
{
    struct Case {
        const char *what;
        DWORD share;
        bool restoreTime;    // put the old modification time back after the change
        bool truncate;       // change the size rather than the content
        bool readFails;
    } cases[] = {
        {"content and time changed", FILE_SHARE_READ, false, false, true},
        {"size changed, time put back", FILE_SHARE_READ, true, true, true},
        {"writers shared: no check", FILE_SHARE_READ | FILE_SHARE_WRITE, false, false, false},
    };
    for (const Case &c : cases) {
        for (BOOL listed : {FALSE, TRUE}) {
            SCOPED_TRACE(std::string(c.what) + (listed ? ", opened as a listed plain file" : ""));
            TempTree tree;
            tree.Write("f", "0123456789" + std::string(70000, 'x'));
            std::string path = tree.Path("f");
            struct stat before;
            ASSERT_EQ(stat(path.c_str(), &before), 0);
            HANDLE file =
                listed ? OpenListedFile(path.c_str(), c.share, TRUE) : OpenRead(path, c.share);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();

            int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            ASSERT_GE(fd, 0);
            if (c.truncate)
                ASSERT_EQ(ftruncate(fd, 4), 0);
            else
                ASSERT_EQ(pwrite(fd, "XYZ", 3, 0), 3);
            // Timestamps can be coarser than the test is quick; set one that differs for certain.
            struct timespec times[2] = {before.st_atim, before.st_mtim};
            if (!c.restoreTime)
                times[1].tv_sec -= 100;
            ASSERT_EQ(futimens(fd, times), 0);
            close(fd);

            char buffer[16];
            DWORD got = 99;
            BOOL ok = ReadFile(file, buffer, sizeof buffer, &got, NULL);
            if (c.readFails) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_LOCK_VIOLATION);
                EXPECT_EQ(got, 0u);
            } else {
                EXPECT_TRUE(ok);
            }
            CloseHandle(file);
        }
    }
}

// A small file keeps its read lease until it is closed: a writer cannot get in while it is read
// (an open for writing waits, or fails at once with O_NONBLOCK), and gets in once it is closed.
// A file shared for deletion (the source under -e, held until its deletion) or with writers
// keeps no lease.
TEST(FileTest, ASmallFileKeepsWritersOutUntilItIsClosed)
{
    struct Case {
        const char *what;
        DWORD share;
        size_t size;
        bool writersWait;
    } cases[] = {
        {"small", FILE_SHARE_READ, 10, true},
        {"64 KiB", FILE_SHARE_READ, 64 * 1024, true},
        {"larger", FILE_SHARE_READ, 64 * 1024 + 1, false},
        {"shared for deletion", FILE_SHARE_READ | FILE_SHARE_DELETE, 10, false},
        {"writers shared", FILE_SHARE_READ | FILE_SHARE_WRITE, 10, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        tree.Write("f", std::string(c.size, 'a'));
        std::string path = tree.Path("f");
        WIN32_FIND_DATAA entry;
        BOOL found;
        for (int how = 0; how < 3; ++how) {
            HANDLE file = how == 0   ? OpenRead(path, c.share)
                          : how == 1 ? LookUpAndOpen(path.c_str(), c.share, &entry, &found)
                                     : OpenListedFile(path.c_str(), c.share, TRUE);
            ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
            int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            EXPECT_EQ(fd < 0, c.writersWait) << how;
            if (fd < 0)
                EXPECT_EQ(errno, EWOULDBLOCK);
            else
                close(fd);
            std::string buffer(c.size, '\0');
            DWORD got = 0;
            EXPECT_TRUE(ReadFile(file, &buffer[0], (DWORD)c.size, &got, NULL)) << GetLastError();
            EXPECT_EQ(got, (DWORD)c.size);
            CloseHandle(file);
            fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            EXPECT_GE(fd, 0) << "a writer is let in after the close";
            if (fd >= 0)
                close(fd);
        }
    }
}

TEST(FileTest, FileInformationGivesIdentityTimesAndAttributes)
{
    TempTree tree;
    tree.Write("f", "12345");
    tree.Write("other", "x");
    ASSERT_EQ(link(tree.Path("f").c_str(), tree.Path("hard").c_str()), 0);
    ASSERT_EQ(chmod(tree.Path("f").c_str(), 0444), 0);
    // 2001-09-09 01:46:40.123456789 UTC, in FILETIME ticks of 100 ns since 1601.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, tree.Path("f").c_str(), times, 0), 0);
    const uint64_t expectedTicks = (1000000000ull + 11644473600ull) * 10000000ull + 1234567ull;

    auto infoOf = [&](const char *name, BY_HANDLE_FILE_INFORMATION *info) {
        HANDLE file = OpenRead(tree.Path(name));
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << name << ": " << GetLastError();
        ASSERT_TRUE(GetFileInformationByHandle(file, info));
        CloseHandle(file);
    };
    BY_HANDLE_FILE_INFORMATION f, hard, other;
    infoOf("f", &f);
    infoOf("hard", &hard);
    infoOf("other", &other);

    struct stat st;
    ASSERT_EQ(stat(tree.Path("f").c_str(), &st), 0);
    EXPECT_EQ(((uint64_t)f.nFileIndexHigh << 32) | f.nFileIndexLow, (uint64_t)st.st_ino);
    EXPECT_EQ(f.dwVolumeSerialNumber, hard.dwVolumeSerialNumber);
    EXPECT_EQ(f.nFileIndexLow, hard.nFileIndexLow);
    EXPECT_EQ(f.nFileIndexHigh, hard.nFileIndexHigh);
    EXPECT_EQ(f.dwVolumeSerialNumber, other.dwVolumeSerialNumber);
    EXPECT_TRUE(f.nFileIndexLow != other.nFileIndexLow || f.nFileIndexHigh != other.nFileIndexHigh);
    EXPECT_EQ(f.nNumberOfLinks, 2u);
    EXPECT_EQ(f.nFileSizeLow, 5u);
    EXPECT_EQ(f.nFileSizeHigh, 0u);
    EXPECT_EQ(((uint64_t)f.ftLastWriteTime.dwHighDateTime << 32) | f.ftLastWriteTime.dwLowDateTime,
              expectedTicks);
    EXPECT_EQ(f.dwFileAttributes, (DWORD)FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(other.dwFileAttributes, (DWORD)FILE_ATTRIBUTE_NORMAL);
}

// The final path is the opened file's, links resolved, and a buffer too small is told the size it
// needs, as on Windows.
TEST(FileTest, FinalPathIsTheOpenedFilesWithLinksResolved)
{
    TempTree tree;
    tree.Write("dir/f", "x");
    ASSERT_EQ(symlink("dir/f", tree.Path("link").c_str()), 0);
    char real[PLATFORM_PATH_LIMIT];
    ASSERT_NE(realpath(tree.Path("dir/f").c_str(), real), nullptr);
    HANDLE file = OpenRead(tree.Path("link"));
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char path[PLATFORM_PATH_LIMIT];
    DWORD length = OpenedFilePath(file, path, sizeof path);
    EXPECT_EQ(length, strlen(real));
    EXPECT_STREQ(path, real);
    char small[4];
    EXPECT_EQ(OpenedFilePath(file, small, sizeof small), strlen(real) + 1);
    CloseHandle(file);
    EXPECT_EQ(OpenedFilePath(INVALID_HANDLE_VALUE, path, sizeof path), 0u);
}

TEST(FileTest, WriteHandlesKeepTheContentAndFlush)
{
    TempTree tree;
    tree.Write("d/f", "kept");
    HANDLE file = CreateFileA(tree.Path("d/f").c_str(), GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0,
                              NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(FlushFileBuffers(file)) << GetLastError();
    char buffer[4];
    DWORD got;
    EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, &got, NULL)); // not opened for reading
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(tree.Read("d/f"), "kept");

    HANDLE reader = OpenRead(tree.Path("d/f"));
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FlushFileBuffers(reader)) << GetLastError();
    CloseHandle(reader);

    EXPECT_EQ(CreateFileA(tree.Path("d").c_str(), GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
}

TEST(FileTest, CallsOnHandlesOfTheWrongKindFail)
{
    TempTree tree;
    tree.MakeDir("d");
    WIN32_FIND_DATAA data;
    HANDLE find = ListFirst(tree.Path("d").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    char buffer[4];
    DWORD got;
    for (HANDLE handle : {(HANDLE)NULL, INVALID_HANDLE_VALUE, find}) {
        EXPECT_FALSE(ReadFile(handle, buffer, sizeof buffer, &got, NULL));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        LARGE_INTEGER size;
        EXPECT_FALSE(GetFileSizeEx(handle, &size));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    }
    EXPECT_FALSE(CloseHandle(NULL));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_TRUE(CloseHandle(find)); // a listing may be closed either way
}

// The process set-up that the layer makes before main: a lease break (SIGIO) or a closed
// output pipe (SIGPIPE) must not end the process, and as many files may be open as allowed.
TEST(FileTest, ProcessSetUpIgnoresSignalsAndRaisesTheOpenFileLimit)
{
    PlatformStartUp();
    for (int signalNumber : {SIGIO, SIGPIPE}) {
        struct sigaction action;
        ASSERT_EQ(sigaction(signalNumber, NULL, &action), 0);
        EXPECT_EQ(action.sa_handler, SIG_IGN) << strsignal(signalNumber);
    }
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

} // namespace

// The lookup of the quick check: one lstat, which tells a regular file (read-only or not), a
// directory, a link (never followed) and anything else apart, with the size and modification
// time; a missing path fails, and only the standard level is offered.
TEST(FileTest, GetFileAttributesExLooksUpWithoutFollowing)
{
    TempTree tree;
    tree.Write("file", "12345");
    tree.Write("locked", "1");
    ASSERT_EQ(chmod(tree.Path("locked").c_str(), 0444), 0);
    tree.MakeDir("dir");
    ASSERT_EQ(symlink("file", tree.Path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(tree.Path("fifo").c_str(), 0644), 0);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1718000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, tree.Path("file").c_str(), times, 0), 0);

    struct Case {
        const char *name;
        DWORD attributes;
    } cases[] = {{"file", FILE_ATTRIBUTE_NORMAL},
                 {"locked", FILE_ATTRIBUTE_READONLY},
                 {"dir", FILE_ATTRIBUTE_DIRECTORY},
                 {"link", FILE_ATTRIBUTE_REPARSE_POINT},
                 {"fifo", FILE_ATTRIBUTE_DEVICE}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WIN32_FILE_ATTRIBUTE_DATA data;
        ASSERT_TRUE(GetFileAttributesExA(tree.Path(c.name).c_str(), GetFileExInfoStandard, &data));
        EXPECT_EQ(data.dwFileAttributes, c.attributes);
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExA(tree.Path("file").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    ULONGLONG ticks = (ULONGLONG)data.ftLastWriteTime.dwHighDateTime << 32 |
                      data.ftLastWriteTime.dwLowDateTime;
    EXPECT_EQ(ticks, (1718000000ULL + 11644473600ULL) * 10000000ULL + 1234567ULL);
    EXPECT_FALSE(GetFileAttributesExA(tree.Path("missing").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(GetFileAttributesExA(tree.Path("file").c_str(), GetFileExMaxInfoLevel, &data));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
}
