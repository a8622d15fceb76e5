// windows_e2e_test.cpp: what only the Windows build does, checked on uptree.exe under Wine
// (scripts/test-windows.sh): file names beyond the ANSI code page, names that do not fit
// cFileName, names that Windows takes for one file, directory links (Wine shows a POSIX symbolic
// link to a directory as a directory reparse point, as Windows shows a junction), the
// read-only attribute (Wine shows a file without write permission as read-only) and what -a
// gives equal files and created directories.
#include "tests/e2e/runner.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace {

using Listing = std::map<std::string, std::string>;

#define SKIP_UNLESS_WINDOWS_BUILD()                                                      \
    do {                                                                                 \
        if (PosixBuild())                                                                \
            GTEST_SKIP() << "needs the Windows build (run by scripts/test-windows.sh)";  \
    } while (0)

const std::string Naive = "na\xC3\xAFve-\xE6\x97\xA5\xE6\x9C\xAC.txt"; // naïve-日本.txt
const std::string Directory = "r\xC3\xA9pertoire";                    // répertoire
const std::string File = "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt";       // файл.txt

bool Contains(const std::vector<std::string> &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

// The UTF-8 code page of the manifest lets the A calls name every file: without it these names
// would come back with '?' in them, could not be opened and would never be updated.
TEST(WindowsNames, NamesBeyondTheAnsiCodePageAreUpdatedAndMoved)
{
    SKIP_UNLESS_WINDOWS_BUILD();
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/" + Naive, "new");
    tree.Write("dst/" + Naive, "old");
    tree.Write("src/" + Directory + "/" + File, "inner");
    tree.MakeDir("dst");

    RunResult update = RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-m"});
    ExpectReport(update, {"+" + Naive, "+" + Directory + "/" + File});
    EXPECT_EQ(tree.List("dst"), (Listing{{Naive, "new"},
                                         {Directory + "/", ""},
                                         {Directory + "/" + File, "inner"}}));

    RunResult move = RunUptree(tree, {"-s", "src", "-d", "dst", "-e"});
    ExpectReport(move, {"-" + Naive, "-" + Directory + "/" + File});
    EXPECT_EQ(tree.List("src"), Listing{});
}

// Windows (and Wine on any file system) opens a file whatever the case of its name's letters,
// in any script, but tells a composed é from a decomposed one. A move of names that fold
// together must lose neither file: the first one the walk meets takes the destination, the
// other is reported "-" and stays; names that stay apart are moved as any two files.
TEST(WindowsNames, NamesThatFoldTogetherLoseNothing)
{
    SKIP_UNLESS_WINDOWS_BUILD();
    struct Pair {
        std::string first, second;
        bool folds;
    };
    const std::vector<Pair> pairs = {
        {"README", "Readme", true},
        {"\xC3\x84.txt", "\xC3\xA4.txt", true},                      // Ä.txt, ä.txt
        {"\xD0\x96.txt", "\xD0\xB6.txt", true},                      // Ж.txt, ж.txt
        {"caf\xC3\xA9.txt", "cafe\xCC\x81.txt", false},              // composed, decomposed é
        {"\xC3\x84/inner.txt", "\xC3\xA4/inner.txt", true},          // directories Ä and ä
    };
    for (const char *workers : {"1", "8"}) {
        TempTree tree;
        CopyUsage(tree);
        tree.MakeDir("dst");
        for (size_t i = 0; i < pairs.size(); ++i) {
            tree.Write("src/" + pairs[i].first, "first " + std::to_string(i));
            tree.Write("src/" + pairs[i].second, "second " + std::to_string(i));
        }
        RunResult result =
            RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-e", "-m", "-t", workers});
        EXPECT_EQ(result.exitCode, 1);
        std::vector<std::string> lines = Lines(result.out);
        Listing source = tree.List("src");
        Listing destination = tree.List("dst");
        for (size_t i = 0; i < pairs.size(); ++i) {
            const std::string &a = pairs[i].first, &b = pairs[i].second;
            std::string context = std::string("-t ") + workers + ": " + a + " and " + b + "\n" +
                                  result.out;
            if (!pairs[i].folds) {
                EXPECT_TRUE(Contains(lines, "+" + Native(a)) && Contains(lines, "+" + Native(b)))
                    << context;
                EXPECT_EQ(destination[a], "first " + std::to_string(i)) << context;
                EXPECT_EQ(destination[b], "second " + std::to_string(i)) << context;
                EXPECT_FALSE(source.count(a) || source.count(b)) << context;
                continue;
            }
            // One of them is moved and holds the destination under its name; the other is
            // reported "-" and stays.
            bool firstMoved = Contains(lines, "+" + Native(a));
            const std::string &moved = firstMoved ? a : b, &kept = firstMoved ? b : a;
            std::string content = (firstMoved ? "first " : "second ") + std::to_string(i);
            EXPECT_TRUE(Contains(lines, "+" + Native(moved))) << context;
            EXPECT_TRUE(Contains(lines, "-" + Native(kept))) << context;
            EXPECT_EQ(destination[moved], content) << context;
            EXPECT_FALSE(destination.count(kept)) << context;
            EXPECT_FALSE(source.count(moved)) << context;
            EXPECT_EQ(source[kept], (firstMoved ? "second " : "first ") + std::to_string(i))
                << context;
        }
    }
}

// A name that needs more than 259 bytes in the UTF-8 code page does not fit cFileName. Wine
// shows each byte of a POSIX name that is not UTF-8 as U+FFFD, three bytes in UTF-8, so a
// 210-byte POSIX name is a 610-byte Windows one. Such an entry is counted and reported "-" with
// the part of its name that fits, and left alone; the listing goes on after it.
TEST(WindowsNames, NamesBeyondTheNameBufferAreReportedAndLeftAlone)
{
    SKIP_UNLESS_WINDOWS_BUILD();
    TempTree tree;
    CopyUsage(tree);
    const std::string invalid(200, '\xFF');
    const std::string longFile = "bbbbbbbbbb" + invalid;
    const std::string longDirectory = "dddddddddd" + invalid;
    tree.Write("src/" + longFile, "cut");
    tree.Write("src/" + longDirectory + "/inner.txt", "not walked");
    tree.Write("src/z.txt", "z");
    tree.MakeDir("dst");
    // What fits: the ten letters and 83 replacement characters, 259 bytes.
    std::string shown = "bbbbbbbbbb";
    for (int i = 0; i < 83; ++i)
        shown += "\xEF\xBF\xBD";

    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-e", "-m", "-v"});
    EXPECT_EQ(result.exitCode, 1);
    std::vector<std::string> lines = Lines(result.out);
    EXPECT_TRUE(Contains(lines, "-" + shown)) << result.out;
    EXPECT_TRUE(Contains(lines, "+z.txt")) << result.out;
    EXPECT_TRUE(Contains(lines, "Number of directories      : 1")) << result.out;
    EXPECT_TRUE(Contains(lines, "Number of files            : 2")) << result.out;
    EXPECT_TRUE(Contains(lines, "Number of updated files    : 1")) << result.out;
    EXPECT_EQ(lines.size(), 6u) << result.out;
    EXPECT_EQ(tree.Read("src/" + longFile), "cut");
    EXPECT_EQ(tree.Read("src/" + longDirectory + "/inner.txt"), "not walked");
    EXPECT_EQ(tree.List("dst"), (Listing{{"z.txt", "z"}}));
}

// A directory link (a junction or directory symbolic link on Windows) is not walked: -e would
// otherwise delete files outside the source tree, and a link to an ancestor would be walked in
// circles while -m and -c made directories along the way. It is an entry that cannot be copied.
TEST(WindowsLinks, DirectoryLinksAreNotWalked)
{
    SKIP_UNLESS_WINDOWS_BUILD();
    TempTree tree;
    CopyUsage(tree);
    tree.Write("outside/keep", "k");
    tree.Write("outside/inner/keep", "k2");
    tree.Write("src/plain", "p");
    tree.Write("dst/plain", "p");
    tree.MakeDir("src/sub");
    ASSERT_EQ(symlink("../outside", tree.Path("src/dirlink").c_str()), 0) << strerror(errno);
    ASSERT_EQ(symlink("..", tree.Path("src/sub/up").c_str()), 0) << strerror(errno);

    RunResult result =
        RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-e", "-m", "-c", "copy"});
    ExpectReport(result, {"-dirlink", "-sub/up", "-plain"});
    EXPECT_EQ(tree.List("outside"), (Listing{{"keep", "k"}, {"inner/", ""}, {"inner/keep", "k2"}}));
    EXPECT_EQ(tree.List("dst"), (Listing{{"plain", "p"}, {"sub/", ""}}));
    EXPECT_EQ(tree.List("src"), (Listing{{"dirlink", "->../outside"},
                                         {"sub/", ""},
                                         {"sub/up", "->.."}}));
}

// Windows keeps read-only files: CopyFileA does not overwrite one, and a file with the
// read-only attribute cannot be deleted. So an update never replaces a read-only destination
// ("-"), and -e updates a read-only source but keeps it.
TEST(WindowsReadOnly, ReadOnlyFilesAreNeitherReplacedNorErased)
{
    SKIP_UNLESS_WINDOWS_BUILD();
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/locked-destination", "new");
    tree.Write("dst/locked-destination", "old");
    tree.Write("src/locked-source", "kept");
    ASSERT_EQ(chmod(tree.Path("dst/locked-destination").c_str(), 0444), 0);
    ASSERT_EQ(chmod(tree.Path("src/locked-source").c_str(), 0444), 0);

    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-e"});
    ExpectReport(result, {"-locked-destination", "+locked-source"});
    EXPECT_EQ(tree.List("dst"), (Listing{{"locked-destination", "old"}, {"locked-source", "kept"}}));
    EXPECT_EQ(tree.List("src"), (Listing{{"locked-destination", "new"}, {"locked-source", "kept"}}));
}

// Win32 path handling strips trailing dots and spaces ("a." opens "a") and opens a device for a
// reserved name in any directory ("nul", "sub/prn.log"). Such a source file would be compared
// with, copied over or deleted for another file, or a device: it is counted and reported "-" in
// every mode, and such a directory is counted and never walked, nor made under another name.
TEST(WindowsNames, NamesThatWindowsCannotReachAsThemselvesAreLeftAlone)
{
    SKIP_UNLESS_WINDOWS_BUILD();
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/a.", "new a");
    tree.Write("dst/a", "old a");
    tree.Write("src/b ", "b");
    tree.Write("dst/b", "b");
    tree.Write("src/nul", "");
    tree.Write("src/aux.txt", "aux");
    tree.Write("src/d/prn.log", "prn");
    tree.Write("src/d/COM1", "com");
    tree.Write("src/sub./f", "f");
    tree.Write("src/sp /f", "f");
    tree.Write("dst/sp/f", "other f");
    const std::vector<std::string> report = {"-a.", "-b ", "-nul", "-aux.txt", "-d/prn.log",
                                             "-d/COM1"};
    const Listing source = tree.List("src");

    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst"}), report);
    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-e", "-m", "-v"});
    std::vector<std::string> expected = report;
    expected.insert(expected.end(), {"Number of directories      : 3", "Number of files            : 6",
                                     "Number of updated files    : 0"});
    std::vector<std::string> lines = Lines(result.out);
    ASSERT_FALSE(lines.empty());
    lines.pop_back(); // the time spent
    std::sort(lines.begin(), lines.end());
    ExpectSameLines(lines, Report(expected));
    EXPECT_EQ(tree.List("src"), source);
    EXPECT_EQ(tree.List("dst"), (Listing{{"a", "old a"},
                                         {"b", "b"},
                                         {"d/", ""},
                                         {"sp/", ""},
                                         {"sp/f", "other f"}}));
}

// A drive-relative root names the current directory of its drive (the tree's root here, on
// Wine's drive Z:), for the walk as for the overlap checks: the walk once started from the
// drive's root instead. A message names the root as it was given.
TEST(WindowsRoots, ADriveRelativeRootIsTheDrivesCurrentDirectory)
{
    SKIP_UNLESS_WINDOWS_BUILD();
    TempTree tree;
    CopyUsage(tree);
    tree.Write("f.txt", "f");
    tree.Write("sub/g.txt", "g");
    tree.MakeDir("dst");

    RunResult update = RunUptree(tree, {"-s", "Z:", "-d", "dst", "-u", "-i"});
    ExpectReport(update, {"+f.txt", "+usage.txt"});
    EXPECT_EQ(tree.Read("dst/f.txt"), "f");

    RunResult nested = RunUptree(tree, {"-s", "Z:sub", "-d", "Z:dst", "-u", "-m"});
    ExpectReport(nested, {"+g.txt"});
    EXPECT_EQ(tree.Read("dst/g.txt"), "g");

    ExpectRefused(RunUptree(tree, {"-s", "sub", "-d", "Z:", "-u"}),
                  "The source and destination directories overlap. It shut down this program.\n");
    ExpectRefused(RunUptree(tree, {"-s", "sub", "-d", "dst", "-c", "Z:"}),
                  "The source and copy directories overlap. It shut down this program.\n");
    ExpectRefused(RunUptree(tree, {"-s", "Z:missing", "-d", "dst"}),
                  "The file was not found in Z:missing directory.\n");
}

// Roots given in the long form ("\\?\Z:\..."): Windows does not resolve ".." in them, so the
// climb of the overlap checks cannot tell whether one root lies inside another. A check that
// cannot tell refuses, with the overlap message; a source inside its destination was once
// overwritten that way, and a copy root inside the destination filled with its copies.
TEST(WindowsRoots, LongFormRootsThatTheChecksCannotClimbAreRefused)
{
    SKIP_UNLESS_WINDOWS_BUILD();
    TempTree tree;
    CopyUsage(tree);
    tree.Write("dst/src/f.txt", "f");
    tree.Write("dst/f.txt", "other");
    tree.Write("copy/x", "x");
    std::string root = "\\\\?\\Z:" + tree.Path("");
    std::replace(root.begin(), root.end(), '/', '\\');
    if (root.back() == '\\')
        root.pop_back();
    const auto before = Snapshot(tree);

    ExpectRefused(RunUptree(tree, {"-s", root + "\\dst\\src", "-d", root + "\\dst", "-u", "-m"}),
                  "The source and destination directories overlap. It shut down this program.\n");
    ExpectRefused(RunUptree(tree, {"-s", "copy", "-d", root + "\\dst", "-c", root + "\\dst\\src"}),
                  "The copy and destination directories overlap. It shut down this program.\n");
    EXPECT_EQ(Snapshot(tree), before);

    // A long-form root is used as it is where the checks can tell: here the source is climbed.
    ExpectReport(RunUptree(tree, {"-s", "copy", "-d", root + "\\dst", "-u"}), {"+x"});
    EXPECT_EQ(tree.Read("dst/x"), "x");
}

// A directory link in the source is an entry that is compared as a file and never entered: in
// compare mode it is "+" where the destination has nothing of its name (a changed file) and "-"
// where the destination has a directory of that name, and -e never deletes through it, not even
// where the destination holds a copy of everything that it leads to.
TEST(WindowsLinks, CompareAndEraseNeverGoThroughADirectoryLink)
{
    SKIP_UNLESS_WINDOWS_BUILD();
    TempTree tree;
    CopyUsage(tree);
    tree.Write("outside/keep", "k");
    tree.Write("outside/inner/keep", "k2");
    tree.Write("dst/dirlink/keep", "k");
    tree.Write("dst/dirlink/inner/keep", "k2");
    tree.MakeDir("src/sub");
    tree.MakeDir("dst/sub");
    ASSERT_EQ(symlink("../outside", tree.Path("src/dirlink").c_str()), 0) << strerror(errno);
    ASSERT_EQ(symlink("..", tree.Path("src/sub/up").c_str()), 0) << strerror(errno);
    const auto before = Snapshot(tree);

    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst"}), {"-dirlink", "+sub/up"});
    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst", "-e"}), {"-dirlink", "+sub/up"});
    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst", "-c", "copy"}),
                 {"-dirlink", "+sub/up"});
    EXPECT_EQ(Snapshot(tree), before);
}

