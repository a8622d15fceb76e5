// extras_test.cpp: exclusions (-x), destination entries that the source lacks (-r), their
// removal (-p, -k) and the backup tree (-b), on the built binary.
#include "tests/e2e/runner.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace {

using Listing = std::map<std::string, std::string>;

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string> &more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const std::vector<std::string> Roots = {"-s", "src", "-d", "dst"};

// The statistics lines of a run, without the time, which varies.
std::vector<std::string> Statistics(const RunResult &result)
{
    std::vector<std::string> numbers;
    for (const std::string &line : Lines(result.out))
        if (line.rfind("Number of ", 0) == 0)
            numbers.push_back(line);
    return numbers;
}

// The lines of a run that are not statistics.
std::string WithoutStatistics(const RunResult &result)
{
    std::string rest;
    for (const std::string &line : Lines(result.out))
        if (line.rfind("Number of ", 0) != 0 && line.rfind("Time spent", 0) != 0)
            rest += line + "\n";
    return rest;
}

} // namespace

// Each pattern form against one tree, in compare mode: what it excludes is neither reported
// nor counted.
TEST(Exclude, PatternsMatchNamesPathsAndDirectories)
{
    struct Case {
        const char *what;
        std::vector<std::string> patterns;
        std::vector<std::string> reported;
    };
    const std::vector<std::string> all = {"+top.txt", "+a.o", "+sub/a.o", "+sub/x.txt",
                                          "+sub/deep/x.txt", "+build/out", "+sub/build",
                                          "+a.c", "+b.c", "+c.c"};
    const std::vector<Case> cases = {
        {"a name matches at every level", {"*.o"},
         {"+top.txt", "+sub/x.txt", "+sub/deep/x.txt", "+build/out", "+sub/build", "+a.c", "+b.c",
          "+c.c"}},
        {"a path matches below the root only", {"sub/*.txt"},
         {"+top.txt", "+a.o", "+sub/a.o", "+sub/deep/x.txt", "+build/out", "+sub/build", "+a.c",
          "+b.c", "+c.c"}},
        {"** crosses levels, and also matches none", {"sub/**/x.txt"},
         {"+top.txt", "+a.o", "+sub/a.o", "+build/out", "+sub/build", "+a.c", "+b.c", "+c.c"}},
        {"a trailing separator matches directories only", {"build/"},
         {"+top.txt", "+a.o", "+sub/a.o", "+sub/x.txt", "+sub/deep/x.txt", "+sub/build", "+a.c",
          "+b.c", "+c.c"}},
        {"a bracket matches one of a set", {"[ab].c"},
         {"+top.txt", "+a.o", "+sub/a.o", "+sub/x.txt", "+sub/deep/x.txt", "+build/out",
          "+sub/build", "+c.c"}},
        {"a negated bracket matches the others", {"[!ab].c"},
         {"+top.txt", "+a.o", "+sub/a.o", "+sub/x.txt", "+sub/deep/x.txt", "+build/out",
          "+sub/build", "+a.c", "+b.c"}},
        {"a leading separator anchors at the root", {"/a.o"},
         {"+top.txt", "+sub/a.o", "+sub/x.txt", "+sub/deep/x.txt", "+build/out", "+sub/build",
          "+a.c", "+b.c", "+c.c"}},
        {"a whole directory by path", {"sub"}, {"+top.txt", "+a.o", "+build/out", "+a.c", "+b.c", "+c.c"}},
        {"patterns add up", {"*.o", "*.c", "sub/"}, {"+top.txt", "+build/out"}},
        {"? is one character", {"?.?"},
         {"+top.txt", "+sub/x.txt", "+sub/deep/x.txt", "+build/out", "+sub/build"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        CopyUsage(tree);
        for (const std::string &line : all)
            tree.Write("src/" + line.substr(1), "x");
        tree.MakeDir("dst");
        std::vector<std::string> args = Roots;
        for (const std::string &pattern : c.patterns)
            args = With(args, {"-x", pattern});
        RunResult result = RunUptree(tree, With(args, {"-n", "-v"}));
        EXPECT_EQ(result.exitCode, 1);
        size_t files = c.reported.size();
        EXPECT_EQ(Statistics(result)[1], "Number of files            : " + std::to_string(files));
        ExpectReport(RunUptree(tree, args), c.reported);
    }
}

TEST(Exclude, ABadPatternIsARejectedCommandLine)
{
    const std::vector<std::vector<std::string>> cases = {
        {"-x", "[abc"},         // a bracket never closed
        {"-x", ""},             // an empty pattern
        {"-x", "/"},            // separators alone
        {"-x", "a", "-x", "[!"}, // the second one is bad
        {"-p"},                 // -p needs -u
        {"-r", "-k", "3", "-u"}, // -k needs -p
        {"-b", "bk"},           // -b needs -u
    };
    for (const auto &more : cases) {
        SCOPED_TRACE(more.back());
        TempTree tree;
        CopyUsage(tree);
        tree.Write("src/f", "x");
        tree.MakeDir("dst");
        tree.MakeDir("bk");
        ExpectRefused(RunUptree(tree, With(Roots, more)), UsageText());
        EXPECT_FALSE(tree.Exists("dst/f"));
    }
}

TEST(Exclude, SkippedEntriesAreNotCopiedMovedOrRemoved)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/f", "1");
    tree.Write("src/cache/c", "2");
    tree.Write("src/sub/g.tmp", "3");
    tree.Write("src/sub/h", "4");
    tree.MakeDir("dst");

    RunResult result =
        RunUptree(tree, With(Roots, {"-u", "-m", "-e", "-x", "cache/", "-x", "*.tmp"}));
    ExpectReport(result, {"+f", "+sub/h"});
    EXPECT_EQ(tree.List("src"), (Listing{{"cache/", ""}, {"cache/c", "2"}, {"sub/", ""},
                                         {"sub/g.tmp", "3"}}));
    EXPECT_EQ(tree.List("dst"), (Listing{{"f", "1"}, {"sub/", ""}, {"sub/h", "4"}}));
}

TEST(Extras, AreReportedOncePerDirectoryAndCountedUnderV)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/same", "s");
    tree.Write("src/sub/f", "f");
    tree.Write("dst/same", "s");
    tree.Write("dst/sub/f", "f");
    tree.Write("dst/only", "o");
    tree.Write("dst/sub/only", "o");
    tree.Write("dst/gone/a", "a");
    tree.Write("dst/gone/deeper/b", "b");
    tree.MakeDir("dst/empty");
    tree.Write("dst/skipped.log", "excluded, so not reported");
    const Listing before = Snapshot(tree);

    RunResult result = RunUptree(tree, With(Roots, {"-r", "-x", "*.log"}));
    ExpectReport(result, {"-same", "-sub/f", "*only", "*sub/only", "*gone/", "*empty/"});
    EXPECT_EQ(Snapshot(tree), before);

    RunResult counted = RunUptree(tree, With(Roots, {"-r", "-v", "-n"}));
    EXPECT_EQ(Statistics(counted),
              (std::vector<std::string>{"Number of directories      : 1",
                                        "Number of files            : 2",
                                        "Number of files with change: 0",
                                        "Number of extra entries    : 5"}));
    EXPECT_EQ(WithoutStatistics(counted), "");

    // Without -r nothing of the destination's own is looked at, and the statistics are as ever.
    RunResult plain = RunUptree(tree, With(Roots, {"-v"}));
    EXPECT_EQ(Statistics(plain).size(), 3u);
    ExpectSameLines(SortedLines(WithoutStatistics(plain)), Report({"-same", "-sub/f"}));

    // With -i only the root's own entries are looked at.
    ExpectReport(RunUptree(tree, With(Roots, {"-r", "-i"})),
                 {"-same", "*only", "*gone/", "*empty/", "*skipped.log"});
}

