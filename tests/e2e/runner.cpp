// runner.cpp: starts the tool as a child process and collects its output.
//
// Standard output and standard error come back through two pipes that are drained together with
// poll, so that a child that fills one pipe while we wait on the other cannot deadlock the test.
// The child runs in a process group of its own, so that on a time-out the launcher and whatever
// it started are killed together.
#include "tests/e2e/runner.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#ifndef UPTREE_BINARY
// The fallback has no slash, so execvp looks it up on PATH.
#define UPTREE_BINARY "uptree"
#endif
#ifndef UPTREE_USAGE_FILE
#define UPTREE_USAGE_FILE "usage.txt"
#endif

// A variable that is set but empty counts as unset, so the fallback applies to both.
static std::string EnvOr(const char *name, const char *fallback)
{
    const char *value = getenv(name);
    return value && *value ? value : fallback;
}

// Splits at white space only and knows no quoting: "wine -x" gives two words, a path with a space
// in it gives two as well, and an empty text gives none.
static std::vector<std::string> Words(const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

static std::string Describe(const std::vector<std::string> &args)
{
    std::string text = "uptree";
    for (const std::string &arg : args)
        text += " '" + arg + "'";
    return text;
}

// Output kept from one run; a runaway run is still drained to its end, or to the time-out.
static const size_t kOutputLimit = 64u << 20;

// The monotonic clock keeps deadlines right when the system time is changed during a run.
static double Now()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

static RunResult Run(const TempTree &tree, const std::vector<std::string> &args, int timeoutSeconds,
                     bool standardErrorAllowed)
{
    RunResult result;
    std::vector<std::string> command = Words(EnvOr("UPTREE_LAUNCHER", ""));
    command.push_back(EnvOr("UPTREE_BINARY", UPTREE_BINARY));
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // argv points into the strings of command, so command must not change from here until the
    // exec.
    for (std::string &word : command)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    int outPipe[2], errPipe[2];
    // With O_CLOEXEC the pipe's own descriptors vanish at the exec. The copies that dup2 makes on
    // 1 and 2 do not inherit the flag and stay open in the tool.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return result;
    }
    pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return result;
    }
    if (child == 0) {
        setpgid(0, 0);
        int input = open("/dev/null", O_RDONLY);
        // The directory changes in the child only, so the test program keeps its own. As this
        // precedes the exec, a relative binary path containing a slash is resolved from the tree's
        // root.
        if (input < 0 || dup2(input, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0 ||
            chdir(tree.root.c_str()) != 0)
            _exit(126);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. Descriptor 2 is already the pipe, so this message
        // arrives in result.err.
        dprintf(2, "cannot start %s: %s\n", argv[0], strerror(errno));
        // _exit skips the exit handlers and the stdio buffers that the fork copied from the test
        // program.
        _exit(127);
    }
    setpgid(child, child); // also here, so that the group exists before any kill below
    // While the parent holds a write end, read never reports end of file and the loop below would
    // run to the deadline.
    close(outPipe[1]);
    close(errPipe[1]);

    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    // Same order as fds: index 0 is standard output, index 1 standard error.
    std::string *texts[2] = {&result.out, &result.err};
    int openPipes = 2;
    double deadline = Now() + timeoutSeconds;
    while (openPipes > 0) {
        // Recomputed in each round, so neither a steady trickle of output nor an interrupted poll
        // extends the deadline.
        int left = (int)((deadline - Now()) * 1000);
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        int ready = poll(fds, 2, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            ADD_FAILURE() << "poll: " << strerror(errno);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                // The limit holds for each stream separately. Past it the bytes are still read but
                // dropped, so the child does not block on a full pipe.
                if (texts[i]->size() < kOutputLimit)
                    texts[i]->append(buffer, (size_t)n);
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll ignores a negative descriptor, and the clean-up after the loop takes it as
                // already closed.
                fds[i].fd = -1;
                --openPipes;
            }
        }
    }
    if (result.timedOut)
        kill(-child, SIGKILL);
    for (struct pollfd &fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);

    // The pipes may close before the process ends (or it may have closed them itself); the
    // deadline still holds for the wait.
    int status = 0;
    for (;;) {
        // After a kill the wait may block, since the process is sure to end. Otherwise it only
        // looks, so that the deadline can be checked between looks.
        pid_t done = waitpid(child, &status, result.timedOut ? 0 : WNOHANG);
        if (done == child || (done < 0 && errno != EINTR))
            break;
        if (done == 0) {
            if (Now() >= deadline) {
                result.timedOut = true;
                // The loop goes round once more to reap the killed child, now with a blocking
                // wait.
                kill(-child, SIGKILL);
            } else {
                usleep(1000);
            }
        }
    }
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);

    // These checks record a failure without leaving the function, so the caller still gets the
    // result. A killed run usually fails the signal check too, with signal 9.
    EXPECT_FALSE(result.timedOut) << Describe(args) << " ran longer than " << timeoutSeconds
                                  << " s and was killed";
    EXPECT_EQ(result.signal, 0) << Describe(args) << " died of signal " << result.signal;
    if (!standardErrorAllowed) {
        EXPECT_EQ(result.err, "") << Describe(args) << " wrote to standard error";
    }
    return result;
}

