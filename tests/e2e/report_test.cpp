// report_test.cpp: the JSON Lines report (-j), the outcome exit status (-f) and the progress line
// (-g) away from a terminal, on both builds.
//
// The JSON report is read with Python's json module, a parser that knows nothing of the tool:
// every line must be one object, strict JSON (no raw control byte in a string), the whole output
// valid UTF-8, and each path must come back as exactly the bytes of its name.
#include "tests/e2e/runner.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace {

// Reads a JSON report and prints one line per file, "path-as-hex outcome reason change
// source-size destination-size deletion error?", then "statistics" and its counts by name, then
// "seconds" when the time is there. Any line that is not a JSON object, a statistics object that
// is not last, or an output that is not UTF-8 makes it fail.
const char *const kReader = R"(
import json, sys
text = open(sys.argv[1], 'rb').read().decode('utf-8')
assert text.endswith('\n'), 'no newline at the end'
objects = [json.loads(line) for line in text[:-1].split('\n')]
for o in objects[:-1]:
    assert isinstance(o, dict) and 'statistics' not in o, o
    if 'path_hex' in o:
        path = bytes.fromhex(o['path_hex'])
        assert o['path'].encode('utf-8', 'replace') != path
    else:
        path = o['path'].encode('utf-8')
    print(path.hex(), o['outcome'], o['reason'], o.get('change', '-'), o['source_size'],
          o['destination_size'], o.get('deletion', '-'), 'error' if o.get('error') else '')
s = objects[-1]['statistics']
print('statistics', ' '.join('%s=%d' % (k, s[k]) for k in sorted(s) if k != 'seconds'))
if 'seconds' in s:
    assert isinstance(s['seconds'], float), s
    print('seconds')
)";

std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// What kReader prints for one file; path is written with '/' and converted to the native
// separator.
std::string Entry(const std::string &path, const std::string &rest)
{
    return Hex(Native(path)) + " " + rest;
}

// Parses the report in out with the reader; the lines it printed, sorted but for the statistics
// (and "seconds"), which stay last as the report has them.
std::vector<std::string> Parse(const TempTree &tree, const std::string &out)
{
    const std::string reportPath = tree.Path("report.jsonl");
    const std::string readerPath = tree.Path("reader.py");
    std::ofstream(reportPath, std::ios::binary) << out;
    std::ofstream(readerPath, std::ios::binary) << kReader;
    std::string command = "python3 '" + readerPath + "' '" + reportPath + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    std::string printed;
    char buffer[4096];
    size_t count;
    while (pipe && (count = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        printed.append(buffer, count);
    int status = pipe ? pclose(pipe) : -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the report is not what a JSON parser takes:\n" << printed << "\nreport:\n" << out;
    std::vector<std::string> lines = Lines(printed);
    auto statistics = std::find_if(lines.begin(), lines.end(), [](const std::string &line) {
        return line.compare(0, 10, "statistics") == 0;
    });
    std::sort(lines.begin(), statistics);
    return lines;
}

std::vector<std::string> Sorted(std::vector<std::string> lines, size_t tail)
{
    std::sort(lines.begin(), lines.end() - tail);
    return lines;
}

} // namespace

TEST(JsonReport, EachOutcomeWithItsReasonAndSizes)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/same", "abc");
    tree.Write("dst/same", "abc");
    tree.Write("src/longer", "abcd");
    tree.Write("dst/longer", "abc");
    tree.Write("src/content", "abc");
    tree.Write("dst/content", "abd");
    tree.Write("src/sub/missing", "m");
    tree.MakeDir("dst/sub");
    tree.Write("src/empty", "");
    tree.Write("dst/empty", "");
    tree.Write("src/isdir", "5");
    tree.MakeDir("dst/isdir");
    tree.Write("src/big", std::string((1 << 20) + 1, 'x'));
    tree.Write("dst/big", std::string((1 << 20) + 1, 'y'));

    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-j", "-l", "1"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(Parse(tree, result.out),
              Sorted({Entry("same", "- same - 3 3 - "),
                      Entry("longer", "+ size differs - 4 3 - "),
                      Entry("content", "+ content differs - 3 3 - "),
                      Entry("sub/missing", "+ missing - None None - "),
                      Entry("empty", "- same - 0 0 - "),
                      Entry("isdir", "- destination is a directory - None None - error"),
                      // Equal sizes above the limit of -l are taken as equal unread.
                      Entry("big", "- skipped by -l - 1048577 1048577 - "),
                      "statistics changed=3 differed=3 directories=1 extras=0 failed=1 files=7"},
                     1));

    // Without -j the same run prints its lines as always.
    RunResult text = RunUptree(tree, {"-s", "src", "-d", "dst", "-l", "1"});
    ExpectReport(text,
                 {"-same", "+longer", "+content", "+sub/missing", "-empty", "-isdir", "-big"});
}

