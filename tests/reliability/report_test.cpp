// report_test.cpp: what the JSON report (-j) and the outcome status (-f) say when calls fail,
// and the progress line (-g) on a terminal.
//
// Each fault case makes one kind of call fail for one file and checks the reason and the
// system's text in that file's JSON object, and the -f status with and without -j (the status
// must not depend on the form of the report). The progress test gives the tool a
// pseudo-terminal as standard error and holds it in the middle of a comparison (the fault
// library's pause), so that the line is seen drawn with what was read so far, and then cleared.
#include "tests/reliability/harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#ifndef UPTREE_BINARY
#define UPTREE_BINARY "uptree"
#endif
#ifndef UPTREE_FAULT_LIBRARY
#define UPTREE_FAULT_LIBRARY "libuptree_faultinject.so"
#endif

namespace {

// The report line (a JSON object) of path, or "" when there is none.
std::string ObjectOf(const std::string &out, const std::string &path)
{
    std::istringstream in(out);
    const std::string key = "{\"path\":\"" + path + "\",";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size(), key) == 0)
            return line;
    }
    return "";
}

struct ReportFault {
    const char *name;
    const char *faults;
    std::vector<std::string> args; // beside -s s -d d (and -c c)
    const char *path;              // the file the fault strikes
    std::vector<std::string> fields; // what its JSON object holds
    int status;                    // the -f status
};

void PrintTo(const ReportFault &c, std::ostream *out) { *out << c.name; }

const ReportFault kReportFaults[] = {
    {"source read fails", "pread:*:EIO:path=s/victim", {}, "victim",
     {"\"outcome\":\"-\"", "\"reason\":\"unreadable\"", "\"error_code\":1117",
      "\"error\":\"The request could not be performed because of an I/O device error\""},
     4},
    {"source open for writing elsewhere", "open:*:ETXTBSY:path=s/victim", {}, "victim",
     {"\"reason\":\"busy\"", "\"error\":\"The process cannot access the file because it is "
                             "being used by another process\""},
     4},
    {"destination cannot be opened", "open:*:EMFILE:path=d/victim", {}, "victim",
     {"\"reason\":\"unreadable\"", "\"error\":\"The system cannot open the file\""}, 4},
    {"no room for the update copy", "open:*:ENOSPC:tmpfile", {"-u"}, "victim",
     {"\"outcome\":\"-\"", "\"reason\":\"copy failed\"", "\"change\":\"content differs\"",
      "\"error\":\"There is not enough space on the disk\""},
     5},
    {"the deletion is refused", "rename:*:EPERM:path=s/same", {"-e"}, "same",
     {"\"outcome\":\"-\"", "\"reason\":\"same\"", "\"deletion\":\"failed\"",
      "\"error\":\"Access is denied\""},
     5},
    {"the copy-tree copy fails", "open:*:ENOSPC:tmpfile", {"-c", "c"}, "victim",
     {"\"outcome\":\"+\"", "\"reason\":\"content differs\"", "\"copy_tree\":\"copy failed\"",
      "\"error\":\"There is not enough space on the disk\""},
     5},
    {"a subdirectory cannot be listed", "readdir:*:EIO:path=s/sub", {}, "victim",
     {"\"outcome\":\"+\"", "\"reason\":\"content differs\""}, 5},
};

class ReportFaults : public ::testing::TestWithParam<ReportFault> {};

} // namespace

TEST_P(ReportFaults, TheReportAndTheStatusSayWhatFailed)
{
    const ReportFault &c = GetParam();
    for (bool json : {true, false}) {
        SCOPED_TRACE(json ? "-j" : "text");
        TempTree tree;
        std::string s = tree.Path("s"), d = tree.Path("d");
        WriteFile(s, "victim", "new content");
        WriteFile(d, "victim", "old content");
        WriteFile(s, "same", "equal");
        WriteFile(d, "same", "equal");
        WriteFile(s, "sub/deeper", "equal too");
        WriteFile(d, "sub/deeper", "equal too");
        tree.MakeDir("c");
        std::vector<std::string> args = {"-s", "s", "-d", "d", "-f"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (json)
            args.push_back("-j");
        RunOptions options;
        options.faults = c.faults;
        std::vector<std::string> struck;
        ToolRun run = RunTool(tree.root, args, options, &struck);
        EXPECT_FALSE(struck.empty()) << "the fault never struck";
        EXPECT_EQ(run.exitCode, c.status) << Describe(run);
        if (!json)
            continue;
        std::string object = ObjectOf(run.out, c.path);
        ASSERT_NE(object, "") << run.out;
        for (const std::string &field : c.fields)
            EXPECT_NE(object.find(field), std::string::npos) << field << " not in " << object;
        // The statistics count the failure, as the status does.
        std::string last = run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1);
        EXPECT_NE(last.find("\"failed\":1"), std::string::npos) << last;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportFaults, ::testing::ValuesIn(kReportFaults),
                         [](const ::testing::TestParamInfo<ReportFault> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p; ++p)
                                 name += isalnum((unsigned char)*p) ? *p : '_';
                             return name;
                         });

