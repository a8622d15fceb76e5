// compare_outcomes.h: the comparison's outcome table, written once and run on both platforms,
// each over the temporary tree that it has (TempTree on POSIX, WinTree on Windows).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/jobs.h"

// Compares tree's "src" with its "dst" under the given flags, filling *state when one is given.
// A source that the comparison kept open under -e is closed again.
template <typename Tree>
CompareResult CompareInTree(const Tree &tree, DWORD flags, SourceState *state = nullptr)
{
    FileJob job;
    memset(&job, 0, sizeof job);
    snprintf(job.sourcePath, sizeof job.sourcePath, "%s", tree.Path("src").c_str());
    snprintf(job.destinationPath, sizeof job.destinationPath, "%s", tree.Path("dst").c_str());
    job.flags = flags;
    SourceState local;
    if (!state)
        state = &local;
    memset(state, 0, sizeof *state);
    CompareResult result = CompareFiles(&job, state);
    ReleaseSource(state);
    return result;
}

// What "src" or "dst" is in a case.
enum CaseEntry { CASE_MISSING, CASE_FILE, CASE_DIRECTORY };

// Every outcome, each with and without -e (which keeps the source open and reads its state but
// must decide the same); under -l sizes are still compared first.
template <typename Tree> void ExpectEveryCompareOutcome()
{
    const std::string chunk(COMPARE_CHUNK_SIZE, 'c');
    std::string chunkLast = chunk;
    chunkLast.back() = 'd';
    const std::string big(3 * COMPARE_CHUNK_SIZE + 7, 'q');
    std::string bigLast = big, bigFirst = big;
    bigLast.back() = 'r';
    bigFirst[0] = 'r';
    struct Case {
        const char *what;
        CaseEntry source, destination;
        std::string sourceText, destinationText;
        DWORD flags;
        CompareResult expected;
    };
    const std::vector<Case> cases = {
        {"missing destination", CASE_FILE, CASE_MISSING, "a", "", 0, DIFFERENT},
        {"missing destination, missing source", CASE_MISSING, CASE_MISSING, "", "", 0,
         DIFFERENT},
        {"missing destination, source a directory", CASE_DIRECTORY, CASE_MISSING, "", "", 0,
         DIFFERENT},
        {"missing source", CASE_MISSING, CASE_FILE, "", "a", 0, UNDECIDED},
        {"destination a directory", CASE_FILE, CASE_DIRECTORY, "a", "", 0, UNDECIDED},
        {"both empty", CASE_FILE, CASE_FILE, "", "", 0, SAME},
        {"equal", CASE_FILE, CASE_FILE, "hello", "hello", 0, SAME},
        {"contents differ", CASE_FILE, CASE_FILE, "hello", "hellp", 0, DIFFERENT},
        {"sizes differ", CASE_FILE, CASE_FILE, "hello", "hello!", 0, DIFFERENT},
        {"sizes differ under -l", CASE_FILE, CASE_FILE, "hello", "hello!",
         FLAG_SIZE_LIMIT, DIFFERENT},
        {"one chunk, last byte", CASE_FILE, CASE_FILE, chunk, chunkLast, 0, DIFFERENT},
        {"one chunk, equal", CASE_FILE, CASE_FILE, chunk, chunk, 0, SAME},
        {"chunks, equal", CASE_FILE, CASE_FILE, big, big, 0, SAME},
        {"chunks, last byte", CASE_FILE, CASE_FILE, big, bigLast, 0, DIFFERENT},
        {"chunks, first byte", CASE_FILE, CASE_FILE, big, bigFirst, 0, DIFFERENT},
        {"chunk plus one, equal", CASE_FILE, CASE_FILE, chunk + "x", chunk + "x", 0,
         SAME},
        {"chunk plus one, last byte", CASE_FILE, CASE_FILE, chunk + "x", chunk + "y",
         0, DIFFERENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree;
        if (c.source == CASE_FILE)
            tree.Write("src", c.sourceText);
        else if (c.source == CASE_DIRECTORY)
            tree.MakeDir("src");
        if (c.destination == CASE_FILE)
            tree.Write("dst", c.destinationText);
        else if (c.destination == CASE_DIRECTORY)
            tree.MakeDir("dst");
        EXPECT_EQ(CompareInTree(tree, c.flags), c.expected);
        EXPECT_EQ(CompareInTree(tree, c.flags | FLAG_ERASE_SOURCE), c.expected);
    }
}
