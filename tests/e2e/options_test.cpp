// options_test.cpp: what each option letter does to the report and to the three trees.
#include "tests/e2e/runner.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

namespace {

using Listing = std::map<std::string, std::string>;

// The first list is taken by value, so appending to it leaves the caller's vector alone. The extra
// flags always come after the given arguments: {"-s", "src"} with {"-m"} gives {"-s", "src",
// "-m"}.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string> &more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The files under dir, relative to it, in the order the walk meets them: each directory as the
// file system lists it, a subdirectory walked completely before the entries after it.
void WalkOrder(const std::string &dir, const std::string &prefix, std::vector<std::string> &out)
{
    DIR *listing = opendir(dir.c_str());
    ASSERT_NE(listing, nullptr) << dir;
    std::vector<std::string> names;
    // Each name is copied into a string at once, because the next readdir call may overwrite the
    // entry. The whole directory is read and closed before any recursion, so a deep tree does not
    // hold one open handle per level.
    while (struct dirent *entry = readdir(listing))
        names.push_back(entry->d_name);
    closedir(listing);
    // Windows file systems (and Wine) list a directory in the order of its upper-cased names.
    if (!PosixBuild())
        std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
            // Folding to upper case, not lower, matters for characters that sit between the two
            // alphabets: "ab" comes before "a_" because 'B' is below '_', while 'b' is above it.
            // The cast to unsigned char is needed because toupper is undefined for negative char
            // values.
            return std::lexicographical_compare(
                a.begin(), a.end(), b.begin(), b.end(),
                [](char x, char y) { return toupper((unsigned char)x) < toupper((unsigned char)y); });
        });
    for (const std::string &name : names) {
        // Without this skip the walk would recurse into "." forever and climb out of the tree
        // through "..".
        if (name == "." || name == "..")
            continue;
        struct stat st;
        // lstat does not follow symbolic links, so a link to a directory would be listed as an
        // entry of its own and not walked.
        ASSERT_EQ(lstat((dir + "/" + name).c_str(), &st), 0);
        // Only entries that are not directories reach the result, so an empty directory leaves no
        // trace in it. The prefix carries the relative path down with '/' separators; the caller
        // converts them with Native where the report needs it.
        if (S_ISDIR(st.st_mode))
            WalkOrder(dir + "/" + name, prefix + name + "/", out);
        else
            out.push_back(prefix + name);
    }
}

// Used for both sides of a mode comparison so that a failure prints permissions in octal. The
// leading 0 is always added: 0750 gives "0750" and zero gives "00".
std::string Octal(unsigned mode)
{
    char text[16];
    snprintf(text, sizeof text, "0%o", mode);
    return text;
}

} // namespace

TEST(Compare, ReportsEveryFileAndTouchesNothing)
{
    // Each spelling of the roots gives the same relative paths.
    const std::vector<std::vector<std::string>> spellings = {
        {"-s", "src", "-d", "dst"},
        {"-s", Native("src/"), "-d", Native("dst/")},
        {"-s", Native("./src"), "-d", Native("./dst")},
    };
    for (const auto &roots : spellings) {
        SCOPED_TRACE(roots[1]);
        // Every spelling gets a fresh tree, so nothing one run does can affect the next.
        TempTree tree;
        CopyUsage(tree);
        tree.Write("src/same", "abc");
        tree.Write("dst/same", "abc");
        tree.Write("src/longer", "abcd");
        tree.Write("dst/longer", "abc");
        // Same size, different last byte: only reading the contents can tell these two apart,
        // unlike "longer", where the sizes already differ.
        tree.Write("src/content", "abc");
        tree.Write("dst/content", "abd");
        tree.Write("src/missing", "m");
        tree.Write("src/empty", "");
        tree.Write("dst/empty", "");
        // An empty source against a non-empty destination is a change, while two empty files, as
        // in the pair above, are equal.
        tree.Write("src/emptied", "");
        tree.Write("dst/emptied", "x");
        tree.Write("src/sub/deep/f", "1");
        tree.Write("dst/sub/deep/f", "1");
        tree.Write("src/sub/g", "2");
        tree.Write("src/nodest/h", "3");
        // The expected report has no line for this file: the source side decides what is reported,
        // so a file found only in the destination goes unmentioned.
        tree.Write("dst/only-here", "4");
        // A directory where the file should be is there but cannot be compared.
        tree.Write("src/isdir", "5");
        tree.MakeDir("dst/isdir");
        // Taken after all the setup and compared after the run. Without -u, -e, -m or -c a run may
        // only report, so the two listings must be identical.
        const Listing before = Snapshot(tree);

        RunResult result = RunUptree(tree, roots);
        ExpectReport(result, {"-same", "+longer", "+content", "+missing", "-empty", "+emptied",
                              "-sub/deep/f", "+sub/g", "+nodest/h", "-isdir"});
        EXPECT_EQ(Snapshot(tree), before);
    }
}

