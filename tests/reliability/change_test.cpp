// change_test.cpp: source files that change while the tool compares, copies and deletes them.
//
// Every test stops the tool at a chosen call (the fault library's pause action), changes the
// file at exactly that moment, and lets it go on. The moments are inside the comparison, inside
// the copy, between the copy and the deletion, and at the deletion itself, just before the
// source's name is removed or moved out of reach; the changes are those a writer makes: rewrites
// in place, appends, truncations, replacements by rename, deletions and re-creations. A changed
// file must never be deleted from the source, and no destination may hold anything but its old
// content or a whole version of its source. Further tests stop the deletion where it could leave
// a file under a set-aside name (a newer file takes the name, the run is killed) and check what
// that run and the next one do with it.
#include "tests/reliability/harness.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

const size_t BIG = 300 * 1024; // several comparison chunks

// The changes. Each returns whether it was made: while the tool deletes a file it holds a lease
// on it, and an open for writing then fails at once (O_NONBLOCK) rather than wait for it.
// *latest is what the file holds afterwards; it starts as what the file held before.
struct ChangeOp {
    const char *name;
    bool (*change)(const TempTree &tree, std::string *latest);
    bool visibleInPlace; // changes the size or the modification time of the file the tool has open
};

int OpenWriter(const TempTree &tree, int flags)
{
    return open(tree.Path("s/big.bin").c_str(), O_WRONLY | O_NONBLOCK | flags);
}

bool RewriteHead(const TempTree &tree, std::string *latest)
{
    int fd = OpenWriter(tree, 0);
    if (fd < 0)
        return false;
    std::string bytes = Bytes(99, 100);
    bool done = pwrite(fd, bytes.data(), bytes.size(), 0) == (ssize_t)bytes.size();
    close(fd);
    latest->replace(0, bytes.size(), bytes);
    return done;
}

bool Append(const TempTree &tree, std::string *latest)
{
    int fd = OpenWriter(tree, O_APPEND);
    if (fd < 0)
        return false;
    bool done = write(fd, "more\n", 5) == 5;
    close(fd);
    *latest += "more\n";
    return done;
}

bool Truncate(const TempTree &tree, std::string *latest)
{
    int fd = OpenWriter(tree, 0);
    if (fd < 0)
        return false;
    bool done = ftruncate(fd, 1000) == 0;
    close(fd);
    latest->resize(1000);
    return done;
}

bool Replace(const TempTree &tree, std::string *latest)
{
    *latest = Bytes(98, BIG);
    WriteFile(tree.root, "elsewhere/big.bin", *latest);
    return rename(tree.Path("elsewhere/big.bin").c_str(), tree.Path("s/big.bin").c_str()) == 0;
}

bool Delete(const TempTree &tree, std::string *latest)
{
    latest->clear();
    return unlink(tree.Path("s/big.bin").c_str()) == 0;
}

bool Recreate(const TempTree &tree, std::string *latest)
{
    if (unlink(tree.Path("s/big.bin").c_str()) != 0)
        return false;
    *latest = Bytes(97, 5000);
    WriteFile(tree.root, "s/big.bin", *latest);
    return true;
}

// What "cp -p" does over an existing file: the same file rewritten in place, with its old size
// and times put back. Only the change time tells.
bool RewriteKeepingTimes(const TempTree &tree, std::string *latest)
{
    struct stat before;
    if (stat(tree.Path("s/big.bin").c_str(), &before) != 0)
        return false;
    int fd = OpenWriter(tree, O_TRUNC);
    if (fd < 0)
        return false;
    *latest = Bytes(96, (size_t)before.st_size);
    bool done = write(fd, latest->data(), latest->size()) == (ssize_t)latest->size();
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    done = done && futimens(fd, times) == 0;
    close(fd);
    return done;
}

// Deleted and made anew with the old size and times. ext4 gives the new file the freed inode
// number at once, unless the old file is still open somewhere: then only its inode tells the
// two apart, and only while the tool holds the old one open.
bool RecreateKeepingTimes(const TempTree &tree, std::string *latest)
{
    std::string path = tree.Path("s/big.bin");
    struct stat before;
    if (stat(path.c_str(), &before) != 0 || unlink(path.c_str()) != 0)
        return false;
    *latest = Bytes(95, (size_t)before.st_size);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return false;
    bool done = write(fd, latest->data(), latest->size()) == (ssize_t)latest->size();
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    done = done && futimens(fd, times) == 0;
    close(fd);
    return done;
}

