// cmdline_e2e_test.cpp: the command line, the usage text, runs that do not start, and the
// summary, as seen from outside the built binary.
#include "tests/e2e/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace {

// A tree in which any accepted run would print "+a" and, with -u, -e or -m, change files.
void MakeSmallPair(const TempTree &tree)
{
    // Rejected lines print this file's text; without it they print the "not found" message that
    // UsageTextStates expects.
    CopyUsage(tree);
    // The file has no counterpart in dst, so a comparison reports "+a", and dst/a exists
    // afterwards only if the run copied it.
    tree.Write("src/a", "x");
    tree.MakeDir("dst");
}

// Builds roots at the path limit: PathBufferSize() characters are one too many, PathBufferSize() -
// 1 the most that fit.
std::string Repeat(char c, size_t count) { return std::string(count, c); }

} // namespace

// A line that is refused exits with 0 and prints nothing but the usage text. A run that starts
// exits with 1, as the Summary test checks, so the exit code alone tells the two apart.
TEST(CommandLine, RejectedLinesPrintTheUsageTextAndChangeNothing)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
    };
    // Each row should break one rule. In "-sd src dst", d takes the place of s as the pending
    // letter, so src becomes the destination and dst is a value that no letter waits for.
    const std::vector<Case> cases = {
        {"no arguments", {}},
        {"three arguments", {"-s", "src", "-d"}},
        {"lone dash", {"-s", "src", "-d", "dst", "-"}},
        {"letter not in the table", {"-s", "src", "-d", "dst", "-z"}},
        {"upper-case letter", {"-s", "src", "-d", "dst", "-U"}},
        {"unknown letter inside a group", {"-s", "src", "-d", "dst", "-uzv"}},
        {"value without a pending letter", {"-s", "src", "-d", "dst", "extra"}},
        {"option group while a value is pending", {"-s", "-d", "src", "dst"}},
        {"flag group while t is pending", {"-s", "src", "-d", "dst", "-t", "-u"}},
        {"negative number without a leading space", {"-s", "src", "-d", "dst", "-t", "-5"}},
        {"no source", {"-d", "dst", "-u", "-e"}},
        {"no destination", {"-s", "src", "-u", "-e"}},
        {"value letters in one group: d replaces s", {"-sd", "src", "dst", "-u"}},
        {"empty source root", {"-s", "", "-d", "dst"}},
        {"empty destination root", {"-s", "src", "-d", ""}},
        {"empty copy root", {"-s", "src", "-d", "dst", "-c", ""}},
        {"source root that does not fit", {"-s", Repeat('s', PathBufferSize()), "-d", "dst"}},
        {"destination root that does not fit", {"-s", "src", "-d", Repeat('d', PathBufferSize())}},
        {"copy root that does not fit",
         {"-s", "src", "-d", "dst", "-c", Repeat('c', PathBufferSize())}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh tree for each row, so that a row wrongly accepted with -e or -u cannot spoil the
        // next one.
        TempTree tree;
        MakeSmallPair(tree);
        // Rows with fewer than four arguments stay as they are, because their count is what they
        // test: "three arguments" with three flags in front would be six and no longer show that
        // three are refused.
        std::vector<std::string> args = c.args;
        // Flags that would make an accepted run visible in the tree.
        if (args.size() >= 4)
            args.insert(args.begin(), {"-u", "-e", "-m"});
        auto before = Snapshot(tree);
        RunResult result = RunUptree(tree, args);
        EXPECT_EQ(result.exitCode, 0);
        // Compared inside EXPECT_TRUE so that a failure shows 500 bytes of the output instead of
        // both whole texts.
        EXPECT_TRUE(result.out == UsageText()) << "printed:\n" << result.out.substr(0, 500);
        EXPECT_EQ(Snapshot(tree), before);
    }
}

