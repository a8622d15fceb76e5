// signal_test.cpp: a move stopped by SIGINT, SIGTERM or SIGHUP keeps its report.
//
// The fault library pauses the tool in a worker's first open of a chosen source file; the test
// sends the signal while the tool is paused there and resumes it once the tool has taken the
// signal. With one worker the walk then waits for that worker's slot, so the moment is exact:
// the files before the paused one are done, the paused one is in hand, none after it has been
// handed out. The report goes to a file, where standard output is fully buffered, so a run that
// ended without flushing it would leave the file empty.
#include "tests/reliability/harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <string.h>

#include <sstream>

namespace {

const std::vector<std::string> MoveOneAtATime = {"-s", "src", "-d", "dst", "-u", "-e", "-m",
                                                 "-t", "1"};
const size_t FileCount = 8;
const size_t Held = 3; // the worker is paused on the fourth file of the walk

// The names in a directory in the order the file system lists them, which is the walk's order.
std::vector<std::string> ListingOrder(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *listing = opendir(dir.c_str());
    if (!listing)
        return names;
    while (struct dirent *entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(listing);
    return names;
}

std::vector<std::string> LinesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// A source tree of FileCount files and an empty destination, and a run of the move that is
// paused on the Held-th file of the walk, its report going to the file "log".
struct PausedMove {
    TempTree tree;
    Scene before;
    std::vector<std::string> order; // the source files in walk order
    RunOptions options;

    PausedMove()
    {
        for (size_t i = 0; i < FileCount; ++i) {
            std::string content = Bytes((unsigned)i + 1, 1000 + i);
            WriteFile(tree.Path("src"), "f" + std::to_string(i), content);
            before.source["f" + std::to_string(i)] = content;
        }
        tree.MakeDir("dst");
        tree.MakeDir("pause");
        order = ListingOrder(tree.Path("src"));
        options.faults = "open:1:pause=" + tree.Path("pause") + ":path=src/" + order.at(Held);
        options.pauseDirectory = tree.Path("pause");
        options.outputFile = tree.Path("log");
    }

    // Checks that the files of the walk from first on were left where they were.
    void ExpectUntouchedFrom(size_t first, const std::string &what) const
    {
        Files source = ReadFiles(tree.Path("src"));
        Files destination = ReadFiles(tree.Path("dst"));
        for (size_t i = first; i < order.size(); ++i) {
            EXPECT_TRUE(source.count(order[i]) && source[order[i]] == before.source.at(order[i]))
                << what << ": source " << order[i] << " was touched";
            EXPECT_FALSE(destination.count(order[i]))
                << what << ": " << order[i] << " reached the destination";
        }
    }

    // Checks that the files of the walk before end were moved.
    void ExpectMovedBefore(size_t end, const std::string &what) const
    {
        Files source = ReadFiles(tree.Path("src"));
        Files destination = ReadFiles(tree.Path("dst"));
        for (size_t i = 0; i < end; ++i) {
            EXPECT_TRUE(destination.count(order[i]) &&
                        destination[order[i]] == before.source.at(order[i]))
                << what << ": " << order[i] << " is not at the destination";
            EXPECT_FALSE(source.count(order[i])) << what << ": " << order[i] << " was kept";
        }
    }
};

std::string SignalName(int signal)
{
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
}

} // namespace

// The run finishes the file in hand, hands out no other, prints every line of what it did (and
// the statistics under -v) and then ends by the signal itself.
TEST(Signals, StoppedRunFinishesItsFilesKeepsItsReportAndEndsByTheSignal)
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (bool statistics : {false, true}) {
            const std::string what = SignalName(signal) + (statistics ? " with -v" : "");
            SCOPED_TRACE(what);
            PausedMove move;
            move.options.signalsWhenPaused = {signal};
            std::vector<std::string> args = MoveOneAtATime;
            if (statistics)
                args.push_back("-v");
            std::vector<std::string> struck;
            ToolRun run = RunTool(move.tree.root, args, move.options, &struck);

            EXPECT_EQ(run.signal, signal) << Describe(run);
            EXPECT_EQ(struck.size(), 1u) << "the tool was not paused";
            std::vector<std::string> lines = LinesOf(run.out);
            std::vector<std::string> expected;
            for (size_t i = 0; i <= Held; ++i)
                expected.push_back(ReportLine('+', move.order[i]));
            std::string report;
            for (size_t i = 0; i < lines.size() && i <= Held; ++i)
                report += lines[i] + "\n";
            if (statistics) {
                expected.push_back("Number of directories      : 0");
                expected.push_back("Number of files            : " + std::to_string(Held + 1));
                expected.push_back("Number of updated files    : " + std::to_string(Held + 1));
                const std::string time = "Time spent on update       : ";
                if (!lines.empty() && lines.back().compare(0, time.size(), time) == 0)
                    lines.pop_back();
                else
                    ADD_FAILURE() << "no time spent was printed";
            }
            EXPECT_EQ(lines, expected) << Describe(run);

            CheckInvariants(move.before, move.tree.Path("src"), move.tree.Path("dst"), report,
                            true, false, what);
            move.ExpectMovedBefore(Held + 1, what);
            move.ExpectUntouchedFrom(Held + 1, what);
        }
    }
}

// A second signal ends the run at once, by that signal: the paused worker never gets past its
// open, and still nothing is lost.
TEST(Signals, SecondSignalEndsTheRunAtOnce)
{
    const std::vector<std::pair<int, int>> pairs = {
        {SIGINT, SIGINT}, {SIGTERM, SIGHUP}, {SIGHUP, SIGINT}};
    for (const auto &pair : pairs) {
        const std::string what = SignalName(pair.first) + " then " + SignalName(pair.second);
        SCOPED_TRACE(what);
        PausedMove move;
        move.options.signalsWhenPaused = {pair.first, pair.second};
        move.options.resume = false;
        ToolRun run = RunTool(move.tree.root, MoveOneAtATime, move.options);

        EXPECT_EQ(run.signal, pair.second) << Describe(run);
        CheckInvariants(move.before, move.tree.Path("src"), move.tree.Path("dst"), run.out, true,
                        false, what);
        move.ExpectMovedBefore(Held, what);
        move.ExpectUntouchedFrom(Held, what);
    }
}

// A signal that the tool was started with ignored (nohup ignores SIGHUP) stays ignored: the run
// goes on to its end.
TEST(Signals, IgnoredSignalStaysIgnored)
{
    PausedMove move;
    move.options.ignored = {SIGHUP};
    move.options.signalsWhenPaused = {SIGHUP};
    ToolRun run = RunTool(move.tree.root, MoveOneAtATime, move.options);

    EXPECT_EQ(run.exitCode, 1) << Describe(run);
    EXPECT_EQ(LinesOf(run.out).size(), FileCount) << Describe(run);
    CheckInvariants(move.before, move.tree.Path("src"), move.tree.Path("dst"), run.out, true, true,
                    "SIGHUP ignored");
    EXPECT_TRUE(ReadFiles(move.tree.Path("src")).empty());
}