const ChangeOp Ops[] = {
    {"rewritten", RewriteHead, true},
    {"appended", Append, true},
    {"truncated", Truncate, true},
    {"rewritten keeping size and times", RewriteKeepingTimes, false},
    {"replaced", Replace, false},
    {"deleted", Delete, false},
    {"recreated", Recreate, false},
    {"recreated keeping size and times", RecreateKeepingTimes, false},
};

// The moments, as fault-library rules without their action.
struct Moment {
    const char *name;
    const char *rules;
    bool equal;     // reached when the destination starts equal to the source
    bool different; // reached when it starts different
    bool afterCopy; // the comparison and any copy are over: the line is decided
};

const Moment Moments[] = {
    // After the first chunk was read and found equal.
    {"while compared", "pread:2:path=s/big", true, true, false},
    {"while copied", "copy_file_range:1:path=s/big", false, true, false},
    // After the copy, while it is flushed to disk.
    {"before deletion", "fsync:1:path=d/big", false, true, true},
    // Just before the source's name is removed (unlink) or moved out of reach (rename).
    {"at its removal", "unlink:1:path=s/big;rename:1:path=s/big", true, true, true},
};

struct ChangeCase {
    std::string name;
    const ChangeOp *op;
    const Moment *moment;
    bool equalAtStart;
};

std::vector<ChangeCase> AllCases()
{
    std::vector<ChangeCase> cases;
    for (const Moment &moment : Moments) {
        for (bool equal : {true, false}) {
            if (!(equal ? moment.equal : moment.different))
                continue;
            for (const ChangeOp &op : Ops)
                cases.push_back({std::string(op.name) + " " + moment.name +
                                     (equal ? ", equal at start" : ", different at start"),
                                 &op, &moment, equal});
        }
    }
    return cases;
}

void PrintTo(const ChangeCase &c, std::ostream *out) { *out << c.name; }

class Change : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(Change, ChangedSourceIsNeverLost)
{
    const ChangeCase &c = GetParam();
    TempTree tree;
    std::string original = Bytes(1, BIG);
    WriteFile(tree.root, "s/big.bin", original);
    std::string old = original;
    if (!c.equalAtStart)
        old[BIG - 1] ^= 1;
    WriteFile(tree.root, "d/big.bin", old);
    usleep(20000); // a change below must show in the modification time

    std::string latest = original;
    bool changed = false;
    std::vector<bool> reached;
    Stop stop{c.moment->rules, [&] { changed = c.op->change(tree, &latest); }};
    ToolRun run = RunWithStops(tree.root, tree.root, {"-s", "s", "-d", "d", "-u", "-e", "-t", "1"},
                               {stop}, &reached);
    ASSERT_EQ(1, run.exitCode) << Describe(run);
    EXPECT_TRUE(reached[0]) << "the tool never reached " << c.moment->rules;
    if (c.moment->afterCopy) {
        EXPECT_EQ(c.equalAtStart ? "-big.bin\n" : "+big.bin\n", run.out);
    } else if (changed && c.op->visibleInPlace) {
        EXPECT_EQ("-big.bin\n", run.out) << "a comparison or copy of a changing file must fail";
    }
    if (!changed)
        latest = original;

    Files source = ReadFiles(tree.Path("s"));
    Files destination = ReadFiles(tree.Path("d"));
    const std::string &d = destination["big.bin"];
    EXPECT_TRUE(d == old || d == original || (changed && d == latest))
        << "the destination holds " << d.size() << " bytes of something else";
    if (changed && c.op->change != Delete) {
        // The writer's change is never deleted unseen, nor left half-way under another name.
        ASSERT_TRUE(source.count("big.bin")) << "the changed source was deleted";
        EXPECT_TRUE(source["big.bin"] == latest) << "the source lost its latest content";
    } else if (!source.count("big.bin") && c.op->change != Delete) {
        EXPECT_TRUE(d == original) << "the source is gone and the destination lacks it";
    }
    EXPECT_TRUE(Temporaries(tree.Path("s")).empty()) << "a set-aside file was left";
    EXPECT_TRUE(Temporaries(tree.Path("d")).empty());
}

