// fault_test.cpp: a move (-u -e -m) while chosen calls fail.
//
// Each case makes one kind of call fail on chosen occasions, mostly only for one file (the
// victim), and states what that file's report line, source and destination must be afterwards;
// every other file must come through as without the fault. After every case the invariants
// hold: nothing lost, nothing corrupted, no temporary left, an honest report, no crash or hang.
#include "tests/reliability/harness.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <unistd.h>

#include <set>
#include <sstream>

namespace {

// What a move must leave of one file.
enum Outcome {
    MOVED,       // "+", the source deleted, the destination holds the source
    SAME_MOVED,  // "-", the source deleted, the destination held it already
    REFUSED,     // "-", the source kept, the destination as it was
    COPIED_KEPT, // "+", the destination holds the source, but the source is kept
};

struct FileCase {
    const char *path;
    Outcome outcome;
};

struct FaultCase {
    const char *name;
    const char *faults;
    std::vector<FileCase> changed; // files whose outcome differs from a run without faults
};

// The fixture: a changed file of the same size (its comparison reads both files), one larger
// than a comparison chunk, an equal one, a new one and one whose size grew.
const size_t VICTIM_SIZE = 3001;
const size_t BIG_SIZE = 300 * 1024;

struct Move {
    TempTree tree;
    Scene before;
    std::map<std::string, Outcome> normal = {
        {"victim.txt", MOVED}, {"big.bin", MOVED}, {"same.txt", SAME_MOVED},
        {"new.txt", MOVED},    {"sub/grown.txt", MOVED},
    };

    Move()
    {
        std::string s = tree.Path("s"), d = tree.Path("d");
        WriteFile(s, "victim.txt", Bytes(1, VICTIM_SIZE));
        WriteFile(d, "victim.txt", Bytes(2, VICTIM_SIZE));
        std::string big = Bytes(3, BIG_SIZE);
        WriteFile(s, "big.bin", big);
        big[BIG_SIZE - 10] ^= 1; // differs only in the last chunk
        WriteFile(d, "big.bin", big);
        WriteFile(s, "same.txt", "the same on both sides\n");
        WriteFile(d, "same.txt", "the same on both sides\n");
        WriteFile(s, "new.txt", "not yet at the destination\n");
        WriteFile(s, "sub/grown.txt", "longer than it was at the destination\n");
        WriteFile(d, "sub/grown.txt", "shorter\n");
        before.source = ReadFiles(s);
        before.destination = ReadFiles(d);
    }

