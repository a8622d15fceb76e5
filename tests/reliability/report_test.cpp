// report_test.cpp: what the JSON report (-j) and the outcome status (-f) say when calls fail.
//
// Each fault case makes one kind of call fail for one file and checks the reason and the
// system's text in that file's JSON object, and the -f status with and without -j (the status
// must not depend on the form of the report).
#include "tests/reliability/harness.h"

#include <gtest/gtest.h>

#include <ctype.h>

#include <sstream>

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