TEST(JsonReport, UpdateAndEraseSayWhatWasDone)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/same", "abc");
    tree.Write("dst/same", "abc");
    tree.Write("src/changed", "new");
    tree.Write("dst/changed", "older");
    tree.Write("src/missing", "m");
    tree.Write("src/nodest/y", "y"); // dst/nodest is missing and -m is not given: the copy fails

    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-e", "-j", "-v"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(Parse(tree, result.out),
              Sorted({Entry("same", "- same - 3 3 deleted "),
                      Entry("changed", "+ copied size differs 3 5 deleted "),
                      Entry("missing", "+ copied missing None None deleted "),
                      Entry("nodest/y", "- copy failed missing None None - error"),
                      // The failed copy differed too.
                      "statistics differed=3 directories=1 extras=0 failed=1 files=4 updated=2",
                      "seconds"},
                     2));
    EXPECT_EQ(tree.List("src"), (std::map<std::string, std::string>{{"nodest/", ""},
                                                                      {"nodest/y", "y"}}));
}

// The destination's extras are objects of their own, outcome "*": one per extra that -r
// reports (a directory once, with the separator), then under -p one per entry removed and one
// for an entry that could not be; -f adds 2 for the extras and 4 for the failed removal.
TEST(JsonReport, ExtrasAndPrunedEntriesAreObjectsToo)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/f", "a");
    tree.Write("dst/f", "a");
    tree.Write("dst/gone", "g");
    tree.Write("dst/old/x", "x");
    const std::string same = Entry("f", "- same - 1 1 - ");
    const std::string gone = Entry("gone", "* extra in the destination - None None - ");
    const std::string old = Entry("old/", "* extra in the destination - None None - ");

    RunResult report = RunUptree(tree, {"-s", "src", "-d", "dst", "-j", "-r", "-f"});
    EXPECT_EQ(report.exitCode, 2);
    EXPECT_EQ(Parse(tree, report.out),
              Sorted({same, gone, old,
                      "statistics changed=0 differed=0 directories=0 extras=2 failed=0 files=1"},
                     1));

    // A directory that cannot be written keeps what it holds: that removal is "prune failed".
    tree.Write("dst/stuck/y", "y");
    ASSERT_EQ(chmod(tree.Path("dst/stuck").c_str(), 0555), 0);
    RunResult prune = RunUptree(tree, {"-s", "src", "-d", "dst", "-j", "-u", "-p", "-f"});
    chmod(tree.Path("dst/stuck").c_str(), 0755);
    const std::string pruned = " * pruned - None None - ";
    std::vector<std::string> expected = {
        same, gone, old, Entry("gone", pruned.substr(1)), Entry("old/x", pruned.substr(1)),
        Entry("old/", pruned.substr(1)),
        Entry("stuck/", "* extra in the destination - None None - ")};
    if (geteuid() == 0) { // root writes where the mode says no
        expected.push_back(Entry("stuck/y", pruned.substr(1)));
        expected.push_back(Entry("stuck/", pruned.substr(1)));
        expected.push_back("statistics differed=0 directories=0 extras=3 failed=0 files=1 "
                           "updated=0");
        EXPECT_EQ(prune.exitCode, 2);
    } else {
        expected.push_back(Entry("stuck/y", "* prune failed - None None - "));
        expected.push_back("statistics differed=0 directories=0 extras=3 failed=1 files=1 "
                           "updated=0");
        EXPECT_EQ(prune.exitCode, 2 | 4);
    }
    EXPECT_EQ(Parse(tree, prune.out), Sorted(expected, 1));
}

