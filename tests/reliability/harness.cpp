// harness.cpp: the child process, the kill, the fault library and the invariants.
#include "tests/reliability/harness.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#ifndef UPTREE_BINARY
// execv does no PATH search and runs after the child's chdir, so a value without a leading slash
// is looked up relative to the directory the tool runs in.
#define UPTREE_BINARY "uptree"
#endif
#ifndef UPTREE_FAULT_LIBRARY
#define UPTREE_FAULT_LIBRARY "libuptree_faultinject.so"
#endif

// Monotonic seconds, so a change of the wall clock cannot shorten or stretch the timeouts and kill
// delays computed from it.
static double Now()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

// Whether the process has a handler for the signal (its SigCgt mask in /proc); false once it
// has ended, or when that cannot be told.
static bool Catches(pid_t pid, int signal)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool zombie = false;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "State:") == 0) {
            // The state letter is the first non-blank after "State:". The kernel prints this line
            // before SigCgt, so zombie is settled by the time the mask is read.
            size_t letter = line.find_first_not_of(" \t", 6);
            zombie = letter == std::string::npos || line[letter] == 'Z' || line[letter] == 'X';
        }
        if (line.compare(0, 7, "SigCgt:") == 0 && !zombie) {
            unsigned long long mask = strtoull(line.c_str() + 7, nullptr, 16);
            // Signal n is bit n-1 of the hexadecimal mask: for signal 2 and mask 2, (2 >> 1) & 1
            // is 1, so the signal is caught.
            return (mask >> (signal - 1)) & 1;
        }
    }
    return false;
}

// Sends the signals of options to the paused child, each once it has taken the one before,
// then resumes it (unless asked not to).
static void SignalWhilePaused(pid_t child, const RunOptions &options)
{
    for (int signal : options.signalsWhenPaused) {
        kill(child, signal);
        // The handler's disappearance from the mask is the sign that the signal was taken. The
        // wait is bounded at 10000 rounds of 1 ms, so a child that keeps its handler delays the
        // next signal by about ten seconds.
        for (int waited = 0; waited < 10000 && Catches(child, signal); ++waited)
            usleep(1000);
    }
    if (options.resume) {
        int fd = open((options.pauseDirectory + "/resume").c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd >= 0)
            close(fd);
    }
}