TEST(Prune, DeletesTheExtrasFilesFirstThenTheirDirectories)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/f", "new");
    tree.Write("src/sub/g", "g");
    tree.Write("dst/f", "old");
    tree.Write("dst/sub/g", "g");
    tree.Write("dst/extra", "e");
    tree.Write("dst/sub/gone/deep/x", "x");
    tree.MakeDir("dst/sub/gone/empty");

    RunResult result = RunUptree(tree, With(Roots, {"-u", "-p", "-v"}));
    ExpectSameLines(SortedLines(WithoutStatistics(result)),
                    Report({"+f", "-sub/g", "*extra", "*sub/gone/"}));
    EXPECT_EQ(Statistics(result).back(), "Number of extra entries    : 2");
    EXPECT_EQ(tree.List("dst"), (Listing{{"f", "new"}, {"sub/", ""}, {"sub/g", "g"}}));
}

// A destination directory that is a link: the walk copies through it, as ever, but what lies
// beyond it is outside the destination root and is never looked at for extras.
TEST(Prune, NothingBeyondALinkedDestinationDirectoryIsAnExtra)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/linked/h", "h");
    tree.Write("elsewhere/not-ours", "n");
    tree.MakeDir("dst");
    ASSERT_EQ(symlink("../elsewhere", tree.Path("dst/linked").c_str()), 0) << strerror(errno);

    ExpectReport(RunUptree(tree, With(Roots, {"-u", "-p"})), {"+linked/h"});
    EXPECT_EQ(tree.List("elsewhere"), (Listing{{"h", "h"}, {"not-ours", "n"}}));
}