TEST(Update, CopiesChangedFilesOverTheDestination)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/same", "abc");
    tree.Write("dst/same", "abc");
    tree.Write("src/changed", "new");
    // The old content is longer than the new one on purpose. A copy that overwrote in place
    // without cutting the file would leave "newer" instead of "new".
    tree.Write("dst/changed", "older");
    tree.Write("src/missing", "m");
    tree.Write("src/sub/x", "x");
    // The directory exists beforehand, so sub/x can be copied without -m. nodest/y below is the
    // opposite case.
    tree.MakeDir("dst/sub");
    tree.Write("src/nodest/y", "y"); // dst/nodest is missing and -m is not given
    tree.Write("dst/only-here", "keep");
    const Listing source = tree.List("src");

    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-u"});
    // With -u the sign tells whether the file was copied, not just whether it differed: nodest/y
    // is missing from the destination, yet it gets '-' because its copy fails.
    ExpectReport(result, {"-same", "+changed", "+missing", "+sub/x", "-nodest/y"});
    // The exact listing also proves what must not happen: no nodest/ directory is left behind by
    // the failed copy, and only-here survives because an update removes nothing from the
    // destination.
    EXPECT_EQ(tree.List("dst"), (Listing{{"same", "abc"},
                                         {"changed", "new"},
                                         {"missing", "m"},
                                         {"sub/", ""},
                                         {"sub/x", "x"},
                                         {"only-here", "keep"}}));
    EXPECT_EQ(tree.List("src"), source);
}

// Without -u nothing is copied, so -e may delete only source files whose equal is already in the
// destination. Files reported with '+' are still the only copy of their content and must stay.
TEST(Erase, DeletesWhatTheDestinationHoldsAndRemovesEmptiedDirectories)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/same", "abc");
    tree.Write("dst/same", "abc");
    tree.Write("src/changed", "new");
    tree.Write("dst/changed", "old");
    tree.Write("src/missing", "m");
    tree.Write("src/done/s", "s");
    tree.Write("dst/done/s", "s");
    // Nested so that removal has to work from the bottom up: deeper can go once t is deleted, and
    // only then is done empty enough to go as well.
    tree.Write("src/done/deeper/t", "t");
    tree.Write("dst/done/deeper/t", "t");
    tree.Write("src/partly/u", "u");
    tree.Write("dst/partly/u", "u");
    // This file has no counterpart in the destination, so it stays and keeps its directory alive,
    // although its neighbour u is deleted.
    tree.Write("src/partly/v", "v");
    // A directory that held no files to begin with is removed too, even though the destination has
    // no such directory.
    tree.MakeDir("src/hollow");
    const Listing destination = tree.List("dst");

    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-e"});
    ExpectReport(result, {"-same", "+changed", "+missing", "-done/s", "-done/deeper/t", "-partly/u",
                          "+partly/v"});
    EXPECT_EQ(tree.List("src"), (Listing{{"changed", "new"},
                                         {"missing", "m"},
                                         {"partly/", ""},
                                         {"partly/v", "v"}}));
    EXPECT_EQ(tree.List("dst"), destination);
}

// With -u each changed or missing file is copied first and then counts as held by the destination,
// so -e deletes the '+' files as well as the '-' ones. The source root itself stays, empty.
TEST(Erase, WithUpdateMovesTheTreeAndKeepsTheSourceRoot)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/a", "a");
    tree.Write("src/same", "s");
    tree.Write("dst/same", "s");
    tree.Write("src/changed", "new");
    tree.Write("dst/changed", "old");
    tree.Write("src/sub/b", "b");
    tree.Write("src/sub/c/d", "d");
    tree.MakeDir("dst");

    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-e", "-m"});
    ExpectReport(result, {"+a", "-same", "+changed", "+sub/b", "+sub/c/d"});
    EXPECT_TRUE(tree.IsDir("src"));
    EXPECT_EQ(tree.List("src"), Listing{});
    EXPECT_EQ(tree.List("dst"), (Listing{{"a", "a"},
                                         {"same", "s"},
                                         {"changed", "new"},
                                         {"sub/", ""},
                                         {"sub/b", "b"},
                                         {"sub/c/", ""},
                                         {"sub/c/d", "d"}}));
}