// A file that cannot be opened gives an empty string, the same as an empty file.
static std::string ReadWhole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Forks and execs the tool, then drains its stdout and stderr with poll until both close or the
// deadline passes, and only then reaps it. Kills by time, by output lines and the signals sent at
// a pause are all driven from that one loop.
ToolRun RunTool(const std::string &cwd, const std::vector<std::string> &args,
                const RunOptions &options, std::vector<std::string> *struck)
{
    ToolRun run;
    std::vector<std::string> command = {UPTREE_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    // argv points into the strings of command, so command must not change from here until the
    // exec.
    std::vector<char *> argv;
    for (std::string &word : command)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    std::vector<std::string> env = options.env;
    std::string logPath;
    if (!options.faults.empty()) {
        const char *base = getenv("TMPDIR");
        // mkstemp replaces the XXXXXX in place, so pattern afterwards holds the real name of the
        // log.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/uptree-faults-XXXXXX";
        int fd = mkstemp(&pattern[0]);
        if (fd >= 0)
            close(fd);
        logPath = pattern;
        // Set only in the child's environment, so the fault library is not loaded into the test
        // process itself.
        env.push_back("LD_PRELOAD=" UPTREE_FAULT_LIBRARY);
        env.push_back("UPTREE_FAULTS=" + options.faults);
        env.push_back("UPTREE_FAULT_LOG=" + logPath);
    }

    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the original pipe descriptors out of the tool. The copies dup2 makes as
    // 1 and 2 do not inherit the flag and survive the exec.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return run;
    }
    double start = Now();
    pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return run;
    }
    if (child == 0) {
        // putenv keeps the pointer instead of copying, which works because env lives until the
        // exec. Entries replace inherited variables of the same name.
        for (std::string &entry : env)
            putenv(&entry[0]);
        // An ignored signal stays ignored across exec, while a handler would be reset, so this is
        // how the tool starts with the signal ignored.
        for (int signal : options.ignored)
            ::signal(signal, SIG_IGN);
        int input = open("/dev/null", O_RDONLY);
        // Opened before chdir, so a relative outputFile is resolved against the harness's
        // directory, not cwd.
        int output = options.outputFile.empty()
                         ? outPipe[1]
                         : open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // 126 means the setup failed and 127 that the exec failed. _exit skips the atexit handlers
        // and stdio buffers copied from the test process, which would otherwise run or be flushed
        // twice.
        if (input < 0 || output < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 ||
            dup2(errPipe[1], 2) < 0 || chdir(cwd.c_str()) != 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent must drop its write ends, or read would not report end of file after the child
    // exits and the loop would last until the deadline.
    close(outPipe[1]);
    close(errPipe[1]);

    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *texts[2] = {&run.out, &run.err};
    int openPipes = 2;
    long lines = 0;
    double deadline = start + options.timeoutSeconds;
    bool signalled = false;
    bool pausePending = !options.pauseDirectory.empty();
    while (openPipes > 0) {
        double now = Now();
        if (now >= deadline) {
            run.timedOut = true;
            break;
        }
        // Done once per run. The pipes are not drained while the signals are being delivered.
        if (pausePending && access((options.pauseDirectory + "/paused").c_str(), F_OK) == 0) {
            pausePending = false;
            SignalWhilePaused(child, options);
        }
        // The time of the next thing to do: the deadline, the timed kill, or another look for the
        // paused file, which poll cannot watch and which is therefore checked about every 5 ms.
        double until = deadline;
        if (pausePending)
            until = std::min(until, now + 0.005);
        if (options.killAfterMicros >= 0 && !signalled)
            until = std::min(until, start + options.killAfterMicros * 1e-6);
        // now can reach until only through the kill time, because the deadline was checked above
        // and the pause check lies 5 ms ahead.
        if (!signalled && options.killAfterMicros >= 0 && now >= until) {
            kill(child, SIGKILL);
            // The loop goes on after the kill to collect what is still in the pipes. killed
            // records that the signal was sent; the child may already have ended by itself, which
            // signal and exitCode show.
            signalled = run.killed = true;
            continue;
        }
        // The added millisecond rounds up: with 0.4 ms left the cast gives 0, and without it poll
        // would return at once and the loop would spin.
        int ready = poll(fds, 2, (int)((until - now) * 1000) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < 2 && ready > 0; ++i) {
            // A closed pipe has descriptor -1, which poll skips.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, (size_t)n);
                // Counts newlines on stdout only. The kill follows the read, so the child may have
                // written more lines than the limit; a limit of 0 kills at the first output.
                if (i == 0 && options.killAfterLines >= 0 && !signalled) {
                    for (ssize_t k = 0; k < n; ++k)
                        lines += buffer[k] == '\n';
                    if (lines >= options.killAfterLines) {
                        kill(child, SIGKILL);
                        signalled = run.killed = true;
                    }
                }
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --openPipes;
            }
        }
    }
    // Without this kill, waitpid below could block on a child that has hung.
    if (run.timedOut)
        kill(child, SIGKILL);
    for (struct pollfd &fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Only one of exitCode and signal is set here; the other keeps its initial value.
    if (WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
    // Read after the child has been reaped, so its own writes are complete.
    if (!options.outputFile.empty())
        run.out = ReadWhole(options.outputFile);
    if (!logPath.empty()) {
        // Each log line is appended to struck, when the caller passed one, before the log is
        // deleted.
        if (struck) {
            std::istringstream log(ReadWhole(logPath));
            std::string line;
            while (std::getline(log, line))
                struck->push_back(line);
        }
        unlink(logPath.c_str());
    }
    return run;
}

// Inserts ":pause=DIR" after the call and occasion of every rule in rules.
static std::string WithPause(const std::string &rules, const std::string &directory)
{
    std::string result;
    std::istringstream list(rules);
    for (std::string rule; std::getline(list, rule, ';');) {
        // Finds the second colon: "a:1:b" becomes "a:1:pause=DIR:b", and "a:1", which has none,
        // becomes "a:1:pause=DIR".
        size_t split = rule.find(':', rule.find(':') + 1);
        if (!result.empty())
            result += ";";
        result += rule.substr(0, split) + ":pause=" + directory +
                  (split == std::string::npos ? "" : rule.substr(split));
    }
    return result;
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
static bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs the tool on a second thread while this one handles the stops in order: wait for the paused
// file, act, kill if asked, then create the resume file. reached tells the caller which stops were
// hit.
ToolRun RunWithStops(const std::string &cwd, const std::string &pauseRoot,
                     const std::vector<std::string> &args, const std::vector<Stop> &stops,
                     std::vector<bool> *reached, const std::string &faults)
{
    RunOptions options;
    options.faults = faults;
    options.timeoutSeconds = 60;
    std::vector<std::string> directories;
    for (size_t i = 0; i < stops.size(); ++i) {
        // Each stop has its own directory, so resuming one does not release another.
        directories.push_back(pauseRoot + "/pause" + std::to_string(i));
        mkdir(directories.back().c_str(), 0755);
        // Left by an earlier run with the same stops, they would let this one run through.
        unlink((directories.back() + "/paused").c_str());
        unlink((directories.back() + "/resume").c_str());
        if (!options.faults.empty())
            options.faults += ";";
        options.faults += WithPause(stops[i].rules, directories.back());
    }
    ToolRun run;
    // Atomic because both threads use it. run itself is written by the tool thread and read here
    // only after the join.
    std::atomic<bool> finished(false);
    std::thread tool([&] {
        run = RunTool(cwd, args, options);
        finished = true;
    });
    reached->assign(stops.size(), false);
    bool killed = false;
    for (size_t i = 0; i < stops.size(); ++i) {
        std::string paused = directories[i] + "/paused";
        // Waits up to 3000 times 10 ms, about 30 seconds, for each stop, and gives up early once
        // the tool has ended or was killed.
        for (int wait = 0; wait < 3000 && !(*reached)[i] && !finished && !killed; ++wait) {
            (*reached)[i] = Exists(paused);
            if (!(*reached)[i])
                usleep(10000);
        }
        if ((*reached)[i]) {
            if (stops[i].act)
                stops[i].act();
            if (stops[i].kill) {
                std::ifstream in(paused);
                long pid = 0;
                in >> pid;
                // The check for a positive pid matters: kill with 0 would signal the harness's own
                // process group.
                if (pid > 0 && kill((pid_t)pid, SIGKILL) == 0)
                    killed = true;
            }
        }
        // A stop that was never reached must not hold up a run that gets there later.
        int fd = open((directories[i] + "/resume").c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd >= 0)
            close(fd);
    }
    tool.join();
    // RunTool knows only of kills it sent itself, so the one sent from this thread is recorded
    // here.
    run.killed = killed;
    return run;
}

std::string Describe(const ToolRun &run)
{
    std::ostringstream text;
    text << "exit " << run.exitCode << ", signal " << run.signal
         << (run.timedOut ? ", timed out" : "") << (run.killed ? ", killed on purpose" : "")
         << "\n--- stdout ---\n"
         << run.out.substr(0, 4000) << "\n--- stderr ---\n"
         << run.err.substr(0, 4000);
    return text.str();
}

// Walks the tree depth first, keyed by path relative to the root. Either output may be null; a
// directory that cannot be opened contributes nothing.
static void ReadInto(const std::string &path, const std::string &prefix, Files *files,
                     std::vector<std::string> *directories)
{
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string full = path + "/" + name;
        struct stat st;
        // lstat keeps links from being followed, so a link to a directory is recorded as a link
        // and cannot cause endless recursion.
        if (lstat(full.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (directories)
                directories->push_back(prefix + name);
            ReadInto(full, prefix + name + "/", files, directories);
        } else if (!files) {
            continue;
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(full.c_str(), target, sizeof target);
            (*files)[prefix + name] = "->" + std::string(target, n > 0 ? (size_t)n : 0);
        } else if (S_ISREG(st.st_mode)) {
            (*files)[prefix + name] = ReadWhole(full);
        } else {
            (*files)[prefix + name] = "<special>";
        }
    }
    closedir(dir);
}

// Empty directories leave no trace in the result; ReadDirectories lists those.
Files ReadFiles(const std::string &root)
{
    Files files;
    ReadInto(root, "", &files, nullptr);
    return files;
}

// Parents come before their children; siblings are in readdir order, which is not sorted.
std::vector<std::string> ReadDirectories(const std::string &root)
{
    std::vector<std::string> directories;
    ReadInto(root, "", nullptr, &directories);
    return directories;
}

std::string ReportLine(char sign, const std::string &relative)
{
    std::string line(1, sign);
    // Unsigned, so bytes from 0x80 up are copied as they are; as negative chars they would pass
    // the test below 0x20. A newline becomes \012 and a backslash \134, which keeps each path on
    // one line and unambiguous.
    for (unsigned char c : relative) {
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char escaped[5];
            snprintf(escaped, sizeof escaped, "\\%03o", c);
            line += escaped;
        } else {
            line += (char)c;
        }
    }
    return line;
}

// Matches the last path component only: "a/.uptree-x" is found, "a/.uptree-d/f" is not.
std::vector<std::string> Temporaries(const std::string &root)
{
    std::vector<std::string> found;
    Files files = ReadFiles(root);
    for (const auto &file : files) {
        size_t slash = file.first.rfind('/');
        std::string name = slash == std::string::npos ? file.first : file.first.substr(slash + 1);
        if (name.compare(0, 8, ".uptree-") == 0)
            found.push_back(file.first);
    }
    return found;
}

static std::string Brief(const std::string &content)
{
    if (content.size() <= 24)
        return "\"" + content + "\"";
    return std::to_string(content.size()) + " bytes";
}

// Compares the trees on disk with the snapshot taken before the run, then checks the report
// against both. complete adds the demands that hold only for a run that reached its end.
void CheckInvariants(const Scene &before, const std::string &sourceRoot,
                     const std::string &destinationRoot, const std::string &report, bool update,
                     bool complete, const std::string &what)
{
    Files source = ReadFiles(sourceRoot);
    Files destination = ReadFiles(destinationRoot);
    int failures = 0;
    auto fail = [&](const std::string &message) {
        // Only the first 20 failures are reported per call, so one broken run does not flood the
        // output.
        if (++failures <= 20)
            ADD_FAILURE() << what << ": " << message;
    };

    // Nothing lost: in the source as it was, or at the destination path.
    for (const auto &file : before.source) {
        auto kept = source.find(file.first);
        if (kept != source.end()) {
            if (kept->second != file.second)
                fail("source " + file.first + " was changed");
            continue;
        }
        auto moved = destination.find(file.first);
        if (moved == destination.end())
            fail("source " + file.first + " is gone and not at the destination");
        else if (moved->second != file.second)
            fail("source " + file.first + " is gone and the destination holds " +
                 Brief(moved->second) + " instead of " + Brief(file.second));
    }
    // No corruption, no strays. A run that was killed may leave the temporary of the copy it
    // was placing; a completed run may not (checked below).
    for (const auto &file : destination) {
        size_t slash = file.first.rfind('/');
        if (!complete && file.first.compare(slash == std::string::npos ? 0 : slash + 1, 8,
                                            ".uptree-") == 0)
            continue;
        auto old = before.destination.find(file.first);
        auto from = before.source.find(file.first);
        // A partly written copy normally matches neither content, which is how corruption shows.
        bool isOld = old != before.destination.end() && old->second == file.second;
        bool isSource = from != before.source.end() && from->second == file.second;
        if (!isOld && !isSource)
            fail("destination " + file.first + " holds " + Brief(file.second) +
                 ", neither its old content nor its source's");
    }
    for (const auto &file : before.destination) {
        if (!destination.count(file.first))
            fail("destination " + file.first + " disappeared");
    }

    // An honest report.
    std::map<std::string, std::string> byLine;
    for (const auto &file : before.source) {
        byLine[ReportLine('+', file.first)] = file.first;
        byLine[ReportLine('-', file.first)] = file.first;
    }
    std::map<std::string, int> reported;
    // A killed run may have been stopped in the middle of a line.
    std::istringstream lines(complete ? report : report.substr(0, report.rfind('\n') + 1));
    std::string line;
    while (std::getline(lines, line)) {
        auto known = byLine.find(line);
        if (known == byLine.end()) {
            fail("report line \"" + line + "\" names no source file");
            continue;
        }
        const std::string &path = known->second;
        // Both signs count toward the same path, so "+a" followed by "-a" is also a double report.
        if (++reported[path] > 1)
            fail(path + " was reported more than once");
        if (update && line[0] == '+') {
            auto now = destination.find(path);
            if (now == destination.end() || now->second != before.source.at(path))
                fail("\"" + line + "\" but the destination does not hold the source");
        }
        // While the source still exists, a '-' line makes no claim about the destination.
        if (line[0] == '-' && !source.count(path)) {
            auto now = destination.find(path);
            if (now == destination.end() || now->second != before.source.at(path))
                fail("\"" + line + "\" and the source is gone, the destination differing");
        }
    }
    if (complete) {
        for (const auto &file : before.source) {
            if (!reported.count(file.first))
                fail(file.first + " was not reported");
        }
        for (const std::string &temporary : Temporaries(destinationRoot))
            fail("temporary left in the destination: " + temporary);
    }
}

std::string Bytes(unsigned seed, size_t size)
{
    std::string bytes(size, '\0');
    // The same seed gives the same bytes. Adding 1 keeps seed 0 from starting at state 0, where
    // the shifts and xors would stay; it starts at 1 and yields 0x40 as its first byte.
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes[i] = (char)(state >> 24);
    }
    return bytes;
}

void WriteFile(const std::string &root, const std::string &relative, const std::string &content)
{
    std::string path = root + "/" + relative;
    // Creates each parent in turn: "/t/x" with "a/b" tries /t, /t/x and /t/x/a. mkdir's failure on
    // those that exist is ignored.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Sorting allows comparing outputs whose line order may differ; duplicate lines are kept.
std::vector<std::string> SortedLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}
