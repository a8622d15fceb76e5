// mended_test.cpp: what keeps runs safe and correct at the edges: large files, overlapping and
// nested roots, files that are the same file, paths near the path limit, links, special files,
// odd names and files in use.
#include "tests/e2e/runner.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace {

using Listing = std::map<std::string, std::string>;

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string> &more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Bytes that repeat rarely, so that equal files are equal by content and not by accident.
std::string Pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    // Unsigned arithmetic wraps, so the same seed and size give the same bytes in every run. The
    // seed only sets the starting state.
    unsigned state = seed * 2654435761u + 1;
    for (char &byte : bytes) {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after very few steps. Bits 16 to 23 repeat
        // together only after 2^24 steps, far beyond the 1 MiB + 1 bytes of the largest file made
        // here, so no block of a file equals another through a short cycle.
        byte = (char)(state >> 16);
    }
    return bytes;
}

// XOR with a nonzero constant changes the byte whatever its value, and the size stays the same, so
// only a comparison of content can tell the two files apart. The index must lie inside bytes,
// since operator[] does not check it.
std::string Flipped(std::string bytes, size_t at)
{
    bytes[at] = (char)(bytes[at] ^ 0x5A);
    return bytes;
}

// A relative path of exactly length characters made of names of at most 200 characters.
std::string NestedPath(size_t length, char letter)
{
    std::string path;
    // Each round adds 201 characters, a name and its separator, and runs only while more than that
    // is left. The subtraction therefore cannot wrap, and at least one character remains for the
    // last name, so the path never ends in a separator. For length 500 the rest goes 500, 299, 98:
    // two names of 200 letters, then one of 98.
    while (length - path.size() > 201)
        path += std::string(200, letter) + "/";
    return path + std::string(length - path.size(), letter);
}

// ASSERT macros return from the enclosing function, so this helper must return void. A failure
// ends the helper and marks the test as failed, but the calling test runs on.
void MakeFifo(const TempTree &tree, const std::string &relative)
{
    ASSERT_EQ(mkfifo(tree.Path(relative).c_str(), 0644), 0) << relative << ": " << strerror(errno);
}

void MakeSocket(const TempTree &tree, const std::string &relative)
{
    std::string path = tree.Path(relative);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path is a small fixed array. The strict comparison keeps one byte for the terminating
    // null, which the memcpy below copies along with the path.
    ASSERT_LT(path.size(), sizeof address.sun_path) << path;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // bind is what creates the socket file. EXPECT instead of ASSERT lets a failure still reach
    // the close below, so the descriptor does not leak.
    EXPECT_EQ(bind(fd, (struct sockaddr *)&address, sizeof address), 0) << strerror(errno);
    close(fd); // the socket file stays behind, with nobody listening
}