namespace {

// The modification time of a file or directory, in whole seconds, as Linux sees what Wine set.
time_t ModifiedAt(const TempTree &tree, const std::string &relative)
{
    struct stat st;
    return stat(tree.Path(relative).c_str(), &st) == 0 ? st.st_mtime : (time_t)-1;
}

void SetModifiedAt(const TempTree &tree, const std::string &relative, time_t when)
{
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, tree.Path(relative).c_str(), times, 0), 0) << relative;
}

const time_t In2001 = 981173106; // 2001-02-03 04:05:06 UTC
const time_t In2002 = 1009843200; // 2002-01-01 00:00:00 UTC

} // namespace

// Under -u -a an equal destination gets its source's last-write time and read-only attribute
// (Wine shows a file without write permission as read-only), its line staying "-"; under -u
// alone, or -a alone, nothing is touched. A copy keeps the source's time with -a as without.
TEST(WindowsAttributes, EqualFilesGetTheirSourcesTimeAndReadOnlyAttributeBack)
{
    SKIP_UNLESS_WINDOWS_BUILD();
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/dated", "same");
    tree.Write("dst/dated", "same");
    tree.Write("src/locked", "same too");
    tree.Write("dst/locked", "same too");
    tree.Write("src/new", "copied");
    SetModifiedAt(tree, "src/dated", In2001);
    SetModifiedAt(tree, "dst/dated", In2002);
    SetModifiedAt(tree, "src/locked", In2002);
    SetModifiedAt(tree, "dst/locked", In2002);
    SetModifiedAt(tree, "src/new", In2001);
    ASSERT_EQ(chmod(tree.Path("src/locked").c_str(), 0444), 0);

    for (const char *alone : {"-u", "-a"}) {
        SCOPED_TRACE(alone);
        RunResult run = RunUptree(tree, {"-s", "src", "-d", "dst", alone});
        ExpectReport(run, {"-dated", "-locked", "+new"});
        EXPECT_EQ(ModifiedAt(tree, "dst/dated"), In2002);
        EXPECT_EQ(access(tree.Path("dst/locked").c_str(), W_OK), 0) << "made read-only";
        unlink(tree.Path("dst/new").c_str());
    }
    RunResult run = RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-a"});
    ExpectReport(run, {"-dated", "-locked", "+new"});
    EXPECT_EQ(ModifiedAt(tree, "dst/dated"), In2001);
    struct stat locked;
    ASSERT_EQ(stat(tree.Path("dst/locked").c_str(), &locked), 0);
    EXPECT_EQ(locked.st_mode & 0222, 0u) << "the read-only attribute was not given";
    EXPECT_EQ(ModifiedAt(tree, "dst/locked"), In2002);
    EXPECT_EQ(ModifiedAt(tree, "dst/new"), In2001);
    EXPECT_EQ(tree.Read("dst/new"), "copied");
    chmod(tree.Path("dst/locked").c_str(), 0644);
}