// An extra that is a link, to a directory or a file outside the destination: the link goes,
// what it leads to stays. (Wine shows a link to a file as that file, and cannot remove a link
// to a directory that holds anything: the Windows suite checks links on its own.)
TEST(Prune, AnExtraLinkIsRemovedAndWhatItLeadsToStays)
{
    SKIP_UNLESS_POSIX_BUILD();
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/f", "f");
    tree.Write("dst/f", "f");
    tree.Write("outside/keep", "k");
    ASSERT_EQ(symlink("../outside", tree.Path("dst/link").c_str()), 0) << strerror(errno);
    ASSERT_EQ(symlink("../outside/keep", tree.Path("dst/file-link").c_str()), 0) << strerror(errno);
    tree.MakeDir("dst/gone");
    ASSERT_EQ(symlink("../../outside", tree.Path("dst/gone/inner-link").c_str()), 0)
        << strerror(errno);

    RunResult result = RunUptree(tree, With(Roots, {"-u", "-p"}));
    ExpectReport(result, {"-f", "*link", "*file-link", "*gone/"});
    EXPECT_EQ(tree.List("dst"), (Listing{{"f", "f"}}));
    EXPECT_EQ(tree.List("outside"), (Listing{{"keep", "k"}}));
}

TEST(Prune, KeepsExcludedEntriesAndTheDirectoriesAboveThem)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/f", "f");
    tree.Write("dst/f", "f");
    tree.Write("dst/gone/keep.cfg", "c");
    tree.Write("dst/gone/drop", "d");
    tree.Write("dst/top.cfg", "t");

    RunResult result = RunUptree(tree, With(Roots, {"-u", "-p", "-x", "*.cfg"}));
    ExpectReport(result, {"-f", "*gone/"});
    EXPECT_EQ(tree.List("dst"),
              (Listing{{"f", "f"}, {"gone/", ""}, {"gone/keep.cfg", "c"}, {"top.cfg", "t"}}));
}

TEST(Prune, LinksToTheCopyAndBackupRootsAreRemovedAsLinks)
{
    SKIP_UNLESS_POSIX_BUILD(); // see AnExtraLinkIsRemovedAndWhatItLeadsToStays
    // The copy and backup roots cannot lie inside the destination (the run is refused), but a
    // link to either can: it is an extra like any link, and what it leads to is never touched.
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/f", "new");
    tree.Write("dst/f", "old");
    tree.Write("copy/kept", "c");
    tree.Write("bk/kept", "b");
    ASSERT_EQ(symlink("../copy", tree.Path("dst/to-copy").c_str()), 0) << strerror(errno);
    ASSERT_EQ(symlink("../bk", tree.Path("dst/to-backup").c_str()), 0) << strerror(errno);

    RunResult result = RunUptree(tree, With(Roots, {"-u", "-p", "-c", "copy"}));
    ExpectReport(result, {"+f", "*to-copy", "*to-backup"});
    EXPECT_EQ(tree.List("dst"), (Listing{{"f", "new"}}));
    EXPECT_EQ(tree.List("copy"), (Listing{{"f", "new"}, {"kept", "c"}}));
    EXPECT_EQ(tree.List("bk"), (Listing{{"kept", "b"}}));
}

// A prune descends a bounded number of levels of an extra directory tree: what lies deeper,
// and the directories above it, are kept and said to be; the files on the way go.
TEST(Prune, AnExtraTreeDeeperThanThePruneGoesIsKeptBelowItsLimit)
{
    SKIP_UNLESS_POSIX_BUILD(); // Windows paths are too short for such a tree
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/f", "f");
    tree.Write("dst/f", "f");
    std::string dir = "dst/gone";
    for (int level = 0; level < 130; ++level) {
        tree.Write(dir + "/file", "x");
        dir += "/d";
    }
    RunResult result = RunUptree(tree, With(Roots, {"-u", "-p"}));
    std::string kept = "gone";
    for (int level = 0; level < 128; ++level)
        kept += "/d";
    ExpectReport(result, {"-f", "*gone/", "The extra entry " + kept + " could not be deleted."});
    EXPECT_TRUE(tree.IsDir("dst/" + kept));
    EXPECT_EQ(tree.Read("dst/" + kept + "/file"), "x");
    EXPECT_FALSE(tree.Exists("dst/gone/file"));
}