// lstat judges the entry itself, so a link that leads to a FIFO does not count, and a missing
// entry gives false.
bool IsFifo(const TempTree &tree, const std::string &relative)
{
    struct stat st;
    return lstat(tree.Path(relative).c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

} // namespace

TEST(LargeFiles, SizesAndOffsetsAreSixtyFourBit)
{
    const long long GiB = 1ll << 30;
    TempTree tree;
    CopyUsage(tree);
    // The low 32 bits of the two sizes are equal, and so are the first 10 bytes.
    WriteSparse(tree, "src/size", 4 * GiB + 10, {{0, "0123456789"}});
    // Modulo 2^32 the source size, 4 GiB + 10, is 10, which is exactly the size of this file. A
    // size cut to 32 bits would make the pair look identical.
    tree.Write("dst/size", "0123456789");
    // Equal sizes and equal first bytes; only the last byte, past 4 GiB, differs.
    WriteSparse(tree, "src/tail", 4 * GiB + 10, {{0, "0123456789"}, {4 * GiB + 9, "a"}});
    // A byte count cut to 32 bits would end the comparison after 10 equal bytes. Only a read that
    // goes on past 4 GiB meets the "a" against the "b" and reports "+tail".
    WriteSparse(tree, "dst/tail", 4 * GiB + 10, {{0, "0123456789"}, {4 * GiB + 9, "b"}});

    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst"}, 120), {"+size", "+tail"});
}

// Both files of a pair have the same size, so the result rests on the bytes alone. One differing
// byte is moved around the 64 KiB boundaries and the end of the file, where an error of one in a
// read loop would show.
TEST(LargeFiles, ComparedChunkByChunk)
{
    const size_t KiB = 1024, MiB = 1024 * 1024;
    struct Pair {
        std::string name;
        size_t size;
        long differsAt; // -1: identical
        bool changed;
    };
    // Offset 64 KiB - 1 = 65535 is the last byte of the first 64 KiB, and 65536 is the first byte
    // after it. In the files of MiB + 1 and 64 KiB + 1 bytes the differing byte is the single one
    // left over after the full blocks. The identical pairs catch a comparison that reports a
    // difference where there is none.
    const std::vector<Pair> pairs = {
        {"last", MiB, (long)(MiB - 1), true},
        {"first", MiB, 0, true},
        {"identical", MiB, -1, false},
        {"chunk-end", MiB, 64 * KiB - 1, true},
        {"chunk-start", MiB, 64 * KiB, true},
        {"odd-tail", MiB + 1, (long)MiB, true},
        {"odd-identical", MiB + 1, -1, false},
        {"one-chunk", 64 * KiB, 64 * KiB - 1, true},
        {"one-chunk-and-a-byte", 64 * KiB + 1, 64 * KiB, true},
    };
    TempTree tree;
    CopyUsage(tree);
    std::vector<std::string> expected;
    unsigned seed = 1;
    for (const Pair &pair : pairs) {
        // A new seed for each pair gives each its own content, so mixing up the data of two pairs
        // would show as a difference.
        std::string content = Pattern(pair.size, seed++);
        tree.Write("src/" + pair.name, content);
        tree.Write("dst/" + pair.name,
                   pair.differsAt < 0 ? content : Flipped(content, (size_t)pair.differsAt));
        // In the report "+" marks a file that is missing or different at the destination and "-"
        // one that is the same, so the sign follows from the table.
        expected.push_back((pair.changed ? "+" : "-") + pair.name);
    }
    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst"}), expected);
}

TEST(Roots, OverlappingRootsAreRefusedBeforeAnythingIsTouched)
{
    const std::string sourceInDestination =
        "The source and destination directories overlap. It shut down this program.\n";
    const std::string sourceInCopy =
        "The source and copy directories overlap. It shut down this program.\n";
    const std::string copyAndDestination =
        "The copy and destination directories overlap. It shut down this program.\n";
    struct Case {
        const char *what;
        std::vector<std::string> roots;
        // A reference, not a copy: the three message strings above are declared before the table
        // and outlive it.
        const std::string &message;
        bool needsLinks;
    };
    const std::vector<Case> cases = {
        {"source inside the destination", {"-s", "dst/inner", "-d", "dst"}, sourceInDestination, false},
        {"source inside the copy tree",
         {"-s", "cp/inner", "-d", "dst", "-c", "cp"}, sourceInCopy, false},
        {"copy root inside the destination",
         {"-s", "src", "-d", "dst", "-c", "dst/inner"}, copyAndDestination, false},
        {"destination inside the copy tree",
         {"-s", "src", "-d", "cp/inner", "-c", "cp"}, copyAndDestination, false},
        {"source inside the destination, reached through a link",
         {"-s", "alias/inner", "-d", "dst"}, sourceInDestination, true},
        {"destination given through a link", {"-s", "dst/inner", "-d", "alias"}, sourceInDestination,
         true},
        {"copy root inside the destination, reached through a link",
         {"-s", "src", "-d", "dst", "-c", "alias/inner"}, copyAndDestination, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Only the cases that need a link are passed over on other builds; the remaining ones
        // still run there.
        if (c.needsLinks && !PosixBuild())
            continue;
        TempTree tree;
        CopyUsage(tree);
        tree.Write("src/a", "a");
        tree.Write("dst/inner/f", "f");
        tree.Write("dst/g", "g");
        tree.Write("cp/inner/h", "h");
        if (c.needsLinks) {
            ASSERT_EQ(symlink("dst", tree.Path("alias").c_str()), 0);
        }
        // Taken after the link is made, so the comparison below covers the link as well.
        const Listing before = Snapshot(tree);

        // The flags ask for updating, erasing and making directories, so a run that was not
        // refused would leave traces that the snapshot comparison finds.
        std::vector<std::string> args = With(c.roots, {"-u", "-e", "-m", "-v"});
        RunResult result = RunUptree(tree, args);
        ExpectRefused(result, c.message);
        EXPECT_EQ(Snapshot(tree), before);
    }
}

// The source is the working directory itself, so the roots that the run writes to lie within the
// tree it reads. Walking into them would copy the copies again.
TEST(Roots, DestinationAndCopyRootsInsideTheSourceAreNotWalked)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> trees; // roots written by the run
    };
    const std::vector<Case> cases = {
        {"destination inside", {"-s", ".", "-d", Native("./backup"), "-u", "-m"}, {"backup"}},
        {"destination and copy root inside",
         {"-s", ".", "-d", Native("./backup"), "-c", Native("./copies"), "-u", "-m"},
         {"backup", "copies"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        CopyUsage(tree);
        tree.Write("a", "a");
        tree.Write("sub/b", "b");
        // Both directories exist in both cases. In the first case no copy root is given, so
        // "copies" is just an empty directory of the source and adds no line to the report.
        tree.MakeDir("backup");
        tree.MakeDir("copies");

        RunResult result = RunUptree(tree, c.args);
        // usage.txt appears because CopyUsage puts it in the top directory, which is the source
        // here. No line may start with backup/ or copies/.
        ExpectReport(result, {"+a", "+sub/b", "+usage.txt"});
        for (const std::string &root : c.trees) {
            SCOPED_TRACE(root);
            EXPECT_EQ(tree.Read(root + "/a"), "a");
            EXPECT_EQ(tree.Read(root + "/sub/b"), "b");
            // With -m a walk that entered its own destination would have made backup/backup, so
            // the absence of that path shows that the root was left out.
            EXPECT_FALSE(tree.Exists(root + "/" + root));
        }
    }
}

// With -e a source file that equals its destination is deleted. Here both names lead to one file,
// so that deletion would destroy the only copy; the files must be reported as unchanged and stay.
TEST(Roots, SameFileIsNeverErased)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool needsLinks;
    };
    const std::vector<Case> cases = {
        {"destination is the source", {"-s", "tree", "-d", "tree", "-e"}, false},
        {"destination is a link to the source", {"-s", "tree", "-d", "alias", "-u", "-e"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsLinks && !PosixBuild())
            continue;
        TempTree tree;
        CopyUsage(tree);
        tree.Write("tree/a", "a");
        tree.Write("tree/sub/b", "b");
        if (c.needsLinks) {
            ASSERT_EQ(symlink("tree", tree.Path("alias").c_str()), 0);
        }
        const Listing before = Snapshot(tree);

        ExpectReport(RunUptree(tree, c.args), {"-a", "-sub/b"});
        EXPECT_EQ(Snapshot(tree), before);
    }
}

TEST(Erase, UpdateEraseAndCopyTreeCopiesEveryChangedFile)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/changed", "new");
    tree.Write("dst/changed", "old");
    tree.Write("src/missing", "m");
    tree.Write("src/sub/fresh", "f");
    tree.Write("src/same", "s");
    tree.Write("dst/same", "s");
    tree.MakeDir("cp");

    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-c", "cp", "-u", "-e", "-m"});
    ExpectReport(result, {"+changed", "+missing", "+sub/fresh", "-same"});
    // The copy tree receives only what changed, so "same" is absent from it. The parentheses
    // around the Listing are needed because the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(tree.List("cp"),
              (Listing{{"changed", "new"}, {"missing", "m"}, {"sub/", ""}, {"sub/fresh", "f"}}));
    EXPECT_EQ(tree.List("dst"), (Listing{{"changed", "new"},
                                         {"missing", "m"},
                                         {"same", "s"},
                                         {"sub/", ""},
                                         {"sub/fresh", "f"}}));
    // "same" is gone too: -e removes a source file once the destination holds its content, whether
    // this run copied it or it was there before. The emptied sub/ goes with its file.
    EXPECT_EQ(tree.List("src"), Listing{});
}

