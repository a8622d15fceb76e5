// harness.h: runs uptree under chosen conditions (injected faults, a kill at a chosen moment)
// and checks what must hold after any run: nothing lost, nothing corrupted, no temporaries
// left, an honest report.
#pragma once

#include "tests/fixture.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

struct ToolRun {
    int exitCode = -1;     // the exit status, -1 when the process did not exit
    int signal = 0;        // the signal that ended it
    bool timedOut = false; // it outlived the time-out and was killed
    bool killed = false;   // the run was killed on purpose (killAfterLines, killAfterMicros)
    std::string out, err;
};

struct RunOptions {
    std::vector<std::string> env; // "NAME=VALUE" entries added to the environment
    std::string faults;           // rules for the fault-injection library, "" for none
    int timeoutSeconds = 120;
    long killAfterLines = -1;     // SIGKILL once this many lines have been printed
    long killAfterMicros = -1;    // SIGKILL this long after the start
    std::string outputFile;       // standard output goes to this file (then read into out)
    std::vector<int> ignored;     // signals the tool starts with ignored
    // With the directory of a pause=DIR fault rule: once the tool is paused there, these
    // signals are sent to it one after the other, each once the tool has taken the one before
    // (no longer catches it, or has ended); then the tool is resumed, unless resume is false
    // (the pause then ends by itself after 20 s).
    std::string pauseDirectory;
    std::vector<int> signalsWhenPaused;
    bool resume = true;
};

// Runs the tool in directory cwd with args. With faults, the fault-injection library is
// preloaded with those rules, and its log of the faults that struck is read into *struck.
ToolRun RunTool(const std::string &cwd, const std::vector<std::string> &args,
                const RunOptions &options = RunOptions(), std::vector<std::string> *struck = nullptr);

// A moment at which a run stops: fault-library rules without their action, "call:occasion" and
// options, several separated by ';' (whichever strikes first stops the run), and what the test
// does there before the run goes on, or is killed there with SIGKILL.
struct Stop {
    std::string rules;
    std::function<void()> act;
    bool kill = false;
};

// Runs the tool in cwd and stops it at each of the stops in turn, through the fault library's
// pause action (pause directories are made under pauseRoot). faults are further rules, put
// before the stops' so that they strike first. *reached tells which stops the run got to; the
// run is reported killed when a stop killed it.
ToolRun RunWithStops(const std::string &cwd, const std::string &pauseRoot,
                     const std::vector<std::string> &args, const std::vector<Stop> &stops,
                     std::vector<bool> *reached, const std::string &faults = "");

// A description of a run for failure messages.
std::string Describe(const ToolRun &run);

// Regular files under root by relative path with their contents; a symbolic link as "->" and
// its target; other special files as "<special>". Directories are not listed.
typedef std::map<std::string, std::string> Files;
Files ReadFiles(const std::string &root);
// Relative paths of the directories under root.
std::vector<std::string> ReadDirectories(const std::string &root);

// The report line the tool prints for a relative path: bytes below 0x20, 0x7F and the backslash
// (not the separator on POSIX) as \ooo.
std::string ReportLine(char sign, const std::string &relative);
// The lines of text (a run's report), sorted: workers print in any order.
std::vector<std::string> SortedLines(const std::string &text);

// What a run was given and what it left. Checks, adding test failures that name the path:
//   - every source file's content is still in the source or at its destination path;
//   - every destination file holds its old content or its source's whole content, and no
//     destination file appears that the source did not have (temporaries included);
//   - "+p" under -u means that the destination p equals its source; every report line names a
//     source file, and no file is reported twice.
// With complete, the run finished: every source file was reported exactly once (unless quiet)
// and no temporary is left; without it (a killed run), a last partial line and the temporary
// of a copy being placed are allowed.
struct Scene {
    Files source;      // before the run
    Files destination; // before the run
};
void CheckInvariants(const Scene &before, const std::string &sourceRoot,
                     const std::string &destinationRoot, const std::string &report, bool update,
                     bool complete, const std::string &what);

// Files whose names show a temporary of the copy (".uptree-"), anywhere under root.
std::vector<std::string> Temporaries(const std::string &root);

// Deterministic pseudo-random bytes.
std::string Bytes(unsigned seed, size_t size);
// Writes content to root/relative, creating parent directories.
void WriteFile(const std::string &root, const std::string &relative, const std::string &content);