// A directory that -m or -c creates gets its source's last-write time once its files are in,
// nested ones too; without -a it keeps the time of its making, and a directory that existed
// keeps its own under -a too.
TEST(WindowsAttributes, CreatedDirectoriesGetTheirSourcesTimesAfterTheirContents)
{
    SKIP_UNLESS_WINDOWS_BUILD();
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/old/inner/file", "deep");
    tree.Write("src/old/file", "shallow");
    tree.Write("src/existing/file", "new");
    tree.MakeDir("dst/existing");
    tree.MakeDir("copy");
    tree.MakeDir("plain");
    SetModifiedAt(tree, "src/old/inner", In2001);
    SetModifiedAt(tree, "src/old", In2002);
    SetModifiedAt(tree, "src/existing", In2001);
    SetModifiedAt(tree, "dst/existing", In2002);

    RunResult without = RunUptree(tree, {"-s", "src", "-d", "plain", "-u", "-m"});
    ExpectReport(without, {"+old/inner/file", "+old/file", "+existing/file"});
    EXPECT_NE(ModifiedAt(tree, "plain/old"), In2002);

    RunResult run = RunUptree(tree, {"-s", "src", "-d", "dst", "-c", "copy", "-u", "-m", "-a"});
    ExpectReport(run, {"+old/inner/file", "+old/file", "+existing/file"});
    EXPECT_EQ(tree.Read("dst/old/inner/file"), "deep");
    for (const char *root : {"dst", "copy"}) {
        SCOPED_TRACE(root);
        EXPECT_EQ(ModifiedAt(tree, std::string(root) + "/old/inner"), In2001);
        EXPECT_EQ(ModifiedAt(tree, std::string(root) + "/old"), In2002);
    }
    EXPECT_EQ(ModifiedAt(tree, "copy/existing"), In2001);
    EXPECT_NE(ModifiedAt(tree, "dst/existing"), In2001) << "a directory that existed was changed";
}