TEST(Erase, DirectoryEmptiedAfterItsWalkIsStillRemoved)
{
    // The walk leaves big/ long before the comparison of its only file is over.
    const long long size = 64ll << 20;
    TempTree tree;
    CopyUsage(tree);
    // Only the last byte is written, so the files take little disk space, yet the comparison has
    // to read all 64 MiB before it can call them equal.
    WriteSparse(tree, "src/big/f", size, {{size - 1, "z"}});
    WriteSparse(tree, "dst/big/f", size, {{size - 1, "z"}});

    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst", "-e"}), {"-big/f"});
    // src/big can be removed only after its file has been deleted, which happens after the walk
    // has moved on. The source root itself is kept, though it is now empty.
    EXPECT_FALSE(tree.Exists("src/big"));
    EXPECT_TRUE(tree.IsDir("src"));
    EXPECT_TRUE(tree.Exists("dst/big/f"));
}

TEST(LongPaths, EntriesThatDoNotFitAreReportedAndLeftAlone)
{
    const size_t limit = PathBufferSize() - 1; // the longest path that fits
    // Source root "s", destination root "dd": every destination path is one longer than its
    // source path. Under s/ lies a directory whose names leave room for exactly 20 more.
    const std::string dir = NestedPath(limit - 2 - 1 - 20, 'p');
    // Take a limit of 1000 as an example: dir has 977 characters and this path 977 + 1 + 19 = 997.
    // With "s/" it is 999 and with "dd/" exactly 1000, the longest that fits.
    const std::string fitsBoth = dir + "/" + std::string(19, 'c');
    // With the same limit of 1000 this path has 998 characters: 1000 below "s/", but 1001 below
    // "dd/". The file can be read and has no place to go.
    const std::string destinationTooLong = dir + "/" + std::string(20, 'a'); // source just fits
    // One character more again: 1001 below "s/", so even the source path does not fit.
    const std::string sourceTooLong = dir + "/" + std::string(21, 'b');
    const std::string subdirTooLong = dir + "/" + std::string(21, 'e');
    // This leaves room for the "/y" inside it: 977 + 1 + 15 + 2 = 995 characters, so 998 below
    // "dd/" with a limit of 1000.
    const std::string subdirFits = dir + "/" + std::string(15, 'f');
    ASSERT_EQ(("s/" + destinationTooLong).size(), limit);

    TempTree tree;
    CopyUsage(tree);
    for (const std::string &file : {fitsBoth, destinationTooLong, sourceTooLong})
        tree.WriteDeep("s/" + file, "x");
    tree.WriteDeep("s/" + subdirTooLong + "/x", "x");
    tree.WriteDeep("s/" + subdirFits + "/y", "y");
    tree.MakeDir("dd");

    RunResult result = RunUptree(tree, {"-s", "s", "-d", "dd", "-u", "-e", "-m", "-v"});
    EXPECT_EQ(result.exitCode, 1);
    std::vector<std::string> lines = Lines(result.out);
    // Four report lines, then the four statistics lines of -v, the last of which is the time. The
    // x inside the directory that does not fit gets no line, because that directory is never
    // entered.
    ASSERT_EQ(lines.size(), 4u + 4u) << result.out.substr(0, 2000);
    std::vector<std::string> report(lines.begin(), lines.begin() + 4);
    // The order of the report lines is not fixed, so they are sorted before the comparison; the
    // statistics come after them and keep their order.
    std::sort(report.begin(), report.end());
    ExpectSameLines(report, Report({"+" + fitsBoth, "-" + destinationTooLong, "-" + sourceTooLong,
                              "+" + subdirFits + "/y"}));
    // A path with n separators names n + 1 directories. The 2 added below are the two
    // subdirectories in the last of them: the one that is too long is counted as well, while the
    // source root is not.
    const size_t levels = std::count(dir.begin(), dir.end(), '/') + 1;
    EXPECT_EQ(lines[4], "Number of directories      : " + std::to_string(levels + 2));
    EXPECT_EQ(lines[5], "Number of files            : 4");
    EXPECT_EQ(lines[6], "Number of updated files    : 2");

    EXPECT_EQ(tree.ReadDeep("dd/" + fitsBoth), "x");
    EXPECT_FALSE(tree.ExistsDeep("s/" + fitsBoth));
    EXPECT_EQ(tree.ReadDeep("dd/" + subdirFits + "/y"), "y");
    EXPECT_FALSE(tree.ExistsDeep("s/" + subdirFits));
    // What did not fit is where it was, and nothing of it reached the destination.
    EXPECT_EQ(tree.ReadDeep("s/" + destinationTooLong), "x");
    EXPECT_EQ(tree.ReadDeep("s/" + sourceTooLong), "x");
    EXPECT_EQ(tree.ReadDeep("s/" + subdirTooLong + "/x"), "x");
    EXPECT_FALSE(tree.ExistsDeep("dd/" + sourceTooLong));
    EXPECT_FALSE(tree.ExistsDeep("dd/" + subdirTooLong));
}