    void Check(const FaultCase &c, const ToolRun &run)
    {
        std::map<std::string, Outcome> expected = normal;
        for (const FileCase &f : c.changed)
            expected[f.path] = f.outcome;
        Files source = ReadFiles(tree.Path("s"));
        Files destination = ReadFiles(tree.Path("d"));
        std::set<std::string> lines;
        std::istringstream out(run.out);
        for (std::string line; std::getline(out, line);)
            lines.insert(line);
        for (const auto &e : expected) {
            const std::string &path = e.first;
            const std::string &content = before.source.at(path);
            bool plus = e.second == MOVED || e.second == COPIED_KEPT;
            EXPECT_TRUE(lines.count((plus ? "+" : "-") + path)) << c.name << ": " << path;
            bool kept = e.second == REFUSED || e.second == COPIED_KEPT;
            EXPECT_EQ(kept, source.count(path) == 1) << c.name << ": " << path << " kept";
            auto old = before.destination.find(path);
            if (e.second != REFUSED) {
                EXPECT_TRUE(content == destination[path])
                    << c.name << ": " << path << " is not at the destination";
            } else if (old == before.destination.end()) {
                EXPECT_FALSE(destination.count(path)) << c.name << ": " << path;
            } else {
                EXPECT_TRUE(old->second == destination[path])
                    << c.name << ": " << path << " lost its old destination";
            }
        }
        CheckInvariants(before, tree.Path("s"), tree.Path("d"), run.out, true, true, c.name);
        EXPECT_TRUE(Temporaries(tree.Path("s")).empty()) << c.name << ": a set-aside file was left";
    }
};

const FaultCase Cases[] = {
    // Reading for the comparison.
    {"source read fails", "pread:*:EIO:path=s/victim", {{"victim.txt", REFUSED}}},
    {"destination read fails", "pread:*:EIO:path=d/victim", {{"victim.txt", REFUSED}}},
    {"a chunk of a large file fails", "pread:3:EIO:path=s/big", {{"big.bin", REFUSED}}},
    {"read interrupted once", "pread:1:EINTR:path=s/victim", {}},
    {"reads deliver a few bytes at a time", "pread:*:short=1000:path=big", {}},
    {"a passing lack of memory is retried", "pread:1:ENOMEM:path=s/victim", {}},
    {"a lasting lack of memory gives up", "pread:*:ENOBUFS:path=s/victim",
     {{"victim.txt", REFUSED}}},
    {"source cannot be opened", "open:*:EACCES:path=s/victim", {{"victim.txt", REFUSED}}},
    {"destination cannot be opened", "open:*:EMFILE:path=d/victim", {{"victim.txt", REFUSED}}},

    // The kernel copy and its fallback.
    {"kernel copy missing", "copy_file_range:*:ENOSYS", {}},
    {"kernel copy across devices", "copy_file_range:*:EXDEV", {}},
    {"kernel copy in short pieces", "copy_file_range:*:short=7:path=victim", {}},
    {"kernel copy copies nothing", "copy_file_range:*:short=0", {}},
    {"kernel copy fails", "copy_file_range:*:EIO:path=victim", {{"victim.txt", REFUSED}}},
    {"disk full in the kernel copy", "copy_file_range:1:ENOSPC:path=big",
     {{"big.bin", REFUSED}}},
    {"disk full in the fallback", "copy_file_range:*:ENOSYS;pwrite:*:ENOSPC",
     {{"victim.txt", REFUSED}, {"big.bin", REFUSED}, {"new.txt", REFUSED},
      {"sub/grown.txt", REFUSED}}},
    {"disk full part way through a copy",
     "copy_file_range:2:EDQUOT:path=s/big;copy_file_range:*:short=100000:path=s/big",
     {{"big.bin", REFUSED}}},
    {"fallback writes in short pieces", "copy_file_range:*:ENOSYS;pwrite:*:short=100", {}},
    {"fallback write interrupted", "copy_file_range:*:ENOSYS;pwrite:1:EINTR", {}},
    {"fallback read fails", "copy_file_range:*:ENOSYS;pread:2+:EIO:path=s/victim",
     {{"victim.txt", REFUSED}}},
    {"fallback read interrupted", "copy_file_range:*:ENOSYS;pread:2:EINTR:path=s/victim", {}},

    // Putting the copy in place, making it durable, deleting the source.
    {"no unnamed temporary files", "open:*:EOPNOTSUPP:tmpfile", {}},
    {"no room for the temporary", "open:*:ENOSPC:tmpfile",
     {{"victim.txt", REFUSED}, {"big.bin", REFUSED}, {"new.txt", REFUSED},
      {"sub/grown.txt", REFUSED}}},
    {"rename over the destination fails", "rename:*:EIO:path=d/victim",
     {{"victim.txt", REFUSED}}},
    {"linking a new destination fails", "link:*:EIO:path=d/new", {{"new.txt", REFUSED}}},
    {"file flush fails", "fsync:*:EIO:path=d/victim", {{"victim.txt", COPIED_KEPT}}},
    {"directory flush fails", "fsync:*:EIO:path=/d/sub", {{"sub/grown.txt", COPIED_KEPT}}},
    {"source cannot be set aside", "rename:*:EPERM:path=s/victim", {{"victim.txt", COPIED_KEPT}}},
    {"set-aside source cannot be deleted", "unlink:*:EPERM:path=/.uptree-",
     {{"victim.txt", COPIED_KEPT}, {"big.bin", COPIED_KEPT}, {"same.txt", REFUSED},
      {"new.txt", COPIED_KEPT}, {"sub/grown.txt", COPIED_KEPT}}},
    {"no renaming without replacing", "rename:*:EINVAL:noreplace", {}},
    {"neither renaming without replacing nor placeholders",
     "rename:*:EINVAL:noreplace;open:*:EACCES:path=/.uptree-",
     {{"victim.txt", COPIED_KEPT}, {"big.bin", COPIED_KEPT}, {"same.txt", REFUSED},
      {"new.txt", COPIED_KEPT}, {"sub/grown.txt", COPIED_KEPT}}},

    // Threads and memory.
    {"no worker thread at all", "pthread_create:*:EAGAIN", {}},
    {"the second thread fails", "pthread_create:2:EAGAIN", {}},
    {"no first comparison buffer", "calloc:1:null:size=3001", {{"victim.txt", REFUSED}}},
    {"no second comparison buffer", "calloc:2:null:size=3001", {}},
    {"no chunk buffers", "calloc:*:null:size=65536", {{"big.bin", REFUSED}}},
    {"no copy buffer", "copy_file_range:*:ENOSYS;malloc:*:null:size=131072",
     {{"victim.txt", REFUSED}, {"big.bin", REFUSED}, {"new.txt", REFUSED},
      {"sub/grown.txt", REFUSED}}},
};

// Cases show by name in failure messages.
void PrintTo(const FaultCase &c, std::ostream *out) { *out << c.name; }

class Fault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Fault, MoveKeepsEveryFileAndReportsTheOutcome)
{
    const FaultCase &c = GetParam();
    Move move;
    RunOptions options;
    options.faults = c.faults;
    std::vector<std::string> struck;
    ToolRun run = RunTool(move.tree.root, {"-s", "s", "-d", "d", "-u", "-e", "-m", "-t", "2"},
                          options, &struck);
    ASSERT_EQ(1, run.exitCode) << c.name << "\n" << Describe(run);
    EXPECT_EQ("", run.err);
    // Every rule must have struck, or the case proves nothing.
    std::istringstream rules(c.faults);
    for (std::string rule; std::getline(rules, rule, ';');) {
        std::string call = rule.substr(0, rule.find(':')) + " ";
        bool hit = false;
        for (const std::string &line : struck)
            hit = hit || line.compare(0, call.size(), call) == 0;
        EXPECT_TRUE(hit) << c.name << ": " << rule << " never struck";
    }
    move.Check(c, run);
}

