// dryrun_test.cpp: the dry run (-w), which compares and reports as the other options say but
// writes, creates and deletes nothing.
//
// Two guarantees are checked over tables of option combinations, on one fixture that gives
// every option something to do: a -w run leaves the source, the destination and the copy tree
// exactly as they were (names, contents, permission bits and modification times, of directories
// too, whose times any entry made and removed again would move); and its lines are those of the
// same run without -w, with a DRY_RUN_DELETE_SIGN ("=") line for each source file that run
// deletes. To cover a new option, add it to Writers if it writes, to Modifiers if it changes
// what is compared or walked, or to Outputs, and give the fixture something for it to do.
#include "tests/e2e/runner.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace {

using Listing = std::map<std::string, std::string>;
using Args = std::vector<std::string>;

// An option as it is written on the command line, with its value if it takes one.
struct Atom {
    const char *name;
    Args args;
};

// The options that change a tree.
const std::vector<Atom> Writers = {
    {"u", {"-u"}}, {"m", {"-m"}}, {"e", {"-e"}}, {"c", {"-c", "cp"}},
    {"p", {"-u", "-p", "-k", "2"}}, // prune (which needs -u), stopped after two removals
};
// The options that change what is compared or walked.
const std::vector<Atom> Modifiers = {
    {"q", {"-q"}}, {"l", {"-l", "1"}}, {"i", {"-i"}},
};
// The options that change only what is printed and how many workers run.
// Options that write too but take turns here, as the outputs do, so that the number of runs stays
// within the tests' time-outs: backups and attributes (with -u, which both act on), exclusions,
// and the other reports.
const std::vector<Atom> Outputs = {
    {"n", {"-n"}}, {"v", {"-v"}}, {"t", {"-t", "1"}}, {"b", {"-u", "-b", "bk"}},
    {"a", {"-u", "-a"}}, {"x", {"-x", "*.skip"}}, {"r", {"-r"}}, {"j", {"-j"}},
};

// Every entry under dir (the entry itself included) with what a run could change of it: its
// kind and permission bits, its modification time to the nanosecond, and a file's content or a
// link's target.
void SnapshotInto(const std::string &dir, const std::string &prefix, Listing &out)
{
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
    char meta[96];
    snprintf(meta, sizeof meta, "%o %lld.%09ld ", (unsigned)st.st_mode, (long long)st.st_mtim.tv_sec,
             st.st_mtim.tv_nsec);
    std::string &entry = out[prefix.empty() ? "." : prefix];
    entry = meta;
    if (S_ISREG(st.st_mode)) {
        int fd = open(dir.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << dir;
        char buffer[65536];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            entry.append(buffer, (size_t)n);
        close(fd);
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(dir.c_str(), target, sizeof target);
        entry += "->" + std::string(target, n > 0 ? (size_t)n : 0);
        return;
    }
    if (!S_ISDIR(st.st_mode))
        return;
    DIR *listing = opendir(dir.c_str());
    ASSERT_NE(listing, nullptr) << dir;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(listing))
        names.push_back(e->d_name);
    closedir(listing);
    for (const std::string &name : names)
        if (name != "." && name != ".." && !(prefix.empty() && name == "usage.txt"))
            SnapshotInto(dir + "/" + name, prefix + name + "/", out);
}

Listing FullSnapshot(const TempTree &tree)
{
    Listing out;
    SnapshotInto(tree.root, "", out);
    return out;
}