// Windows takes names that differ in case for one file: a destination "readme" is the copy of
// the source's "README", never an extra, so -p never deletes it, and -x matches regardless of
// case.
TEST(WindowsExtras, ANameOfAnotherCaseIsNoExtra)
{
    SKIP_UNLESS_WINDOWS_BUILD();
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/README", "new");
    tree.Write("dst/readme", "old");
    tree.Write("src/Sub/f", "f");
    tree.Write("dst/sub/f", "f");
    tree.Write("dst/sub/EXTRA.LOG", "excluded");
    tree.Write("dst/gone", "g");

    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst", "-r", "-x", "*.log"}),
                 {"+README", "-Sub\\f", "*gone"});
    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-p", "-x", "*.log"}),
                 {"+README", "-Sub\\f", "*gone"});
    Listing after = tree.List("dst");
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after.count("gone"), 0u);
    EXPECT_EQ(after.begin()->second, "new"); // readme or README, whichever name it kept
    EXPECT_EQ(tree.Read("dst/sub/EXTRA.LOG"), "excluded");
}

// An extra with the read-only attribute cannot be deleted: it stays, and a line says so.
TEST(WindowsExtras, AReadOnlyExtraIsKeptAndReported)
{
    SKIP_UNLESS_WINDOWS_BUILD();
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/f", "f");
    tree.Write("dst/f", "f");
    tree.Write("dst/locked", "l");
    tree.Write("dst/gone/inner-locked", "i");
    ASSERT_EQ(chmod(tree.Path("dst/locked").c_str(), 0444), 0);
    ASSERT_EQ(chmod(tree.Path("dst/gone/inner-locked").c_str(), 0444), 0);

    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-p"});
    ExpectReport(result, {"-f", "*locked", "*gone\\", "The extra entry locked could not be deleted.",
                          "The extra entry gone\\inner-locked could not be deleted."});
    EXPECT_EQ(tree.List("dst"), (Listing{{"f", "f"},
                                         {"locked", "l"},
                                         {"gone/", ""},
                                         {"gone/inner-locked", "i"}}));
}