std::string CaseName(const ::testing::TestParamInfo<FaultCase> &info)
{
    std::string name;
    for (const char *p = info.param.name; *p; ++p)
        name += isalnum((unsigned char)*p) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Calls, Fault, ::testing::ValuesIn(Cases), CaseName);

// Without memory for the worker pool the run does not start and touches nothing.
TEST(FaultRun, NoMemoryForThePoolStopsBeforeAnything)
{
    Move move;
    RunOptions options;
    // Two slots of three path buffers, three 32-bit fields (and four bytes of padding) and two
    // pointers each.
    options.faults =
        "malloc:*:null:size=" + std::to_string(2 * (3 * 4096 + 16 + 2 * sizeof(void *)));
    std::vector<std::string> struck;
    ToolRun run = RunTool(move.tree.root, {"-s", "s", "-d", "d", "-u", "-e", "-m", "-t", "2"},
                          options, &struck);
    EXPECT_FALSE(struck.empty());
    EXPECT_EQ(0, run.exitCode) << Describe(run);
    EXPECT_EQ("The memory is insufficient. It shut down this program.\n", run.out);
    EXPECT_EQ(move.before.source, ReadFiles(move.tree.Path("s")));
    EXPECT_EQ(move.before.destination, ReadFiles(move.tree.Path("d")));
}

// Without memory for the usage text the tool says so and ends.
TEST(FaultRun, NoMemoryForTheUsageText)
{
    TempTree tree;
    std::string usage = Bytes(7, 1234);
    WriteFile(tree.root, "usage.txt", usage);
    RunOptions options;
    options.faults = "malloc:*:null:size=1234";
    ToolRun run = RunTool(tree.root, {"-x"}, options);
    EXPECT_EQ(0, run.exitCode) << Describe(run);
    EXPECT_EQ("The memory is insufficient. It shut down this program.\n", run.out);
}

} // namespace

namespace {

// A listing that breaks off part way: the files listed before are handled, the others stay,
// and the directory is not removed.
TEST(FaultRun, ListingBreaksOff)
{
    TempTree tree;
    for (int i = 0; i < 8; ++i)
        WriteFile(tree.root, "s/sub/f" + std::to_string(i), "file " + std::to_string(i) + "\n");
    WriteFile(tree.root, "s/top.txt", "top\n");
    WriteFile(tree.root, "d/.keep", "");
    Scene before;
    before.source = ReadFiles(tree.Path("s"));
    before.destination = ReadFiles(tree.Path("d"));
    RunOptions options;
    options.faults = "readdir:6:EIO:path=/s/sub";
    std::vector<std::string> struck;
    ToolRun run =
        RunTool(tree.root, {"-s", "s", "-d", "d", "-u", "-e", "-m"}, options, &struck);
    ASSERT_EQ(1, run.exitCode) << Describe(run);
    EXPECT_FALSE(struck.empty());
    EXPECT_TRUE(tree.IsDir("s/sub"));
    Files left = ReadFiles(tree.Path("s"));
    EXPECT_GE(left.size(), 3u) << run.out;  // the listing ended before the last entries
    EXPECT_LE(left.size(), 6u) << run.out;  // and after some files
    EXPECT_FALSE(left.count("top.txt"));
    CheckInvariants(before, tree.Path("s"), tree.Path("d"), run.out, true, false, "listing");
}

// The walk of a deep tree needs a large stack, which its own thread has. When that thread
// cannot be had the walk runs on the main thread: it must not overflow that thread's stack, and
// whatever it cannot reach stays in the source.
TEST(FaultRun, NoThreadForTheWalkOfADeepTree)
{
    for (const char *faults : {"pthread_create:1:EAGAIN", "pthread_create:*:EAGAIN"}) {
        TempTree tree;
        std::string relative;
        for (int i = 0; i < 1500; ++i)
            relative += "l/";
        WriteFile(tree.root, "s/" + relative + "deepest.txt", "far down\n");
        WriteFile(tree.root, "s/l/shallow.txt", "near the top\n");
        WriteFile(tree.root, "d/.keep", "");
        Scene before;
        before.source = ReadFiles(tree.Path("s"));
        before.destination = ReadFiles(tree.Path("d"));
        RunOptions options;
        options.faults = faults;
        ToolRun run = RunTool(tree.root, {"-s", "s", "-d", "d", "-u", "-e", "-m"}, options);
        ASSERT_EQ(1, run.exitCode) << faults << "\n" << Describe(run);
        EXPECT_EQ("near the top\n", tree.Read("d/l/shallow.txt")) << faults;
        CheckInvariants(before, tree.Path("s"), tree.Path("d"), run.out, true, false, faults);
    }
}

} // namespace