TEST(LongPaths, DeepestTreeThatFitsIsMoved)
{
    SKIP_UNLESS_POSIX_BUILD();
    // "src/" and 2,000 levels of "d/" and the file "f": 4,005 characters.
    const int levels = 2000;
    std::string dir;
    for (int i = 0; i < levels; ++i)
        dir += i ? "/d" : "d";
    const std::string file = dir + "/f";
    TempTree tree;
    CopyUsage(tree);
    tree.WriteDeep("src/" + file, "bottom");
    tree.MakeDir("dst");

    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-m", "-e", "-v"});
    EXPECT_EQ(result.exitCode, 1);
    std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 5u) << result.out.substr(0, 500);
    EXPECT_EQ(lines[0], "+" + Native(file));
    EXPECT_EQ(lines[1], "Number of directories      : " + std::to_string(levels));
    EXPECT_EQ(lines[2], "Number of files            : 1");
    EXPECT_EQ(lines[3], "Number of updated files    : 1");
    EXPECT_EQ(tree.ReadDeep("dst/" + file), "bottom");
    // A directory can be removed only when it is empty, so the absence of the topmost "d" shows
    // that all 2000 levels were removed from the bottom up.
    EXPECT_FALSE(tree.Exists("src/d"));
    EXPECT_TRUE(tree.IsDir("src"));
}