// A directory link in the destination that the source lacks is an extra, and what it leads to
// is never touched. Windows removes the link itself; Wine refuses to remove a link to a
// directory that holds anything (ERROR_DIR_NOT_EMPTY), and the link is then kept and said to be.
TEST(WindowsExtras, ADirectoryLinkExtraNeverReachesItsTarget)
{
    SKIP_UNLESS_WINDOWS_BUILD();
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/f", "f");
    tree.Write("dst/f", "f");
    tree.Write("outside/keep", "k");
    tree.Write("outside/inner/keep", "k2");
    ASSERT_EQ(symlink("../outside", tree.Path("dst/dirlink").c_str()), 0) << strerror(errno);

    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-p"});
    EXPECT_EQ(result.exitCode, 1);
    std::vector<std::string> lines = SortedLines(result.out);
    EXPECT_TRUE(Contains(lines, "*dirlink"));
    if (tree.Exists("dst/dirlink")) {
        EXPECT_TRUE(Contains(lines, "The extra entry dirlink could not be deleted."));
    }
    EXPECT_EQ(tree.List("outside"), (Listing{{"keep", "k"}, {"inner/", ""}, {"inner/keep", "k2"}}));
}

// Of two source files that Windows takes for one destination file, the one copied first is
// "copied" in the JSON report; the other is kept with "case clash", a failure for -f.
TEST(WindowsNames, TheFileKeptForAFoldedNameIsACaseClash)
{
    SKIP_UNLESS_WINDOWS_BUILD();
    TempTree tree;
    CopyUsage(tree);
    tree.MakeDir("dst");
    tree.Write("src/README", "first");
    tree.Write("src/Readme", "second");
    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-j", "-f"});
    EXPECT_EQ(result.exitCode, 5) << result.out;
    std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 3u) << result.out;
    int copied = 0, clashes = 0;
    for (size_t i = 0; i < 2; ++i) {
        const std::string &line = lines[i];
        copied += line.find("\"outcome\":\"+\",\"reason\":\"copied\"") != std::string::npos;
        clashes += line.find("\"outcome\":\"-\",\"reason\":\"case clash\"") != std::string::npos;
    }
    EXPECT_EQ(copied, 1) << result.out;
    EXPECT_EQ(clashes, 1) << result.out;
    EXPECT_NE(lines[2].find("\"failed\":1"), std::string::npos) << result.out;
}