std::string CaseName(const ::testing::TestParamInfo<ChangeCase> &info)
{
    std::string name;
    for (char c : info.param.name)
        name += isalnum((unsigned char)c) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Moments, Change, ::testing::ValuesIn(AllCases()), CaseName);

// A move of one file that is either equal at the destination already or copied there first.
struct OneFile {
    TempTree tree;
    std::string original = Bytes(1, BIG);
    std::string old;
    bool equal;

    explicit OneFile(bool equalAtStart) : equal(equalAtStart)
    {
        WriteFile(tree.root, "s/big.bin", original);
        old = original;
        if (!equal)
            old[BIG - 1] ^= 1;
        WriteFile(tree.root, "d/big.bin", old);
    }

    std::vector<std::string> SetAside() const { return Temporaries(tree.Path("s")); }
};

const std::vector<std::string> MoveOne = {"-s", "s", "-d", "d", "-u", "-e", "-t", "1"};

// Where the file system can rename without replacing, and where it cannot (the deletion then
// reserves its set-aside name with a placeholder, and puts a file back with a hard link).
struct FileSystemCase {
    const char *name;
    const char *faults;
};

const FileSystemCase FileSystems[] = {
    {"renames without replacing", ""},
    {"no renaming without replacing", "rename:*:EINVAL:noreplace"},
};

// A newer file is renamed over the source just before its name goes out of reach, and another
// takes the name before the first can be put back: the source's file, the first newcomer, stays
// under its set-aside name, the second keeps the name, and the line is "-". A later move never
// copies the set-aside file anywhere and keeps it, for the destination does not hold it.
TEST(SetAside, AFileThatCannotBePutBackKeepsItsSetAsideName)
{
    for (const FileSystemCase &fs : FileSystems) {
        for (bool equal : {true, false}) {
            SCOPED_TRACE(std::string(fs.name) + (equal ? ", equal at start" : ", copied"));
            OneFile one(equal);
            const std::string first = Bytes(5, 7000), second = "the newest file\n";
            std::vector<bool> reached;
            std::vector<Stop> stops = {
                {"unlink:1:path=s/big;rename:1:path=s/big",
                 [&] {
                     WriteFile(one.tree.root, "elsewhere/big.bin", first);
                     rename(one.tree.Path("elsewhere/big.bin").c_str(),
                            one.tree.Path("s/big.bin").c_str());
                 }},
                // The putting back: a rename, or the link that replaces it.
                {"rename:2:path=s/big;link:1:path=s/big",
                 [&] { WriteFile(one.tree.root, "s/big.bin", second); }},
            };
            ToolRun run = RunWithStops(one.tree.root, one.tree.root, MoveOne, stops, &reached,
                                       fs.faults);
            ASSERT_EQ(1, run.exitCode) << Describe(run);
            EXPECT_TRUE(reached[0] && reached[1]);
            EXPECT_EQ("-big.bin\n", run.out);
            EXPECT_EQ(second, one.tree.Read("s/big.bin"));
            std::vector<std::string> aside = one.SetAside();
            ASSERT_EQ(1u, aside.size()) << "the first newcomer is not kept aside";
            EXPECT_TRUE(first == one.tree.Read("s/" + aside[0]));
            EXPECT_TRUE(one.tree.Read("d/big.bin") == one.original);

            ToolRun later = RunTool(one.tree.root, MoveOne);
            ASSERT_EQ(1, later.exitCode) << Describe(later);
            EXPECT_EQ("+big.bin\n", later.out) << "the set-aside file must not be reported";
            EXPECT_EQ(second, one.tree.Read("d/big.bin"));
            EXPECT_EQ(std::vector<std::string>{aside[0]}, one.SetAside());
            EXPECT_TRUE(first == one.tree.Read("s/" + aside[0]));
            EXPECT_TRUE(Temporaries(one.tree.Path("d")).empty());
        }
    }
}