TEST(Prune, StopsAfterTheLimitAndSaysSoOnce)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/f", "f");
    tree.Write("dst/f", "f");
    for (const char *name : {"e1", "e2", "e3", "e4", "e5"})
        tree.Write(std::string("dst/") + name, name);

    RunResult result = RunUptree(tree, With(Roots, {"-u", "-p", "-k", "2", "-v"}));
    EXPECT_EQ(result.exitCode, 1);
    ExpectSameLines(SortedLines(WithoutStatistics(result)),
                    Report({"-f", "*e1", "*e2", "*e3", "*e4", "*e5",
                            "The prune limit of 2 deletions is reached; the other extras are "
                            "kept."}));
    EXPECT_EQ(Statistics(result).back(), "Number of extra entries    : 5");
    EXPECT_EQ(tree.List("dst").size(), 1u + 3u);

    // -k 0 deletes nothing; without -k everything goes.
    RunResult none = RunUptree(tree, With(Roots, {"-u", "-p", "-k", "0"}));
    std::vector<std::string> expected = {
        "-f", "The prune limit of 0 deletions is reached; the other extras are kept."};
    for (const auto &entry : tree.List("dst"))
        if (entry.first != "f")
            expected.push_back("*" + entry.first);
    ExpectSameLines(SortedLines(none.out), Report(expected));
    EXPECT_EQ(tree.List("dst").size(), 4u);
    RunUptree(tree, With(Roots, {"-u", "-p"}));
    EXPECT_EQ(tree.List("dst"), (Listing{{"f", "f"}}));
}

TEST(Backup, KeepsReplacedAndPrunedFilesUnderTheirPaths)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/f", "new f");
    tree.Write("src/sub/g", "new g");
    tree.Write("src/same", "same");
    tree.Write("src/fresh", "fresh");
    tree.Write("dst/f", "old f");
    tree.Write("dst/sub/g", "old g");
    tree.Write("dst/same", "same");
    tree.Write("dst/sub/extra", "old extra");
    tree.Write("dst/gone/deep/x", "old x");
    tree.MakeDir("bk");

    RunResult result = RunUptree(tree, With(Roots, {"-u", "-p", "-b", "bk"}));
    ExpectReport(result, {"+f", "+sub/g", "-same", "+fresh", "*sub/extra", "*gone/"});
    EXPECT_EQ(tree.List("dst"), (Listing{{"f", "new f"},
                                         {"sub/", ""},
                                         {"sub/g", "new g"},
                                         {"same", "same"},
                                         {"fresh", "fresh"}}));
    EXPECT_EQ(tree.List("bk"), (Listing{{"f", "old f"},
                                        {"sub/", ""},
                                        {"sub/g", "old g"},
                                        {"sub/extra", "old extra"},
                                        {"gone/", ""},
                                        {"gone/deep/", ""},
                                        {"gone/deep/x", "old x"}}));
}

TEST(Backup, NeverReplacesWhatTheBackupTreeHolds)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/f", "new");
    tree.Write("src/g", "new g");
    tree.Write("dst/f", "old");
    tree.Write("dst/g", "old g");
    tree.Write("dst/extra", "old extra");
    tree.Write("bk/f", "earlier");
    tree.Write("bk/extra", "earlier extra");

    RunResult result = RunUptree(tree, With(Roots, {"-u", "-p", "-b", "bk"}));
    ExpectReport(result, {"-f", "+g", "*extra", "The extra entry extra could not be deleted."});
    EXPECT_EQ(tree.List("dst"), (Listing{{"f", "old"}, {"g", "new g"}, {"extra", "old extra"}}));
    EXPECT_EQ(tree.List("bk"), (Listing{{"f", "earlier"}, {"g", "old g"}, {"extra", "earlier extra"}}));
}