// The update copy (CopyFileA into a temporary, renamed over the destination) keeps the source's
// last-write time, names beyond the ANSI code page included, so a quick check after an update
// reads nothing: destinations given other bytes of the same size, their time put back, are
// still "-" under -q, and "+" without it.
TEST(WindowsQuick, AfterAnUpdateTheQuickCheckReadsNothing)
{
    SKIP_UNLESS_WINDOWS_BUILD();
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/" + Naive, "new");
    tree.Write("dst/" + Naive, "older");
    tree.Write("src/" + Directory + "/" + File, "inner");
    tree.Write("src/plain.txt", "plain");
    tree.MakeDir("dst");
    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-m"}),
                 {"+" + Naive, "+" + Directory + "/" + File, "+plain.txt"});
    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst", "-q"}),
                 {"-" + Naive, "-" + Directory + "/" + File, "-plain.txt"});

    for (const std::string &name : {Naive, Directory + "/" + File, std::string("plain.txt")}) {
        std::string destination = "dst/" + name;
        struct stat st;
        ASSERT_EQ(stat(tree.Path(destination).c_str(), &st), 0);
        std::string content = tree.Read(destination);
        content[0] = 'X';
        tree.Write(destination, content);
        struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, tree.Path(destination).c_str(), times, 0), 0);
    }
    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst", "-q"}),
                 {"-" + Naive, "-" + Directory + "/" + File, "-plain.txt"});
    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst"}),
                 {"+" + Naive, "+" + Directory + "/" + File, "+plain.txt"});
}

