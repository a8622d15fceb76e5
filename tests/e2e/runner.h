// runner.h: runs the built uptree binary on a temporary tree and reads what it printed.
//
// The binary is $UPTREE_BINARY, or the one this test program was built with. $UPTREE_LAUNCHER,
// when set, holds words put before the binary (an emulator for a build of another platform), and
// $UPTREE_SEPARATOR (default "/") is the path separator that build prints in report lines. The
// tool writes nothing to standard error but the lines of -a about attributes not kept, so any
// text there fails a run of RunUptree: keep a launcher's own diagnostics off (for an emulator,
// its debug channels).
#pragma once

#include "tests/fixture.h"

#include <map>
#include <string>
#include <vector>

struct RunResult {
    int exitCode = -1;      // the exit status, or -1 when the process did not exit normally
    int signal = 0;         // the signal that ended the process, 0 when it exited
    bool timedOut = false;  // killed because it outlived the time-out
    std::string out;        // what was written to standard output (the first 64 MiB)
    std::string err;        // everything written to standard error
};

// Runs the tool with args, the tree's root as current directory, /dev/null as standard input,
// and waits for it at most timeoutSeconds (then kills it). Records a test failure when it timed
// out, died of a signal or wrote anything to standard error (the tool never does).
RunResult RunUptree(const TempTree &tree, const std::vector<std::string> &args,
                    int timeoutSeconds = 60);
// As RunUptree, but text on standard error (the lines of -a about attributes not kept) is
// returned in err rather than failing the run.
RunResult RunUptreeTelling(const TempTree &tree, const std::vector<std::string> &args,
                           int timeoutSeconds = 60);

// The separator the tool under test prints, and a relative path written with '/' converted to it.
const std::string &Separator();
std::string Native(std::string relative);
// True for a build whose paths and file types are the POSIX ones (FIFOs, sockets, long paths).
bool PosixBuild();
// The tool's path buffer, terminator included: the longest path it handles is one less.
size_t PathBufferSize();

// The lines of a text, without their newlines. A last line without a newline is returned with
// "<no newline>" appended, so that a missing terminator shows in a comparison.
std::vector<std::string> Lines(const std::string &text);
std::vector<std::string> SortedLines(const std::string &text);

// The usage text this project ships, and a copy of it placed as usage.txt in the tree's root,
// where the tool looks for it.
const std::string &UsageText();
void CopyUsage(const TempTree &tree);
// The whole tree as TempTree::List gives it, but without the usage text, which no run changes.
std::map<std::string, std::string> Snapshot(const TempTree &tree);

// Report lines written with '/' ("+a/b", "-c"), converted to the native separator and sorted.
std::vector<std::string> Report(std::vector<std::string> lines);
// Checks a completed run: exit status 1 and exactly the expected report lines, in any order.
void ExpectReport(const RunResult &result, const std::vector<std::string> &expected);
// Checks two sorted lists of lines for equality; on a mismatch it names the missing and the
// unexpected lines, a bounded number of them, each cut short, so that a runaway run stays readable.
void ExpectSameLines(const std::vector<std::string> &actual, const std::vector<std::string> &expected);
// Checks a run that printed nothing but message and ended with status 0.
void ExpectRefused(const RunResult &result, const std::string &message);

// Files whose size and content are given without holding them in memory: a sparse file of size
// bytes (zeros) with the given bytes written at the given offsets.
struct Patch {
    long long offset;
    std::string bytes;
};
void WriteSparse(const TempTree &tree, const std::string &relative, long long size,
                 const std::vector<Patch> &patches = {});

// Skips the test when the tool under test is not a POSIX build.
#define SKIP_UNLESS_POSIX_BUILD()                                                        \
    do {                                                                                 \
        if (!PosixBuild())                                                               \
            GTEST_SKIP() << "needs the POSIX build (file types and path limits)";        \
    } while (0)