TEST(Links, LinksAreNeverFollowedIntoDirectoriesAndFileLinksAreFiles)
{
    SKIP_UNLESS_POSIX_BUILD();
    TempTree tree;
    CopyUsage(tree);
    tree.Write("outside/keep", "k");
    tree.Write("outside/inner/keep", "k2");
    tree.Write("target", "through the link");
    tree.Write("src/plain", "p");
    tree.Write("dst/plain", "p");
    // A relative link target is resolved from the directory that holds the link, so "../outside"
    // in src/ leads to the directory beside src.
    ASSERT_EQ(symlink("../outside", tree.Path("src/dirlink").c_str()), 0);
    ASSERT_EQ(symlink("../target", tree.Path("src/filelink").c_str()), 0);

    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-e", "-m"});
    // The directory link is a file that cannot be copied; the file link is copied as its target.
    ExpectReport(result, {"-dirlink", "+filelink", "-plain"});
    EXPECT_EQ(tree.List("outside"), (Listing{{"keep", "k"}, {"inner/", ""}, {"inner/keep", "k2"}}));
    // Erasing the source removed the link and not the file it leads to.
    EXPECT_EQ(tree.Read("target"), "through the link");
    EXPECT_EQ(tree.List("dst"), (Listing{{"plain", "p"}, {"filelink", "through the link"}}));
    // The directory link stays in spite of -e, because it was not copied. The two others reached
    // the destination and are gone.
    EXPECT_EQ(tree.List("src"), (Listing{{"dirlink", "->../outside"}}));
}