// A move killed after the source was set aside, before it was deleted, loses nothing. A later
// run without -e leaves the set-aside file alone; a later move deletes it, for the destination
// holds its content, and copies it nowhere, unless the destination changed meanwhile: then it
// is kept. Neither reports it.
TEST(SetAside, AMoveKilledWhileTheSourceIsSetAsideLosesNothing)
{
    for (const FileSystemCase &fs : FileSystems) {
        for (bool equal : {true, false}) {
            for (bool destinationChanged : {false, true}) {
                SCOPED_TRACE(std::string(fs.name) + (equal ? ", equal at start" : ", copied") +
                             (destinationChanged ? ", destination changed" : ""));
                OneFile one(equal);
                Scene before;
                before.source = ReadFiles(one.tree.Path("s"));
                before.destination = ReadFiles(one.tree.Path("d"));
                std::vector<bool> reached;
                Stop stop{"unlink:1:path=/.uptree-", nullptr, true};
                ToolRun run = RunWithStops(one.tree.root, one.tree.root, MoveOne, {stop},
                                           &reached, fs.faults);
                ASSERT_TRUE(reached[0] && run.killed) << Describe(run);
                CheckInvariants(before, one.tree.Path("s"), one.tree.Path("d"), run.out, true,
                                false, "killed while set aside");
                ASSERT_EQ(1u, one.SetAside().size());
                EXPECT_FALSE(one.tree.Exists("s/big.bin"));

                ToolRun compare = RunTool(one.tree.root, {"-s", "s", "-d", "d"});
                EXPECT_EQ("", compare.out);
                EXPECT_EQ(1u, one.SetAside().size());

                const std::string changed = "changed at the destination\n";
                if (destinationChanged)
                    WriteFile(one.tree.root, "d/big.bin", changed);
                ToolRun later = RunTool(one.tree.root, MoveOne);
                ASSERT_EQ(1, later.exitCode) << Describe(later);
                EXPECT_EQ("", later.out);
                EXPECT_EQ(destinationChanged ? 1u : 0u, one.SetAside().size());
                EXPECT_TRUE(one.tree.Read("d/big.bin") ==
                            (destinationChanged ? changed : one.original));
                Files destination = ReadFiles(one.tree.Path("d"));
                EXPECT_EQ(1u, destination.size()) << "the set-aside file reached the destination";
                if (!destinationChanged) {
                    EXPECT_TRUE(ReadFiles(one.tree.Path("s")).empty());
                }
            }
        }
    }
}

// A later move that removes an earlier run's set-aside file sets it aside in its turn; killed
// there, it leaves a second set-aside name, which must still be known as the same file's: the
// next move deletes it, for the destination holds its content.
TEST(SetAside, AMoveKilledAgainWhileRemovingASetAsideFileLosesNothing)
{
    for (const FileSystemCase &fs : FileSystems) {
        SCOPED_TRACE(fs.name);
        OneFile one(false);
        Scene before;
        before.source = ReadFiles(one.tree.Path("s"));
        before.destination = ReadFiles(one.tree.Path("d"));
        for (int kill = 1; kill <= 2; ++kill) {
            std::vector<bool> reached;
            Stop stop{"unlink:1:path=/.uptree-", nullptr, true};
            ToolRun run = RunWithStops(one.tree.root, one.tree.root, MoveOne, {stop}, &reached,
                                       fs.faults);
            ASSERT_TRUE(reached[0] && run.killed) << "kill " << kill << ": " << Describe(run);
            CheckInvariants(before, one.tree.Path("s"), one.tree.Path("d"), run.out, true, false,
                            "kill " + std::to_string(kill));
            ASSERT_EQ(1u, one.SetAside().size()) << "kill " << kill;
        }
        ToolRun last = RunTool(one.tree.root, MoveOne);
        ASSERT_EQ(1, last.exitCode) << Describe(last);
        EXPECT_EQ("", last.out);
        EXPECT_TRUE(ReadFiles(one.tree.Path("s")).empty()) << "the set-aside file was kept";
        EXPECT_TRUE(one.tree.Read("d/big.bin") == one.original);
    }
}

} // namespace