// A FIFO on either side is never opened: its reason is "special file", a failure for -f.
TEST(JsonReport, AFifoIsASpecialFile)
{
    SKIP_UNLESS_POSIX_BUILD();
    TempTree tree;
    CopyUsage(tree);
    tree.MakeDir("src");
    tree.MakeDir("dst");
    ASSERT_EQ(mkfifo(tree.Path("src/pipe").c_str(), 0644), 0);
    tree.Write("dst/pipe", "");
    tree.Write("src/other", "");
    ASSERT_EQ(mkfifo(tree.Path("dst/other").c_str(), 0644), 0);

    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-j", "-f"});
    EXPECT_EQ(result.exitCode, 4);
    std::vector<std::string> parsed = Parse(tree, result.out);
    ASSERT_EQ(parsed.size(), 3u) << result.out;
    EXPECT_EQ(parsed[0], Entry("other", "- special file - None None - error"));
    EXPECT_EQ(parsed[1], Entry("pipe", "- special file - None 0 - error"));
}

TEST(JsonReport, QuietLeavesOnlyTheStatistics)
{
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/a", "1");
    tree.Write("src/b", "2");
    tree.Write("dst/b", "2");
    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-jn"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(Parse(tree, result.out),
              (std::vector<std::string>{
                  "statistics changed=1 differed=1 directories=0 extras=0 failed=0 files=2"}));
    EXPECT_EQ(Lines(result.out).size(), 1u);
}

// Names are bytes: each must come back exactly, and none may break the JSON of its line.
TEST(JsonReport, EveryNameComesBackExactly)
{
    std::vector<std::string> names = {
        "plain.txt",
        "na\xC3\xAFve-\xE6\x97\xA5\xE6\x9C\xAC.txt", // naïve-日本.txt
        "emoji-\xF0\x9F\x98\x80",                     // U+1F600, four bytes
        "space and 'quote'",
    };
    if (PosixBuild()) {
        // Names that Windows does not allow, and bytes that are not UTF-8.
        names.insert(names.end(), {
                                      "dq\"bs\\name",
                                      "line\nbreak",
                                      "tab\there",
                                      std::string("ctl\x01\x1F\x7F", 6),
                                      "latin1-\xE9t\xE9",       // not UTF-8
                                      "lone-\x80",             // a stray continuation byte
                                      "overlong-\xC0\xAF",     // "/" in an overlong form
                                      "surrogate-\xED\xA0\x80", // U+D800 in UTF-8 form
                                      "cut-\xE6\x97",          // a sequence cut short
                                      "\xEF\xBF\xBD-real-replacement", // U+FFFD itself
                                  });
    }
    TempTree tree;
    CopyUsage(tree);
    std::vector<std::string> expected;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        tree.Write("src/dir/" + name, "x");
        expected.push_back(Entry("dir/" + name, "+ missing - None None - "));
    }
    tree.MakeDir("dst/dir");
    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-j"});
    EXPECT_EQ(result.exitCode, 1);
    expected.push_back("statistics changed=" + std::to_string(names.size()) +
                       " differed=" + std::to_string(names.size()) +
                       " directories=1 extras=0 failed=0 files=" + std::to_string(names.size()));
    EXPECT_EQ(Parse(tree, result.out), Sorted(expected, 1));
}