// Opening a FIFO for reading normally waits until someone opens it for writing. No one does here,
// so a run that opened one would hang instead of giving a wrong result.
TEST(SpecialFiles, FifosSocketsAndDirectoriesNeverBlockAndAreNotCompared)
{
    SKIP_UNLESS_POSIX_BUILD();
    struct Case {
        const char *what;
        std::vector<std::string> flags;
        std::string newFifoLine; // a FIFO without a destination file
    };
    const std::vector<Case> cases = {
        {"compare and erase", {"-e"}, "+newfifo"},
        {"update and erase", {"-u", "-e"}, "-newfifo"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        CopyUsage(tree);
        // mkfifo does not create parent directories, so src must exist before the first FIFO is
        // made in it.
        tree.MakeDir("src");
        MakeFifo(tree, "src/fifo");
        tree.Write("dst/fifo", "x");
        MakeSocket(tree, "src/sock");
        tree.Write("dst/sock", "x");
        tree.Write("src/reg", "r");
        // The reverse of src/fifo: a regular source file meets a FIFO at the destination, which
        // must be neither opened for the comparison nor replaced by the update.
        MakeFifo(tree, "dst/reg");
        tree.Write("src/isdir", "d");
        tree.MakeDir("dst/isdir");
        MakeFifo(tree, "src/newfifo");
        const Listing before = Snapshot(tree);

        RunResult result = RunUptree(tree, With({"-s", "src", "-d", "dst"}, c.flags));
        ExpectReport(result, {"-fifo", "-sock", "-reg", "-isdir", c.newFifoLine});
        EXPECT_EQ(Snapshot(tree), before);
        EXPECT_TRUE(IsFifo(tree, "dst/reg"));
    }
}

// Entries that are neither regular files nor links to them are never opened, copied or deleted,
// but, as every file, they are first looked up at the destination: without -u one whose name the
// destination lacks is "+", one whose name it has (whatever is there) is "-"; with -u every one
// is "-", a copy that failed.
TEST(SpecialFiles, ReportedByWhetherTheDestinationHasTheirName)
{
    // Four kinds of entry times three counterparts give twelve entries in one tree, named like
    // "fifo-none" or "dirlink-file", and each of the six flag sets runs on a fresh tree.
    SKIP_UNLESS_POSIX_BUILD();
    const std::vector<std::string> kinds = {"fifo", "socket", "dirlink", "dangling"};
    const std::vector<std::string> counterparts = {"none", "file", "dir"};
    const std::vector<std::vector<std::string>> flagSets = {
        {}, {"-e"}, {"-c", "cp"}, {"-u"}, {"-u", "-e", "-m"}, {"-u", "-c", "cp"}};
    for (const std::vector<std::string> &flags : flagSets) {
        bool update = std::find(flags.begin(), flags.end(), "-u") != flags.end();
        std::string what;
        for (const std::string &flag : flags)
            what += flag + " ";
        SCOPED_TRACE(what);
        TempTree tree;
        CopyUsage(tree);
        tree.MakeDir("src");
        tree.MakeDir("dst");
        tree.MakeDir("cp");
        tree.MakeDir("elsewhere");
        std::vector<std::string> expected;
        for (const std::string &kind : kinds) {
            for (const std::string &counterpart : counterparts) {
                const std::string name = kind + "-" + counterpart;
                const std::string path = tree.Path("src/" + name);
                if (kind == "fifo")
                    MakeFifo(tree, "src/" + name);
                else if (kind == "socket")
                    MakeSocket(tree, "src/" + name);
                else
                    ASSERT_EQ(symlink(kind == "dirlink" ? "../elsewhere" : "../nowhere",
                                      path.c_str()),
                              0);
                if (counterpart == "file")
                    tree.Write("dst/" + name, "x");
                else if (counterpart == "dir")
                    tree.MakeDir("dst/" + name);
                // "fifo-none" is "+" under {"-e"}, where it merely counts as missing, and "-"
                // under {"-u"}, where the copy fails. "fifo-file" and "fifo-dir" are "-" in both.
                expected.push_back((!update && counterpart == "none" ? "+" : "-") + name);
            }
        }
        const Listing before = Snapshot(tree);

        ExpectReport(RunUptree(tree, With({"-s", "src", "-d", "dst"}, flags)), expected);
        EXPECT_EQ(Snapshot(tree), before);
        for (const std::string &kind : kinds)
            for (const std::string &counterpart : counterparts)
                EXPECT_TRUE(tree.Exists("src/" + kind + "-" + counterpart)) << kind << counterpart;
    }
}

TEST(Names, WildcardCharactersAreLookedUpExactly)
{
    SKIP_UNLESS_POSIX_BUILD();
    TempTree tree;
    CopyUsage(tree);
    // Read as a pattern, a* would match dst/ab, which has the same content, and the file would
    // wrongly count as present. The pairs [x] and x, and d* and dd, set the same trap.
    tree.Write("src/a*", "X");
    tree.Write("dst/ab", "X");
    // The destination has both the exact name and qq, which the pattern would also match but with
    // other content. Only the exact lookup is sure to give "-".
    tree.Write("src/q?", "Y");
    tree.Write("dst/q?", "Y");
    tree.Write("dst/qq", "W");
    tree.Write("src/[x]", "Z");
    tree.Write("dst/x", "Z");
    tree.Write("src/d*/f", "F");
    tree.Write("dst/dd/f", "F");
    // A file named "*" is itself, not the listing of its directory: equal, changed, or missing
    // from a destination directory that exists.
    tree.Write("src/*", "star");
    tree.Write("dst/*", "star");
    tree.Write("src/s/*", "new");
    tree.Write("dst/s/*", "old");
    // The destination directory holds another file but none named "*". A lookup that listed the
    // directory would find "other" and not see that the file is missing.
    tree.Write("src/n/*", "none there");
    tree.Write("dst/n/other", "other");

    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst"}),
                 {"+a*", "-q?", "+[x]", "+d*/f", "-*", "+s/*", "+n/*"});
    // d* has no destination directory without -m, so its file cannot be copied.
    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst", "-u"}),
                 {"+a*", "-q?", "+[x]", "-d*/f", "-*", "+s/*", "+n/*"});
    EXPECT_EQ(tree.Read("dst/s/*"), "new");
    EXPECT_EQ(tree.Read("dst/n/*"), "none there");
}