TEST(Backup, ATreeThatOverlapsAnotherIsRefused)
{
    const std::string message =
        "The backup directory overlaps another directory. It shut down this program.\n";
    struct Case {
        const char *what;
        const char *backup;
        std::vector<std::string> more;
    };
    const std::vector<Case> cases = {
        {"inside the destination", "dst/bk", {}},
        {"holding the destination", ".", {}},
        {"the source itself", "src", {}},
        {"inside the source", "src/bk", {}},
        {"inside the copy tree", "copy/bk", {"-c", "copy"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        CopyUsage(tree);
        tree.Write("src/f", "new");
        tree.Write("dst/f", "old");
        tree.MakeDir("copy");
        tree.MakeDir(c.backup);
        const Listing before = Snapshot(tree);
        ExpectRefused(RunUptree(tree, With(With(Roots, {"-u", "-b", c.backup}), c.more)), message);
        EXPECT_EQ(Snapshot(tree), before);
    }
}

// After -u -m -p the destination is the source, to the last empty directory; with -b every file
// that the run replaced or removed is in the backup tree with its old content.
TEST(Mirror, UpdateMakeDirsAndPruneMakeTheDestinationTheSource)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/same", "same");
    tree.Write("src/changed", "new");
    tree.Write("src/grown", "longer now");
    tree.Write("src/a/b/c/deep", "deep");
    tree.Write("src/a/kept", "k");
    tree.MakeDir("src/a/empty");
    tree.MakeDir("src/empty-top");
    tree.Write("src/newdir/n", "n");
    tree.Write("src/file-or-dir", "a file in the source");

    tree.Write("dst/same", "same");
    tree.Write("dst/changed", "old");
    tree.Write("dst/grown", "short");
    tree.Write("dst/a/b/c/deep", "shallow");
    tree.Write("dst/a/b/c/extra", "e1");
    tree.Write("dst/a/b/stale/x", "e2");
    tree.MakeDir("dst/a/b/stale/empty");
    tree.MakeDir("dst/a/extra-empty");
    tree.Write("dst/top-extra", "e3");
    tree.Write("dst/gone/g", "e4");
    tree.MakeDir("bk");

    RunResult result = RunUptree(tree, With(Roots, {"-u", "-m", "-p", "-b", "bk"}));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(tree.List("dst"), tree.List("src"));
    EXPECT_EQ(tree.List("bk"), (Listing{{"changed", "old"},
                                        {"grown", "short"},
                                        {"a/", ""},
                                        {"a/b/", ""},
                                        {"a/b/c/", ""},
                                        {"a/b/c/deep", "shallow"},
                                        {"a/b/c/extra", "e1"},
                                        {"a/b/stale/", ""},
                                        {"a/b/stale/x", "e2"},
                                        {"top-extra", "e3"},
                                        {"gone/", ""},
                                        {"gone/g", "e4"}}));

    // A second run finds nothing to do.
    ExpectReport(RunUptree(tree, With(Roots, {"-u", "-m", "-p", "-r", "-x", "nothing"})),
                 {"-same", "-changed", "-grown", "-a/b/c/deep", "-a/kept", "-newdir/n",
                  "-file-or-dir"});
}

// Where the destination tells letter cases apart (a Linux file system), a "readme" beside the
// source's "README" is a file of its own: an extra, which -p removes, so that the mirror is
// exact. Names that fold together in other ways than the case of A-Z stay, as the copy that they
// may be on another destination. (Windows, which folds case, keeps "readme": see the Windows
// suite.)
TEST(Mirror, ANameOfAnotherCaseIsAnExtraWhereTheDestinationTellsCasesApart)
{
    SKIP_UNLESS_POSIX_BUILD();
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/README", "new");
    tree.Write("dst/readme", "old");
    tree.Write("src/Sub/f", "f");
    tree.Write("dst/sub/f", "f");
    tree.Write("src/\xc3\x9c", "u"); // "Ü"
    tree.Write("dst/\xc3\xbc", "u"); // "ü": folds with it beyond A-Z, kept

    ExpectReport(RunUptree(tree, With(Roots, {"-r"})),
                 {"+README", "+Sub/f", "+\xc3\x9c", "*readme", "*sub/"});
    RunResult mirror = RunUptree(tree, With(Roots, {"-u", "-m", "-p"}));
    ExpectReport(mirror, {"+README", "+Sub/f", "+\xc3\x9c", "*readme", "*sub/"});
    Listing expected = tree.List("src");
    expected["\xc3\xbc"] = "u";
    EXPECT_EQ(tree.List("dst"), expected);
}