void SetTime(const TempTree &tree, const std::string &relative, time_t seconds)
{
    struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 500000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, tree.Path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A tree in which every option has something to do: equal, changed and missing files, a missing
// destination directory (-m) and one that cannot be made (a file holds its name), a directory
// where a file should be, a pair that only -q takes as equal and one that only -l 1 does, an
// empty source directory (-e removes it) and a copy tree (-c).
void WriteFixture(const TempTree &tree)
{
    CopyUsage(tree);
    tree.Write("src/same", "same");
    tree.Write("dst/same", "same");
    tree.Write("src/changed", "new content");
    tree.Write("dst/changed", "old");
    tree.Write("src/missing", "m");
    tree.Write("src/sub/deep/f", "f");
    tree.Write("src/sub/equal", "e");
    tree.Write("src/kept/g", "g");
    tree.Write("dst/kept/g", "g");
    tree.Write("src/kept/h", "h");
    tree.Write("src/blocked/b", "b");
    tree.Write("dst/blocked", "a file where -m would make a directory");
    tree.Write("src/isdir", "x");
    tree.MakeDir("dst/isdir");
    tree.MakeDir("src/empty");
    tree.Write("src/quick", "abc");
    tree.Write("dst/quick", "abd");
    SetTime(tree, "src/quick", 1718000000);
    SetTime(tree, "dst/quick", 1718000000);
    const long long MiB = 1 << 20;
    WriteSparse(tree, "src/large", MiB + 1, {{MiB, "a"}});
    WriteSparse(tree, "dst/large", MiB + 1, {{MiB, "b"}});
    // Files written within one tick of the kernel's clock get the same time: these must not.
    SetTime(tree, "src/large", 1718000000);
    SetTime(tree, "dst/large", 1718000001);
    tree.MakeDir("cp");
    tree.Write("cp/changed", "an older copy");
}

// The fixture, and something for the destination's options to do: extras for -r and -p (three
// removals, one more than -k allows), a backup tree for -b, and files that -x leaves out.
void WriteFixtureForEveryOption(const TempTree &tree)
{
    WriteFixture(tree);
    tree.Write("dst/extra", "only in the destination");
    tree.Write("dst/extra-dir/inner", "i");
    tree.MakeDir("bk");
    tree.Write("src/left.skip", "excluded");
    tree.Write("dst/other.skip", "excluded extra");
}

// The options of combination number bits, one atom per bit.
Args Combination(const std::vector<Atom> &atoms, unsigned bits, std::string *name)
{
    Args args = {"-s", "src", "-d", "dst"};
    name->clear();
    for (size_t i = 0; i < atoms.size(); ++i)
        if (bits & (1u << i)) {
            args.insert(args.end(), atoms[i].args.begin(), atoms[i].args.end());
            *name += atoms[i].name;
        }
    if (name->empty())
        *name = "compare only";
    return args;
}

Args With(Args args, const Args &more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The source files that are no longer there.
std::vector<std::string> Gone(const Listing &before, const Listing &after)
{
    std::vector<std::string> gone;
    for (const auto &entry : before)
        if (entry.first.rfind("src/", 0) == 0 && entry.first.back() != '/' &&
            !after.count(entry.first))
            gone.push_back(entry.first.substr(4));
    return gone;
}

} // namespace

// The combinations of the options that change what is compared or walked: each is one test, so
// that each has a time-out of its own (a run takes about a second under ThreadSanitizer).
// In the parameter of DryRunPrintsTheRunsLines, the bit above the modifiers' that turns -p on.
const unsigned PruneParameter = 1u << 3;

std::string ModifierName(const ::testing::TestParamInfo<unsigned> &info)
{
    std::string name;
    for (size_t i = 0; i < Modifiers.size(); ++i)
        if (info.param & (1u << i))
            name += Modifiers[i].name;
    if (name.empty())
        name = "none";
    return (info.param & PruneParameter) ? name + "_p" : name;
}

// Every combination of the writing options, with the options of the test's parameter, each run
// with -w, changes nothing in any tree. The output options take turns over the combinations
// (none, then each alone), for they change nothing that is written.
class DryRunChangesNothing : public ::testing::TestWithParam<unsigned> {};

TEST_P(DryRunChangesNothing, WithAnyCombinationOfTheWritingOptions)
{
    std::vector<Atom> atoms = Writers;
    atoms.insert(atoms.end(), Modifiers.begin(), Modifiers.end());
    atoms.insert(atoms.end(), Outputs.begin(), Outputs.end());
    const unsigned outputShift = (unsigned)(Writers.size() + Modifiers.size());
    TempTree tree;
    WriteFixtureForEveryOption(tree);
    const Listing before = FullSnapshot(tree);
    for (unsigned writers = 0; writers < (1u << Writers.size()); ++writers) {
        unsigned output = writers % (Outputs.size() + 1);
        unsigned bits = writers | GetParam() << Writers.size() |
                        (output ? 1u << (outputShift + output - 1) : 0);
        std::string name;
        Args args = Combination(atoms, bits, &name);
        SCOPED_TRACE("-w with " + name);
        RunResult result = RunUptree(tree, With(args, {"-w"}));
        EXPECT_EQ(result.exitCode, 1) << result.out;
        Listing after = FullSnapshot(tree);
        if (after != before) {
            for (const auto &entry : before)
                if (!after.count(entry.first) || after[entry.first] != entry.second)
                    ADD_FAILURE() << "changed or gone: " << entry.first;
            for (const auto &entry : after)
                if (!before.count(entry.first))
                    ADD_FAILURE() << "made: " << entry.first;
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DryRun, DryRunChangesNothing,
                         ::testing::Range(0u, 1u << Modifiers.size()), ModifierName);

// A -w run prints the lines of the same run without -w, plus one "=" line for every source file
// that run deletes; the statistics count what the run counts. Each combination runs on two
// fresh copies of the fixture, one with -w and one without: every combination of the writing
// options, with the options of the test's parameter (-i only with none and all of them, for it
// leaves out most of the fixture).
class DryRunPrintsTheRunsLines : public ::testing::TestWithParam<unsigned> {};

TEST_P(DryRunPrintsTheRunsLines, AndTheFilesItWouldDelete)
{
    // The last writing option, -p, is on in the tests whose parameter has PruneParameter, so
    // that each test's runs stay well within its time-out under the sanitizers.
    const unsigned prune = 1u << (Writers.size() - 1);
    const unsigned all = prune - 1;
    const unsigned modifiers = GetParam() & (PruneParameter - 1);
    std::vector<Atom> atoms = Writers;
    atoms.insert(atoms.end(), Modifiers.begin(), Modifiers.end());
    for (unsigned writers = 0; writers <= all; ++writers) {
        if ((modifiers & 4u) && writers != 0 && writers != all)
            continue;
        std::string name;
        Args args = Combination(
            atoms,
            writers | ((GetParam() & PruneParameter) ? prune : 0) | modifiers << Writers.size(),
            &name);
        SCOPED_TRACE(name);

        TempTree dry;
        WriteFixtureForEveryOption(dry);
        const Listing dryBefore = FullSnapshot(dry);
        RunResult predicted = RunUptree(dry, With(args, {"-w", "-v"}));
        EXPECT_EQ(FullSnapshot(dry), dryBefore);

        TempTree real;
        WriteFixtureForEveryOption(real);
        const Listing realBefore = real.List();
        RunResult done = RunUptree(real, With(args, {"-v"}));
        std::vector<std::string> expected = Lines(done.out);
        for (const std::string &file : Gone(realBefore, real.List()))
            expected.push_back("=" + Native(file));

        // The statistics' last line holds the time taken, which may differ.
        std::vector<std::string> lines = Lines(predicted.out);
        ASSERT_GE(lines.size(), 4u) << predicted.out;
        ASSERT_GE(expected.size(), 4u) << done.out;
        EXPECT_EQ(predicted.exitCode, done.exitCode);
        auto timeLine = [](const std::string &line) { return line.rfind("Time spent", 0) == 0; };
        lines.erase(std::remove_if(lines.begin(), lines.end(), timeLine), lines.end());
        expected.erase(std::remove_if(expected.begin(), expected.end(), timeLine), expected.end());
        std::sort(lines.begin(), lines.end());
        std::sort(expected.begin(), expected.end());
        ExpectSameLines(lines, expected);
    }
}

// Without further options; with -q and -l 1 (bits 1 and 2 of the parameter); with -i (bit 3);
// each without and with -p.
INSTANTIATE_TEST_SUITE_P(DryRun, DryRunPrintsTheRunsLines,
                         ::testing::Values(0u, 3u, 4u, PruneParameter, PruneParameter | 3u,
                                           PruneParameter | 4u),
                         ModifierName);

// The "=" lines follow the comparison: without -u a source file is deleted only where the
// destination holds the same bytes, with -u also once it would have been copied; a file whose
// copy could not be made is kept and has no such line.
TEST(DryRun, EraseListsTheSourceFilesThatWouldBeDeleted)
{
    TempTree tree;
    WriteFixture(tree);
    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst", "-e", "-w"}),
                 {"-same", "=same", "+changed", "+missing", "+sub/deep/f", "+sub/equal", "-kept/g",
                  "=kept/g", "+kept/h", "+blocked/b", "-isdir", "+quick", "+large"});
    ExpectReport(RunUptree(tree, {"-s", "src", "-d", "dst", "-e", "-u", "-w"}),
                 {"-same", "=same", "+changed", "=changed", "+missing", "=missing", "-sub/deep/f",
                  "-sub/equal", "-kept/g", "=kept/g", "+kept/h", "=kept/h", "-blocked/b", "-isdir",
                  "+quick", "=quick", "+large", "=large"});
    RunResult move = RunUptree(tree, {"-s", "src", "-d", "dst", "-e", "-u", "-m", "-q", "-w"});
    ExpectReport(move, {"-same", "=same", "+changed", "=changed", "+missing", "=missing",
                        "+sub/deep/f", "=sub/deep/f", "+sub/equal", "=sub/equal", "-kept/g",
                        "=kept/g", "+kept/h", "=kept/h", "-blocked/b", "-isdir", "-quick", "=quick",
                        "+large", "=large"});
    // Each "=" line comes right after its file's own line, whatever the other workers print.
    std::vector<std::string> lines = Lines(move.out);
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i][0] == '=') {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(lines[i - 1].substr(1), lines[i].substr(1)) << move.out;
        }
}

TEST(DryRun, QuietPrintsNothingAndStatisticsCountWhatWouldHappen)
{
    TempTree tree;
    WriteFixture(tree);
    RunResult result = RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-m", "-e", "-w", "-n", "-v"});
    EXPECT_EQ(result.exitCode, 1);
    std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 4u) << result.out;
    EXPECT_EQ(lines[0], "Number of directories      : 5");
    EXPECT_EQ(lines[1], "Number of files            : 11");
    EXPECT_EQ(lines[2], "Number of updated files    : 7");
}