// Control bytes, and the backslash, which a POSIX name may hold, print as octal escapes: a name
// with a newline and a name with the four characters "\012" in its place give two lines.
TEST(Names, ControlBytesAndBackslashesArePrintedAsOctalEscapes)
{
    SKIP_UNLESS_POSIX_BUILD();
    TempTree tree;
    CopyUsage(tree);
    // Printed raw, the first name would give a second line "-y" that looks like a report of its
    // own. "ctl\x01/f" puts the control byte in a directory name, so the whole path has to be
    // escaped and not just its last part.
    for (const char *name : {"x\n-y", "tab\there", "del\x7f", "bell\x07", "caf\xc3\xa9", "sp ace",
                             "back\\slash", "ctl\x01/f", "x\ny", "x\\012y", "x\\134012y", "\\"})
        tree.Write(std::string("src/") + name, "n");
    tree.MakeDir("dst");

    // Since the backslash is itself escaped as \134, different names stay different: a newline
    // gives \012, while the four characters \012 give \134012. Bytes above 0x7f, as in the UTF-8
    // "é", and the space are printed as they are.
    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst"}),
                 {"+x\\012-y", "+tab\\011here", "+del\\177", "+bell\\007", "+caf\xc3\xa9",
                  "+sp ace", "+back\\134slash", "+ctl\\001/f", "+x\\012y", "+x\\134012y",
                  "+x\\134134012y", "+\\134"});
}

TEST(FilesInUse, FileHeldOpenForWritingIsNotComparedNorDeleted)
{
    SKIP_UNLESS_POSIX_BUILD();
    struct Case {
        const char *what;
        std::vector<std::string> flags;
        std::string newLine; // for the held file without a destination
    };
    const std::vector<Case> cases = {
        {"erase", {"-e"}, "+held-new"},
        {"update and erase", {"-u", "-e"}, "-held-new"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        CopyUsage(tree);
        // Source and destination are equal, so -e would normally delete the source. "free" is the
        // same pair without an open descriptor and shows that erasing does work in this run.
        tree.Write("src/held", "same");
        tree.Write("dst/held", "same");
        tree.Write("src/held-new", "n");
        tree.Write("src/free", "same");
        tree.Write("dst/free", "same");
        // The descriptors must stay open for the whole run, as it is the open writer that keeps
        // the file from being compared or deleted. They are closed right after the run, before the
        // checks.
        int held = open(tree.Path("src/held").c_str(), O_WRONLY);
        int heldNew = open(tree.Path("src/held-new").c_str(), O_WRONLY);
        ASSERT_GE(held, 0);
        ASSERT_GE(heldNew, 0);

        RunResult result = RunUptree(tree, With({"-s", "src", "-d", "dst"}, c.flags));
        close(held);
        close(heldNew);
        ExpectReport(result, {"-held", c.newLine, "-free"});
        // "free" was erased while both held files remain with their content. held-new is "+"
        // without -u because the destination lacks it, and "-" with -u because it could not be
        // copied.
        EXPECT_EQ(tree.List("src"), (Listing{{"held", "same"}, {"held-new", "n"}}));
        EXPECT_FALSE(tree.Exists("dst/held-new"));
    }
}