RunResult RunUptree(const TempTree &tree, const std::vector<std::string> &args, int timeoutSeconds)
{
    return Run(tree, args, timeoutSeconds, false);
}

RunResult RunUptreeTelling(const TempTree &tree, const std::vector<std::string> &args,
                           int timeoutSeconds)
{
    return Run(tree, args, timeoutSeconds, true);
}

const std::string &Separator()
{
    // The environment is read at the first call and the answer kept for the whole test program.
    static const std::string separator = EnvOr("UPTREE_SEPARATOR", "/");
    return separator;
}

std::string Native(std::string relative)
{
    if (Separator() == "/")
        return relative;
    std::string out;
    for (char c : relative) {
        if (c == '/')
            out += Separator();
        else
            out += c;
    }
    return out;
}

// The separator alone decides the kind of build; PathBufferSize and the skip macros follow from
// it.
bool PosixBuild() { return Separator() == "/"; }

size_t PathBufferSize() { return PosixBuild() ? 4096 : 260; }

// "a\n\nb" gives "a", "" and "b<no newline>"; "a\n" gives just "a", and an empty text gives no
// lines.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no newline>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> SortedLines(const std::string &text)
{
    std::vector<std::string> lines = Lines(text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

const std::string &UsageText()
{
    static const std::string text = [] {
        // A file that cannot be opened leaves the text empty, which CopyUsage reports as a
        // failure.
        std::ifstream in(UPTREE_USAGE_FILE, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }();
    return text;
}

void CopyUsage(const TempTree &tree)
{
    ASSERT_FALSE(UsageText().empty()) << "the project's usage text is missing: " << UPTREE_USAGE_FILE;
    tree.Write("usage.txt", UsageText());
}

std::vector<std::string> Report(std::vector<std::string> lines)
{
    // Conversion must come before the sort, because the separator affects the order: "+a/b" sorts
    // before "+aB", but "+a\b" after it.
    for (std::string &line : lines)
        line = Native(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::map<std::string, std::string> Snapshot(const TempTree &tree)
{
    std::map<std::string, std::string> listing = tree.List();
    // Only the entry in the tree's root goes; a usage.txt in a subdirectory stays in the listing.
    listing.erase("usage.txt");
    return listing;
}

// A line of 160 bytes is shown whole; one of 161 is cut to its first 150, followed by "(161
// bytes)".
static std::string Shortened(const std::string &line)
{
    if (line.size() <= 160)
        return "\"" + line + "\"";
    return "\"" + line.substr(0, 150) + "\"... (" + std::to_string(line.size()) + " bytes)";
}

void ExpectSameLines(const std::vector<std::string> &actual, const std::vector<std::string> &expected)
{
    if (actual == expected)
        return;
    std::vector<std::string> missing, unexpected;
    // set_difference needs both lists sorted the same way, as SortedLines and Report do. It counts
    // duplicates: a line expected twice and printed once is missing once.
    std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(),
                        std::back_inserter(missing));
    std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(),
                        std::back_inserter(unexpected));
    std::ostringstream message;
    message << "lines differ: " << actual.size() << " printed, " << expected.size() << " expected";
    for (auto part : {std::make_pair("missing", &missing), std::make_pair("unexpected", &unexpected)}) {
        // With 25 missing lines, 20 are listed and the rest become "... and 5 more missing".
        for (size_t i = 0; i < part.second->size() && i < 20; ++i)
            message << "\n  " << part.first << ": " << Shortened((*part.second)[i]);
        if (part.second->size() > 20)
            message << "\n  ... and " << part.second->size() - 20 << " more " << part.first;
    }
    ADD_FAILURE() << message.str();
}

void ExpectReport(const RunResult &result, const std::vector<std::string> &expected)
{
    EXPECT_EQ(result.exitCode, 1);
    // Both sides are sorted here, so the order in which the tool prints its lines does not matter.
    ExpectSameLines(SortedLines(result.out), Report(expected));
}

void ExpectRefused(const RunResult &result, const std::string &message)
{
    EXPECT_EQ(result.exitCode, 0);
    if (result.out != message)
        ADD_FAILURE() << "printed " << Shortened(result.out) << "\nexpected " << Shortened(message);
}

void WriteSparse(const TempTree &tree, const std::string &relative, long long size,
                 const std::vector<Patch> &patches)
{
    // Creates the file first, because the open below has no O_CREAT.
    tree.Write(relative, "");
    int fd = open(tree.Path(relative).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << relative;
    // Growing the file by ftruncate makes the unwritten ranges read as zeros without writing them.
    ASSERT_EQ(ftruncate(fd, (off_t)size), 0) << relative << ": " << strerror(errno);
    for (const Patch &patch : patches)
        ASSERT_EQ(pwrite(fd, patch.bytes.data(), patch.bytes.size(), (off_t)patch.offset),
                  (ssize_t)patch.bytes.size())
            << relative;
    close(fd);
}