// Names that could fold together on some file system (README and Readme, Ä.txt and ä.txt,
// directories A and a) are two files where the destination tells them apart, as a POSIX file
// system does: every one of them is moved, even the one whose destination was found equal.
TEST(Erase, WithUpdateMovesNamesThatFoldAlikeWhereTheDestinationTellsThemApart)
{
    if (!PosixBuild())
        GTEST_SKIP() << "Windows folds these names (WindowsNames.NamesThatFoldTogetherLoseNothing)";
    // One worker and eight workers must end in the same state, so the result may not depend on
    // which of two similar names is handled first.
    for (const char *workers : {"1", "8"}) {
        TempTree tree;
        CopyUsage(tree);
        tree.Write("src/README", "upper");
        // Equal to its source, so src/README is deleted without a copy. Readme must then be
        // compared with its own destination file; matching it to this one would lose or misplace
        // its content.
        tree.Write("dst/README", "upper");
        tree.Write("src/Readme", "mixed");
        tree.Write("dst/Readme", "older"); // a file of its own, found by its own name
        // The two names are the UTF-8 bytes of Ä.txt and ä.txt. The hex escapes end safely at the
        // dot, which is not a hexadecimal digit.
        tree.Write("src/\xC3\x84.txt", "A umlaut");
        tree.Write("src/\xC3\xA4.txt", "a umlaut");
        // Both directories hold an x with different content, so merging A and a would show up as a
        // wrong content or a missing entry. The y below exists in only one of them.
        tree.Write("src/A/x", "in A");
        tree.Write("src/a/x", "in a");
        tree.Write("src/a/y", "only in a");

        RunResult result =
            RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-e", "-m", "-t", workers});
        ExpectReport(result, {"-README", "+Readme", "+\xC3\x84.txt", "+\xC3\xA4.txt", "+A/x",
                              "+a/x", "+a/y"});
        EXPECT_EQ(tree.List("src"), Listing{}) << workers;
        EXPECT_EQ(tree.List("dst"), (Listing{{"README", "upper"},
                                             {"Readme", "mixed"},
                                             {"\xC3\x84.txt", "A umlaut"},
                                             {"\xC3\xA4.txt", "a umlaut"},
                                             {"A/", ""},
                                             {"A/x", "in A"},
                                             {"a/", ""},
                                             {"a/x", "in a"},
                                             {"a/y", "only in a"}}))
            << workers;
    }
}