// The status of -f, case by case: a bit mask of what the run met, 16 alone when it did not run.
TEST(OutcomeStatus, TellsWhatTheRunFound)
{
    struct Case {
        const char *name;
        std::function<void(const TempTree &)> make;
        std::vector<std::string> args;
        int status;
        const char *message; // what the run prints, when it is a refusal (nullptr: not checked)
    };
    auto equal = [](const TempTree &t) {
        t.Write("src/a", "same");
        t.Write("dst/a", "same");
    };
    auto differing = [](const TempTree &t) {
        t.Write("src/a", "same");
        t.Write("dst/a", "same");
        t.Write("src/b", "new");
        t.Write("dst/b", "old");
    };
    auto unreadable = [](const TempTree &t) {
        t.Write("src/a", "same");
        t.Write("dst/a", "same");
        t.Write("src/isdir", "x");
        t.MakeDir("dst/isdir");
    };
    auto both = [&](const TempTree &t) {
        differing(t);
        unreadable(t);
    };
    const std::vector<Case> cases = {
        {"all equal", equal, {"-f"}, 0, nullptr},
        {"all equal, no -f", equal, {}, 1, nullptr},
        {"a file differs", differing, {"-f"}, 1, nullptr},
        {"a file differs, quiet", differing, {"-fn"}, 1, nullptr},
        {"a file differs, no -f", differing, {}, 1, nullptr},
        {"a file is copied", differing, {"-u", "-f"}, 1, nullptr},
        {"a file cannot be compared", unreadable, {"-f"}, 4, nullptr},
        {"one differs, one cannot be compared", both, {"-f", "-j"}, 5, nullptr},
        {"equal sizes above the limit of -l", [](const TempTree &t) {
             t.Write("src/big", std::string((1 << 20) + 1, 'x'));
             t.Write("dst/big", std::string((1 << 20) + 1, 'y'));
         }, {"-f", "-l", "1"}, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        CopyUsage(tree);
        c.make(tree);
        std::vector<std::string> args = {"-s", "src", "-d", "dst"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult result = RunUptree(tree, args);
        EXPECT_EQ(result.exitCode, c.status);
    }

    // A second run after -u finds everything equal.
    TempTree tree;
    CopyUsage(tree);
    differing(tree);
    EXPECT_EQ(RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-f"}).exitCode, 1);
    EXPECT_EQ(RunUptree(tree, {"-s", "src", "-d", "dst", "-f"}).exitCode, 0);
}

TEST(OutcomeStatus, RefusedOrNotStartedIsSixteenAlone)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        bool usage;        // the usage text is printed
        const char *message; // otherwise this message
    };
    const std::string sourceMissing = "The file was not found in nowhere directory.\n";
    const std::vector<Case> cases = {
        {"unknown letter after -f", {"-s", "src", "-d", "dst", "-f", "-z"}, 16, true, nullptr},
        {"unknown letter before -f", {"-z", "-s", "src", "-d", "dst", "-f"}, 16, true, nullptr},
        {"f grouped with an unknown letter", {"-s", "src", "-d", "dst", "-zf"}, 16, true, nullptr},
        {"no destination", {"-s", "src", "-f", "-v", "-n"}, 16, true, nullptr},
        {"unknown letter, no -f", {"-s", "src", "-d", "dst", "-z"}, 0, true, nullptr},
        {"source missing", {"-s", "nowhere", "-d", "dst", "-f"}, 16, false,
         sourceMissing.c_str()},
        {"source missing, no -f", {"-s", "nowhere", "-d", "dst"}, 0, false,
         sourceMissing.c_str()},
        {"roots overlap", {"-s", Native("dst/inner"), "-d", "dst", "-f"}, 16, false,
         "The source and destination directories overlap. It shut down this program.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        CopyUsage(tree);
        tree.Write("src/a", "1");
        tree.MakeDir("dst/inner");
        RunResult result = RunUptree(tree, c.args);
        EXPECT_EQ(result.exitCode, c.status);
        EXPECT_EQ(result.out, c.usage ? UsageText() : std::string(c.message));
    }
}

// Away from a terminal -g draws nothing (RunUptree fails a run that writes to standard error),
// and the report is the one that a run without it prints on the same trees.
TEST(Progress, NothingWhenStandardErrorIsNoTerminal)
{
    auto make = [](const TempTree &tree) {
        CopyUsage(tree);
        for (int i = 0; i < 50; ++i) {
            std::string path = "/d" + std::to_string(i % 5) + "/f" + std::to_string(i);
            tree.Write("src" + path, std::to_string(i));
            if (i % 3)
                tree.Write("dst" + path, i % 2 ? std::to_string(i) : "x");
        }
    };
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{}, {"-u", "-m"}, {"-j", "-f"}}) {
        std::vector<std::string> args = {"-s", "src", "-d", "dst"};
        args.insert(args.end(), extra.begin(), extra.end());
        SCOPED_TRACE(args.size());
        TempTree plainTree, progressTree;
        make(plainTree);
        make(progressTree);
        RunResult plain = RunUptree(plainTree, args);
        args.push_back("-g");
        RunResult progress = RunUptree(progressTree, args);
        EXPECT_EQ(progress.err, "");
        EXPECT_EQ(progress.exitCode, plain.exitCode);
        EXPECT_EQ(SortedLines(progress.out), SortedLines(plain.out));
        EXPECT_EQ(Snapshot(progressTree), Snapshot(plainTree));
    }
}