TEST(CommandLine, AcceptedLinesRun)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool updates; // whether -u took effect
    };
    // Rows that name "nosuch" first prove that the later -s wins, for a missing root would print
    // an error instead of "+a". The long root has 2 + (PathBufferSize() - 8) + 3 =
    // PathBufferSize() - 3 characters; a separator and "a" bring it to PathBufferSize() - 1, which
    // leaves one for the terminating zero.
    const std::vector<Case> cases = {
        {"roots in the other order", {"-d", "dst", "-s", "src"}, false},
        {"a later value replaces an earlier one", {"-s", "nosuch", "-d", "dst", "-s", "src"}, false},
        {"trailing t is dropped", {"-s", "src", "-d", "dst", "-t"}, false},
        {"trailing l is dropped", {"-s", "src", "-d", "dst", "-l"}, false},
        {"flags repeat", {"-uu", "-s", "src", "-d", "dst", "-u"}, true},
        {"flag then value letter in one group", {"-s", "src", "-d", "dst", "-ut", "2"}, true},
        {"value letter stays pending across flags", {"-s", "src", "-d", "dst", "-tu", "2"}, true},
        {"-t 0", {"-s", "src", "-d", "dst", "-t", "0"}, false},
        {"-t 1", {"-s", "src", "-d", "dst", "-t", "1"}, false},
        {"-t 100 saturates", {"-s", "src", "-d", "dst", "-t", "100"}, false},
        {"-t 0x10", {"-s", "src", "-d", "dst", "-t", "0x10"}, false},
        {"-t \\020", {"-s", "src", "-d", "dst", "-t", "\\020"}, false},
        {"-t 010", {"-s", "src", "-d", "dst", "-t", "010"}, false},
        {"-t with a leading space and a minus", {"-s", "src", "-d", "dst", "-t", " -5"}, false},
        {"-t with a leading tab and a plus", {"-s", "src", "-d", "dst", "-t", "\t+3"}, false},
        {"-t unreadable value", {"-s", "src", "-d", "dst", "-t", "abc"}, false},
        {"-l 0", {"-s", "src", "-d", "dst", "-l", "0"}, false},
        {"-l 300", {"-s", "src", "-d", "dst", "-l", "300"}, false},
        // Long enough that the path of src/a just fits (the root and a separator before "a").
        {"long source root spelling",
         {"-s", "nosuch", "-d", "dst", "-s",
          Native("./" + Repeat('/', PathBufferSize() - 8) + "src")},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        MakeSmallPair(tree);
        RunResult result = RunUptree(tree, c.args);
        ExpectReport(result, {"+a"});
        // The report is "+a" with and without -u, so only the copy itself shows whether the flag
        // was taken.
        EXPECT_EQ(tree.Exists("dst/a"), c.updates);
    }
}

TEST(CommandLine, UsageTextStates)
{
    // The first byte is zero, so code that treated the text as a C string would print nothing at
    // all. The line-end bytes among the others would show a translation of line ends.
    std::string exactlyFull;
    for (size_t i = 0; i < 65535; ++i)
        exactlyFull += (char)(i % 256); // every byte value, the zero byte included
    struct Case {
        const char *what;
        bool present;
        std::string content;
        std::string expected;
    };
    const std::string notFound = "Usage.txt is not found. It shut down this program.\n";
    const std::string notCorrect = "Usage.txt is not a correct file. It shut down this program.\n";
    // The accepted sizes run from 1 to 65,535 bytes. One byte more is refused as a whole, not cut
    // to the limit.
    const std::vector<Case> cases = {
        {"missing", false, "", notFound},
        {"empty", true, "", notCorrect},
        {"one byte", true, "u", "u"},
        {"65,535 bytes", true, exactlyFull, exactlyFull},
        {"65,536 bytes", true, exactlyFull + "!", notCorrect},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        if (c.present)
            tree.Write("usage.txt", c.content);
        // Two arguments without a destination are a rejected line, which makes the program print
        // the usage text; the tree therefore needs no src.
        RunResult result = RunUptree(tree, {"-s", "src"});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out.size(), c.expected.size());
        EXPECT_TRUE(result.out == c.expected) << "printed:\n" << result.out.substr(0, 200);
    }
}