// The dry run foresees what Windows refuses: a read-only destination is not replaced ("-") and
// a read-only source is not deleted (no "=" line), as the run without -w then shows; and it
// changes nothing, not even the attribute.
TEST(WindowsDryRun, ReadOnlyFilesAreForeseenAsTheRunTreatsThem)
{
    SKIP_UNLESS_WINDOWS_BUILD();
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/locked-destination", "new");
    tree.Write("dst/locked-destination", "old");
    tree.Write("src/locked-source", "kept");
    tree.Write("src/free", "goes");
    tree.Write("src/" + Naive, "moved");
    ASSERT_EQ(chmod(tree.Path("dst/locked-destination").c_str(), 0444), 0);
    ASSERT_EQ(chmod(tree.Path("src/locked-source").c_str(), 0444), 0);
    const Listing before = tree.List();

    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-e", "-w"}),
                 {"-locked-destination", "+locked-source", "+free", "=free", "+" + Naive,
                  "=" + Naive});
    EXPECT_EQ(tree.List(), before);
    struct stat st;
    ASSERT_EQ(stat(tree.Path("dst/locked-destination").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);

    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-e"}),
                 {"-locked-destination", "+locked-source", "+free", "+" + Naive});
    EXPECT_EQ(tree.List("src"), (Listing{{"locked-destination", "new"}, {"locked-source", "kept"}}));
}