namespace {

double Now()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

// Reads what the terminal received until it holds want (or, with want empty, until the tool has
// closed it), at most 30 seconds. True when it was found.
bool ReadTerminal(int master, std::string &seen, const std::string &want)
{
    double end = Now() + 30;
    while (Now() < end) {
        if (!want.empty() && seen.find(want) != std::string::npos)
            return true;
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        ssize_t count = read(master, buffer, sizeof buffer);
        if (count <= 0)
            return want.empty(); // EIO: every holder of the terminal's other side has closed it
        seen.append(buffer, (size_t)count);
    }
    return false;
}

} // namespace

// On a terminal -g draws one line, rewritten in place, with what was compared so far; it is held
// in the middle of a large comparison, after one chunk of 64 KiB of each file was read, until the
// line shows those 128 KiB. At the end the line is cleared, and the report is unchanged.
TEST(ProgressOnATerminal, DrawsTheCountsAndClearsTheLine)
{
    TempTree tree;
    std::string big = Bytes(7, 300 * 1024);
    WriteFile(tree.Path("s"), "big", big);
    big[big.size() - 1] ^= 1;
    WriteFile(tree.Path("d"), "big", big);
    WriteFile(tree.Path("s"), "same", "equal");
    WriteFile(tree.Path("d"), "same", "equal");
    tree.MakeDir("pause");
    const std::string pause = tree.Path("pause");

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slaveName = ptsname(master);
    std::string outPath = tree.Path("report.txt");

    std::string faults = "UPTREE_FAULTS=pread:2:pause=" + pause + ":path=d/big";
    std::string preload = "LD_PRELOAD=" UPTREE_FAULT_LIBRARY;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setsid();
        int slave = open(slaveName.c_str(), O_RDWR);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (slave < 0 || out < 0 || in < 0 || chdir(tree.root.c_str()) != 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(slave, 2);
        close(slave);
        close(master);
        putenv(&faults[0]);
        putenv(&preload[0]);
        execl(UPTREE_BINARY, UPTREE_BINARY, "-s", "s", "-d", "d", "-g", "-t", "2", (char *)NULL);
        _exit(127);
    }

    std::string seen;
    bool drawn = ReadTerminal(master, seen, "128.0 KiB compared");
    // Resumed whatever was seen, so that the tool ends in any case.
    close(open((pause + "/resume").c_str(), O_WRONLY | O_CREAT, 0644));
    EXPECT_TRUE(drawn) << "the terminal showed: " << seen;
    bool closed = ReadTerminal(master, seen, "");
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    EXPECT_TRUE(closed);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);

    // One line, rewritten with "\r" and never ended; the counts, the rate and the time are on it.
    EXPECT_EQ(seen.find('\n'), std::string::npos) << seen;
    EXPECT_EQ(seen.compare(0, 1, "\r"), 0) << seen;
    EXPECT_NE(seen.find(" files, "), std::string::npos) << seen;
    EXPECT_NE(seen.find(" changed, "), std::string::npos) << seen;
    EXPECT_NE(seen.find(" copied, "), std::string::npos) << seen;
    EXPECT_NE(seen.find("/s, 0:"), std::string::npos) << seen;
    // The last thing written blanks the line and leaves the cursor at its start.
    size_t lastReturn = seen.rfind('\r', seen.size() - 2);
    ASSERT_NE(lastReturn, std::string::npos);
    EXPECT_EQ(seen.back(), '\r');
    EXPECT_EQ(seen.find_first_not_of(' ', lastReturn + 1), seen.size() - 1) << seen;
    // The report on standard output is the one a run without -g prints.
    std::string report;
    {
        FILE *file = fopen(outPath.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        char buffer[4096];
        size_t count;
        while ((count = fread(buffer, 1, sizeof buffer, file)) > 0)
            report.append(buffer, count);
        fclose(file);
    }
    EXPECT_TRUE(report == "+big\n-same\n" || report == "-same\n+big\n") << report;
}