TEST(CommandLine, SourceRootThatCannotBeWalked)
{
    const std::string longMissing = Repeat('n', PathBufferSize() - 1); // the longest that fits
    // The field expected is compared only in rows whose exitCode is 0; the empty directory's row
    // is checked by its number of lines.
    struct Case {
        const char *what;
        std::string source;
        std::string expected;
        int exitCode;
    };
    // The message repeats the root as it was typed, a trailing separator included. A root that is
    // a file gets the same message as a missing one.
    const std::vector<Case> cases = {
        {"missing", "nosuch", "The file was not found in nosuch directory.\n", 0},
        {"missing, as typed", Native("nosuch/"),
         "The file was not found in " + Native("nosuch/") + " directory.\n", 0},
        {"a file", "afile", "The file was not found in afile directory.\n", 0},
        {"missing, longest root", longMissing,
         "The file was not found in " + longMissing + " directory.\n", 0},
        {"an empty directory is a run without lines", "empty", "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        MakeSmallPair(tree);
        tree.Write("afile", "f");
        tree.MakeDir("empty");
        auto before = Snapshot(tree);
        // With -u and -e a run that went ahead by mistake could change the tree, and -v gives the
        // empty directory's run its summary to count.
        RunResult result = RunUptree(tree, {"-s", c.source, "-d", "dst", "-u", "-e", "-v"});
        EXPECT_EQ(result.exitCode, c.exitCode);
        if (c.exitCode == 0) {
            EXPECT_EQ(result.out, c.expected);
        } else {
            EXPECT_EQ(Lines(result.out).size(), 4u) << result.out; // the summary only
        }
        EXPECT_EQ(Snapshot(tree), before);
    }
}

TEST(Summary, FourLinesAfterTheReport)
{
    struct Case {
        const char *what;
        std::vector<std::string> flags;
        std::vector<std::string> report;
        std::string changedLine;
    };
    // Of the four files only a is equal, so a comparison counts 3. The update copies b and sub/c
    // and counts 2, and the failed sub/deeper/d gets a "-" line. With -n the report goes but the
    // count stays.
    const std::vector<Case> cases = {
        {"compare",
         {"-v"},
         {"-a", "+b", "+sub/c", "+sub/deeper/d"},
         "Number of files with change: 3"},
        // Without -m, sub/deeper is missing in the destination, so that copy fails.
        {"update",
         {"-v", "-u"},
         {"-a", "+b", "+sub/c", "-sub/deeper/d"},
         "Number of updated files    : 2"},
        {"quiet update", {"-v", "-u", "-n"}, {}, "Number of updated files    : 2"},
    };
    // Only the number of seconds may vary; regex_match takes the whole line, so exactly one
    // decimal is required.
    const std::regex timeLine("Time spent on update       : [0-9]+\\.[0-9] seconds");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        CopyUsage(tree);
        tree.Write("src/a", "same");
        tree.Write("dst/a", "same");
        // Both versions of b are three bytes long, so only their contents tell them apart.
        tree.Write("src/b", "new");
        tree.Write("dst/b", "old");
        tree.Write("src/sub/c", "c");
        tree.Write("src/sub/deeper/d", "d");
        tree.MakeDir("src/empty");
        // The directory must exist for sub/c to be copied without -m.
        tree.MakeDir("dst/sub");
        std::vector<std::string> args = {"-s", "src", "-d", "dst"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        RunResult result = RunUptree(tree, args);
        EXPECT_EQ(result.exitCode, 1);

        std::vector<std::string> lines = Lines(result.out);
        // Fatal on a mismatch, because the lines below count back four from the end and would
        // leave the vector if there were fewer.
        ASSERT_EQ(lines.size(), c.report.size() + 4) << result.out;
        std::vector<std::string> report(lines.begin(), lines.end() - 4);
        // The order of report lines is not fixed, so they are sorted before the comparison; the
        // summary is cut off first and keeps its order.
        std::sort(report.begin(), report.end());
        ExpectSameLines(report, Report(c.report));
        // The three are sub, sub/deeper and empty: the source root is not counted, a directory
        // without files is.
        EXPECT_EQ(lines[lines.size() - 4], "Number of directories      : 3");
        EXPECT_EQ(lines[lines.size() - 3], "Number of files            : 4");
        EXPECT_EQ(lines[lines.size() - 2], c.changedLine);
        EXPECT_TRUE(std::regex_match(lines.back(), timeLine)) << lines.back();
    }
}