TEST(MakeDirs, CreatesMissingDestinationDirectoriesLevelByLevel)
{
    struct Case {
        const char *what;
        std::string destination;
        std::vector<std::string> flags;
        std::string line;
        Listing destinationAfter; // when the destination root exists afterwards
        // When this is false, destinationAfter is not looked at; the case then only checks that
        // the destination root is still absent.
        bool destinationExists;
    };
    const Listing dirsOnly = {{"x/", ""}, {"x/y/", ""}, {"x/y/z/", ""}};
    Listing withFile = dirsOnly;
    withFile["x/y/z/f"] = "f";
    // The rows separate the two flags. -m alone makes the directories and still reports '+'
    // because the file differs, but copies nothing; -u alone has nowhere to put the file, so the
    // line turns to '-' and the destination stays empty.
    const std::vector<Case> cases = {
        {"-m alone creates the directories", "dst", {"-m"}, "+x/y/z/f", dirsOnly, true},
        {"-u -m copies into them", "dst", {"-u", "-m"}, "+x/y/z/f", withFile, true},
        {"-u without -m fails the copy", "dst", {"-u"}, "-x/y/z/f", {}, true},
        {"the destination root is never created", "newdst", {"-u", "-m"}, "-x/y/z/f", {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        CopyUsage(tree);
        tree.Write("src/x/y/z/f", "f");
        // Made in every case, including the one whose destination is newdst. That run must fail
        // because its own root is missing.
        tree.MakeDir("dst");
        RunResult result = RunUptree(tree, With({"-s", "src", "-d", c.destination}, c.flags));
        ExpectReport(result, {c.line});
        EXPECT_EQ(tree.Exists(c.destination), c.destinationExists);
        if (c.destinationExists) {
            EXPECT_EQ(tree.List(c.destination), c.destinationAfter);
        }
        EXPECT_EQ(tree.Read("src/x/y/z/f"), "f");
    }
}

// Directories made under -m and in the copy tree grant their group and others no more than
// their source directories do, so a private directory stays private; the owner may always
// fill them. Windows gives them the default security they inherit, which no test here sees.
TEST(MakeDirs, NewDirectoriesAreNoMoreOpenThanTheirSource)
{
    SKIP_UNLESS_POSIX_BUILD();
    // umask can only be read by setting it, so it is set to 0 and put back at once. The mask is
    // needed below because it also limits the modes of newly made directories.
    mode_t mask = umask(0);
    umask(mask);
    // Source directories by relative path with their modes; a parent comes before its children.
    const std::vector<std::pair<std::string, mode_t>> directories = {
        {"private", 0700},        {"private/open", 0755}, {"group", 0750},
        {"open", 0777},           {"open/private", 0700}, {"others", 0705},
        {"readonly", 0555},
    };
    for (const std::vector<std::string> &flags :
         {std::vector<std::string>{"-u", "-m"}, std::vector<std::string>{"-c", "cp"}}) {
        SCOPED_TRACE(flags[0]);
        TempTree tree;
        CopyUsage(tree);
        std::vector<std::string> report;
        for (const auto &directory : directories) {
            tree.Write("src/" + directory.first + "/f", "f");
            report.push_back("+" + directory.first + "/f");
        }
        // Modes are set after all files are written, since a directory with mode 0555 would refuse
        // new entries from an ordinary user. Going backwards through the list handles children
        // before their parents, so a parent's new mode cannot get in the way of reaching them.
        for (auto it = directories.rbegin(); it != directories.rend(); ++it)
            ASSERT_EQ(chmod(tree.Path("src/" + it->first).c_str(), it->second), 0);
        tree.MakeDir("dst");
        tree.MakeDir("cp");
        // The root under which this run makes its directories: -c builds them in cp and -u -m in
        // dst. The checks below are the same for both.
        const std::string made = flags[0] == "-c" ? "cp/" : "dst/";

        ExpectReport(RunUptree(tree, With({"-s", "src", "-d", "dst"}, flags)), report);
        for (const auto &directory : directories) {
            SCOPED_TRACE(directory.first);
            struct stat st;
            ASSERT_EQ(stat(tree.Path(made + directory.first).c_str(), &st), 0);
            // The owner always gets full access, the group and others get the source's bits, and
            // the umask is applied last. With a umask of 022, readonly 0555 becomes 0700 | 0055 =
            // 0755, open 0777 becomes 0755, and private stays 0700.
            mode_t expected = (S_IRWXU | (directory.second & (S_IRWXG | S_IRWXO))) & ~mask;
            EXPECT_EQ(Octal(st.st_mode & 07777), Octal(expected));
            EXPECT_EQ(tree.Read(made + directory.first + "/f"), "f");
        }
        // Gives the owner write permission again, without which an ordinary user cannot delete the
        // entries inside readonly.
        for (const auto &directory : directories)
            chmod(tree.Path("src/" + directory.first).c_str(), 0755);
    }
}

TEST(CopyTree, MirrorsEveryDirectoryAndCopiesChangedFiles)
{
    struct Case {
        const char *what;
        std::string copyRoot;
        std::vector<std::string> flags;
    };
    const std::vector<Case> cases = {
        {"without -m", "cp", {}},
        {"with -m", "cp", {"-m"}},
        {"the copy root is never created", "nocp", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        CopyUsage(tree);
        tree.Write("src/a/f", "same");
        tree.Write("dst/a/f", "same");
        tree.Write("src/b/g", "new");
        tree.Write("dst/b/g", "old");
        // Holds no files, so it can appear in the copy tree only if directories are mirrored for
        // their own sake, not just made when a file needs them.
        tree.MakeDir("src/c/d");
        tree.Write("src/h", "h");
        tree.MakeDir("cp");
        const Listing source = tree.List("src");

        RunResult result =
            RunUptree(tree, With({"-s", "src", "-d", "dst", "-c", c.copyRoot}, c.flags));
        // The same report is expected in all three cases, even when the copy root is missing:
        // without -u the sign only says whether source and destination differ, and a failed copy
        // does not alter it.
        ExpectReport(result, {"-a/f", "+b/g", "+h"});
        if (c.copyRoot == "cp") {
            // a/ is there but empty, because its file equals the destination's and only changed
            // files are copied. The directories appear without -m as well, so -c does not depend
            // on that flag.
            EXPECT_EQ(tree.List("cp"), (Listing{{"a/", ""},
                                                {"b/", ""},
                                                {"b/g", "new"},
                                                {"c/", ""},
                                                {"c/d/", ""},
                                                {"h", "h"}}));
        } else {
            EXPECT_FALSE(tree.Exists(c.copyRoot));
        }
        // flags is non-empty only in the -m case, so this expects dst/c/d exactly when -m was
        // given. -c alone must not add directories to the destination.
        EXPECT_EQ(tree.IsDir("dst/c/d"), !c.flags.empty());
        EXPECT_EQ(tree.Read("dst/b/g"), "old");
        EXPECT_EQ(tree.List("src"), source);
    }
}

TEST(CopyTree, CopyIsMadeEvenWhenTheUpdateFails)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/n/k", "k"); // dst/n is missing and -m is not given
    tree.MakeDir("dst");
    tree.MakeDir("cp");

    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-e", "-c", "cp"});
    // The '-' reflects the failed update, not the copy, which succeeds. Since the destination does
    // not hold the file, -e must leave it in the source even though cp now has it.
    ExpectReport(result, {"-n/k"});
    EXPECT_EQ(tree.Read("src/n/k"), "k");
    EXPECT_EQ(tree.Read("cp/n/k"), "k");
    EXPECT_FALSE(tree.Exists("dst/n"));
}

TEST(NoRecurse, CountsSubdirectoriesButHandlesOnlyTheRootsFiles)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/a", "a");
    tree.Write("src/sub/b", "b");
    tree.Write("src/sub/inner/c", "c");
    tree.Write("src/other/d", "d");
    tree.MakeDir("dst");
    tree.MakeDir("cp");

    RunResult result =
        RunUptree(tree, {"-s", "src", "-d", "dst", "-c", "cp", "-i", "-u", "-e", "-m", "-v"});
    EXPECT_EQ(result.exitCode, 1);
    std::vector<std::string> lines = Lines(result.out);
    // An assertion and not an expectation, because the indexed reads below would run past the end
    // of a shorter report. The fifth line is counted but its text is not compared.
    ASSERT_EQ(lines.size(), 5u) << result.out;
    EXPECT_EQ(lines[0], "+a");
    // sub and other are counted, but inner is not, because the run never enters sub to find it.
    EXPECT_EQ(lines[1], "Number of directories      : 2");
    EXPECT_EQ(lines[2], "Number of files            : 1");
    EXPECT_EQ(lines[3], "Number of updated files    : 1");
    EXPECT_EQ(tree.List("dst"), (Listing{{"a", "a"}}));
    // -c normally mirrors every directory, but with -i the subdirectories are left out here too,
    // just as -m makes none in the destination.
    EXPECT_EQ(tree.List("cp"), (Listing{{"a", "a"}}));
    EXPECT_EQ(tree.List("src"), (Listing{{"sub/", ""},
                                         {"sub/b", "b"},
                                         {"sub/inner/", ""},
                                         {"sub/inner/c", "c"},
                                         {"other/", ""},
                                         {"other/d", "d"}}));
}

TEST(SizeLimit, EqualSizesAboveTheLimitAreNotRead)
{
    const long long MiB = 1 << 20;
    // Pairs of equal size that differ only in their last byte.
    const std::vector<std::pair<std::string, long long>> pairs = {
        {"exact1", MiB}, {"over1", MiB + 1}, {"over127", 127 * MiB + 1}, {"over255", 255 * MiB + 1}};
    struct Case {
        const char *what;
        std::vector<std::string> flags;
        std::vector<std::string> report;
    };
    // A '-' for one of the pairs means it was taken as equal without being read, because the
    // contents do differ. Under -l 300 the limit is 255 MiB, so over127 is still read and gets
    // '+', while over255 is skipped.
    const std::vector<Case> cases = {
        {"no limit", {}, {"+exact1", "+over1", "+over127", "+over255", "+sizes"}},
        {"-l 1: a file of exactly the limit is read",
         {"-l", "1"},
         {"+exact1", "-over1", "-over127", "-over255", "+sizes"}},
        {"-l 0 is 127 MiB", {"-l", "0"}, {"+exact1", "+over1", "-over127", "-over255", "+sizes"}},
        {"-l 300 is 255 MiB", {"-l", "300"}, {"+exact1", "+over1", "+over127", "-over255", "+sizes"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        CopyUsage(tree);
        for (const auto &pair : pairs) {
            // The only difference is at offset size - 1, so a comparison that stopped early would
            // wrongly find the pair equal.
            WriteSparse(tree, "src/" + pair.first, pair.second, {{pair.second - 1, "a"}});
            WriteSparse(tree, "dst/" + pair.first, pair.second, {{pair.second - 1, "b"}});
        }
        // Sizes that differ are always a change, limit or not.
        WriteSparse(tree, "src/sizes", 2 * MiB + 1);
        // Both sizes are above the 1 MiB limit of the -l 1 case, yet the pair is reported with '+'
        // there too, because the sizes alone settle it.
        WriteSparse(tree, "dst/sizes", 2 * MiB + 2);
        ExpectReport(RunUptree(tree, With({"-s", "src", "-d", "dst"}, c.flags)), c.report);
    }
}

// A file over the limit counts as unchanged, so -e deletes it from the source although its first
// byte differs from the destination's. At exactly 1 MiB the file is read, the difference is found,
// and without -u it has to stay.
TEST(SizeLimit, EraseDeletesFilesTakenAsUnchangedUnread)
{
    const long long MiB = 1 << 20;
    TempTree tree;
    CopyUsage(tree);
    WriteSparse(tree, "src/over", MiB + 1, {{0, "a"}});
    WriteSparse(tree, "dst/over", MiB + 1, {{0, "b"}});
    WriteSparse(tree, "src/exact", MiB, {{0, "a"}});
    WriteSparse(tree, "dst/exact", MiB, {{0, "b"}});

    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst", "-l", "1", "-e"}), {"-over", "+exact"});
    EXPECT_FALSE(tree.Exists("src/over"));
    EXPECT_TRUE(tree.Exists("src/exact"));
    EXPECT_TRUE(tree.Exists("dst/over"));
}

TEST(Quiet, PrintsNoLinesButDoesEverythingElse)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/same", "s");
    tree.Write("dst/same", "s");
    tree.Write("src/changed", "new");
    tree.Write("dst/changed", "old");
    tree.Write("src/sub/m", "m");
    tree.MakeDir("cp");

    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-c", "cp", "-n", "-u", "-e", "-m"});
    EXPECT_EQ(result.exitCode, 1);
    // -n silences the '+' and '-' lines altogether; the exit code and the three listings are then
    // the only evidence that the run did its work.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(tree.List("src"), Listing{});
    EXPECT_EQ(tree.List("dst"),
              (Listing{{"same", "s"}, {"changed", "new"}, {"sub/", ""}, {"sub/m", "m"}}));
    // same is absent because an unchanged file is not copied to the copy tree, while the
    // destination listing above still has it.
    EXPECT_EQ(tree.List("cp"), (Listing{{"changed", "new"}, {"sub/", ""}, {"sub/m", "m"}}));
}

TEST(WorkerCount, OneWorkerReportsInWalkOrder)
{
    TempTree tree;
    CopyUsage(tree);
    // The names are created out of alphabetical order, and the expected order is taken from the
    // real directory listing below, not from these lists.
    for (const char *name : {"m", "b", "z", "k", "a"})
        tree.Write(std::string("src/") + name, name);
    for (const char *name : {"q", "c", "x"})
        tree.Write(std::string("src/d1/") + name, name);
    for (const char *name : {"r", "e"})
        tree.Write(std::string("src/d1/inner/") + name, name);
    tree.Write("src/d0/only", "o");
    // An empty directory adds no line to the report, and WalkOrder likewise returns nothing for
    // it.
    tree.MakeDir("src/d2");
    tree.Write("dst/k", "k");
    tree.Write("dst/d1/c", "c");

    std::vector<std::string> order;
    WalkOrder(tree.Path("src"), "", order);
    std::vector<std::string> expected;
    for (const std::string &file : order) {
        // Only these two files were given an equal destination. The comparison uses '/' because it
        // is made before Native converts the path for the expected line.
        bool same = file == "k" || file == "d1/c";
        expected.push_back((same ? "-" : "+") + Native(file));
    }
    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-t", "1"});
    EXPECT_EQ(result.exitCode, 1);
    // The lines are compared as a sequence, so a correct set in another order fails. That is
    // reasonable only with -t 1, where a single worker handles the files one after another.
    EXPECT_EQ(Lines(result.out), expected);
}
