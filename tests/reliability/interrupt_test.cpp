// interrupt_test.cpp: a move killed with SIGKILL at many moments, then run again to the end.
//
// After every kill nothing may be lost or corrupted: each source file is still in the source or
// whole at its destination, and each destination file holds its old content or its source's.
// The final run must leave the destination equal to the original source (plus the files only
// the destination had) and the source without a file or subdirectory.
#include "tests/reliability/harness.h"

#include <gtest/gtest.h>

#include <random>

namespace {

struct MixedTree {
    TempTree tree;
    Scene before;
    Files expected; // the destination after a complete move

    explicit MixedTree(unsigned seed, int count)
    {
        std::mt19937 random(seed);
        std::string s = tree.Path("s"), d = tree.Path("d");
        for (int i = 0; i < count; ++i) {
            std::string name = "top" + std::to_string(i % 7) + "/mid" + std::to_string(i % 23) +
                               "/file" + std::to_string(i);
            if (i % 11 == 0)
                name = "file" + std::to_string(i); // some at the root
            unsigned kind = random() % 100;
            size_t size = kind < 85 ? random() % 8192
                                    : kind < 98 ? 65536 + random() % 150000
                                                : 500000 + random() % 500000;
            std::string content = Bytes(seed * 1000003 + i, size);
            WriteFile(s, name, content);
            before.source[name] = content;
            switch (i % 3) {
            case 0: // the destination holds it already
                WriteFile(d, name, content);
                before.destination[name] = content;
                break;
            case 1: { // an older version, of the same size every other time
                std::string old = Bytes(seed * 1000003 + i + 17, i % 2 ? size : size / 2 + 1);
                WriteFile(d, name, old);
                before.destination[name] = old;
                break;
            }
            default: // not yet there
                break;
            }
        }
        for (int i = 0; i < 20; ++i) {
            std::string name = "top" + std::to_string(i % 7) + "/only-here" + std::to_string(i);
            WriteFile(d, name, "only in the destination\n");
            before.destination[name] = "only in the destination\n";
        }
        expected = before.destination;
        for (const auto &file : before.source)
            expected[file.first] = file.second;
    }
};

// Kills the move at each of the moments that next() gives, until a run ends by itself (or the
// moments run out), then runs it to completion. Returns the number of kills.
template <typename NextKill>
int KillAndFinish(MixedTree &mixed, NextKill next, const std::string &what)
{
    const std::vector<std::string> args = {"-s", "s", "-d", "d", "-u", "-e", "-m", "-t", "8"};
    int kills = 0;
    RunOptions options;
    while (next(&options)) {
        ToolRun run = RunTool(mixed.tree.root, args, options);
        if (!run.killed) {
            EXPECT_EQ(1, run.exitCode) << Describe(run);
            break;
        }
        ++kills;
        CheckInvariants(mixed.before, mixed.tree.Path("s"), mixed.tree.Path("d"), run.out, true,
                        false, what + ", kill " + std::to_string(kills));
        if (::testing::Test::HasFailure())
            return kills;
    }
    ToolRun final = RunTool(mixed.tree.root, args);
    EXPECT_EQ(1, final.exitCode) << Describe(final);
    CheckInvariants(mixed.before, mixed.tree.Path("s"), mixed.tree.Path("d"), final.out, true,
                    false, what + ", final run");
    Files destination = ReadFiles(mixed.tree.Path("d"));
    for (const auto &file : mixed.expected) {
        auto at = destination.find(file.first);
        EXPECT_TRUE(at != destination.end() && at->second == file.second)
            << what << ": destination " << file.first << " is not the source's";
    }
    for (const auto &file : destination)
        EXPECT_TRUE(mixed.expected.count(file.first)) << what << ": stray " << file.first;
    EXPECT_TRUE(ReadFiles(mixed.tree.Path("s")).empty()) << what;
    EXPECT_TRUE(ReadDirectories(mixed.tree.Path("s")).empty()) << what;
    EXPECT_TRUE(Temporaries(mixed.tree.Path("d")).empty()) << what;
    return kills;
}

// Killed after a chosen number of report lines (which arrive a buffer at a time): the kill
// lands while other workers are in the middle of comparing, copying, flushing and deleting.
TEST(Interrupt, KilledAfterReportLines)
{
    MixedTree mixed(1, 2500);
    std::mt19937 random(2);
    int left = 60;
    int kills = KillAndFinish(
        mixed,
        [&](RunOptions *options) {
            options->killAfterLines = 1 + random() % 300;
            return left-- > 0;
        },
        "killed after lines");
    std::cout << "[ figures  ] killed after report lines: " << kills << " kills\n";
    EXPECT_GE(kills, 5);
}

// Killed after a chosen time: the kill also lands in the start-up and the walk.
TEST(Interrupt, KilledAfterDelays)
{
    MixedTree mixed(3, 2500);
    std::mt19937 random(4);
    int left = 60;
    int kills = KillAndFinish(
        mixed,
        [&](RunOptions *options) {
            options->killAfterMicros = left > 50 ? (60 - left) * 700 : 1000 + random() % 60000;
            return left-- > 0;
        },
        "killed after delays");
    std::cout << "[ figures  ] killed after delays: " << kills << " kills\n";
    EXPECT_GT(kills, 10);
}

} // namespace
