// change_test.cpp: source files that change while the tool compares, copies and deletes them.
//
// The first tests stop the tool at a chosen call (the fault library's pause action), change the
// file at exactly that moment, and let it go on: the change lands inside the comparison, inside
// the copy, or between the copy and the deletion. The last one lets a writer change files at
// random during a whole move. In all of them a changed file must never be deleted from the
// source unless its latest content is at the destination, and no destination may hold anything
// but its old content or a whole version of its source.
#include "tests/reliability/harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace {

const size_t BIG = 300 * 1024; // several comparison chunks

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs the tool in the background, waits until it pauses at the rule's call, applies change,
// and lets it finish.
ToolRun RunPausedAt(const TempTree &tree, const std::string &rule,
                    const std::vector<std::string> &args, void (*change)(const TempTree &))
{
    std::string pauseDir = tree.Path("pause");
    mkdir(pauseDir.c_str(), 0755);
    RunOptions options;
    // call:occasion, then the action, then the rule's options.
    size_t split = rule.find(':', rule.find(':') + 1);
    options.faults = rule.substr(0, split) + ":pause=" + pauseDir +
                     (split == std::string::npos ? "" : rule.substr(split));
    options.timeoutSeconds = 60;
    ToolRun run;
    std::atomic<bool> finished(false);
    std::thread tool([&] {
        run = RunTool(tree.root, args, options);
        finished = true;
    });
    bool paused = false;
    for (int i = 0; i < 2000 && !paused && !finished; ++i) {
        paused = Exists(pauseDir + "/paused");
        if (!paused)
            usleep(10000);
    }
    if (paused)
        change(tree);
    int fd = open((pauseDir + "/resume").c_str(), O_WRONLY | O_CREAT, 0644);
    close(fd);
    tool.join();
    EXPECT_TRUE(paused) << "the tool never reached " << rule;
    return run;
}

struct ChangeCase {
    const char *name;
    const char *rule;                 // where the tool stops
    void (*change)(const TempTree &); // what happens to s/big.bin there
    bool equalAtStart;                // the destination starts equal to the source
    const char *line;                 // the report line for big.bin, "" for any
};

void RewriteHead(const TempTree &tree)
{
    int fd = open(tree.Path("s/big.bin").c_str(), O_WRONLY);
    std::string bytes = Bytes(99, 100);
    ASSERT_EQ(100, pwrite(fd, bytes.data(), bytes.size(), 0));
    close(fd);
}

void Append(const TempTree &tree)
{
    int fd = open(tree.Path("s/big.bin").c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(5, write(fd, "more\n", 5));
    close(fd);
}

void Truncate(const TempTree &tree) { ASSERT_EQ(0, truncate(tree.Path("s/big.bin").c_str(), 1000)); }

void Replace(const TempTree &tree)
{
    WriteFile(tree.root, "elsewhere/big.bin", Bytes(98, BIG));
    ASSERT_EQ(0, rename(tree.Path("elsewhere/big.bin").c_str(), tree.Path("s/big.bin").c_str()));
}

void Delete(const TempTree &tree) { ASSERT_EQ(0, unlink(tree.Path("s/big.bin").c_str())); }

const ChangeCase Cases[] = {
    // Inside the comparison, after the first chunk was read and found equal.
    {"head rewritten while compared", "pread:2:path=s/big", RewriteHead, true, "-big.bin"},
    {"appended while compared", "pread:2:path=s/big", Append, true, "-big.bin"},
    {"truncated while compared", "pread:2:path=s/big", Truncate, true, "-big.bin"},
    {"replaced while compared", "pread:2:path=s/big", Replace, true, "-big.bin"},
    {"deleted while compared", "pread:2:path=s/big", Delete, true, ""},
    // Inside the copy.
    {"rewritten while copied", "copy_file_range:1:path=s/big", RewriteHead, false, "-big.bin"},
    {"appended while copied", "copy_file_range:1:path=s/big", Append, false, "-big.bin"},
    {"replaced while copied", "copy_file_range:1:path=s/big", Replace, false, ""},
    // After the copy, before the source is deleted.
    {"appended before deletion", "fsync:1:path=d/big", Append, false, "+big.bin"},
    {"replaced before deletion", "fsync:1:path=d/big", Replace, false, "+big.bin"},
};

// Cases show by name in failure messages.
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
    usleep(20000); // the change below must show in the modification time

    ToolRun run = RunPausedAt(tree, c.rule, {"-s", "s", "-d", "d", "-u", "-e", "-t", "1"},
                              c.change);
    ASSERT_EQ(1, run.exitCode) << c.name << "\n" << Describe(run);
    if (*c.line) {
        EXPECT_EQ(std::string(c.line) + "\n", run.out) << c.name;
    }

    Files source = ReadFiles(tree.Path("s"));
    Files destination = ReadFiles(tree.Path("d"));
    // The destination holds its old content or a whole version of the source.
    const std::string &d = destination["big.bin"];
    EXPECT_TRUE(d == old || d == original || (source.count("big.bin") && d == source["big.bin"]))
        << c.name << ": destination holds " << d.size() << " bytes of something else";
    // The source's latest content survives: the writer's change is never deleted unseen.
    if (c.change != Delete) {
        EXPECT_TRUE(source.count("big.bin")) << c.name << ": the changed source was deleted";
    }
    EXPECT_TRUE(Temporaries(tree.Path("d")).empty()) << c.name;
}

std::string CaseName(const ::testing::TestParamInfo<ChangeCase> &info)
{
    std::string name;
    for (const char *p = info.param.name; *p; ++p)
        name += isalnum((unsigned char)*p) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Moments, Change, ::testing::ValuesIn(Cases), CaseName);

// A writer changes files at random for the whole of a move: appends, truncations, rewrites in
// place, replacements by rename, deletions and re-creations.
TEST(ConcurrentWriter, MoveNeverLosesAChangedFile)
{
    const int FILES = 1500, TOUCHED = 150, ROUNDS = 3;
    for (int round = 0; round < ROUNDS; ++round) {
        TempTree tree;
        std::string s = tree.Path("s"), d = tree.Path("d");
        std::mt19937 random(round);
        Scene before;
        for (int i = 0; i < FILES; ++i) {
            std::string name = "dir" + std::to_string(i % 20) + "/f" + std::to_string(i);
            size_t size = random() % 4 == 0 ? 70000 + random() % 100000 : random() % 5000;
            std::string content = Bytes(round * 100000 + i, size);
            WriteFile(s, name, content);
            before.source[name] = content;
            if (i % 3 == 0) {
                WriteFile(d, name, content); // equal
                before.destination[name] = content;
            } else if (i % 3 == 1) {
                std::string old = Bytes(round * 100000 + i + 7, size);
                WriteFile(d, name, old);
                before.destination[name] = old;
            }
        }
        usleep(20000);

        // Every version each touched file has had, and what the writer left of it last.
        std::map<std::string, std::set<std::string>> versions;
        std::map<std::string, std::string> last;
        std::map<std::string, bool> deletedLast;
        std::map<std::string, std::string> lastOp;
        std::vector<std::string> touched;
        for (int i = 0; i < TOUCHED; ++i) {
            int file = i * (FILES / TOUCHED);
            std::string name = "dir" + std::to_string(file % 20) + "/f" + std::to_string(file);
            touched.push_back(name);
            versions[name].insert(before.source.at(name));
            last[name] = before.source.at(name);
            deletedLast[name] = false;
        }
        std::atomic<bool> stop(false);
        std::thread writer([&] {
            std::mt19937 pick(round + 1000);
            unsigned serial = 0;
            while (!stop) {
                const std::string &name = touched[pick() % touched.size()];
                std::string path = s + "/" + name;
                bool present = Exists(path);
                std::string current = present ? tree.Read("s/" + name) : "";
                std::string next;
                bool done = false;
                unsigned op = present ? pick() % 5 : 5;
                lastOp[name] += "0123456789"[op];
                switch (op) {
                case 0: { // append
                    next = current + Bytes(++serial, 1 + pick() % 3000);
                    versions[name].insert(next);
                    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
                    if (fd >= 0) {
                        std::string more = next.substr(current.size());
                        done = write(fd, more.data(), more.size()) == (ssize_t)more.size();
                        close(fd);
                    }
                    break;
                }
                case 1: // truncate
                    next = current.substr(0, current.empty() ? 0 : pick() % current.size());
                    versions[name].insert(next);
                    done = truncate(path.c_str(), (off_t)next.size()) == 0;
                    break;
                case 2: { // rewrite in place
                    next = Bytes(++serial, current.size());
                    versions[name].insert(next);
                    int fd = open(path.c_str(), O_WRONLY);
                    if (fd >= 0) {
                        done = pwrite(fd, next.data(), next.size(), 0) == (ssize_t)next.size();
                        close(fd);
                    }
                    break;
                }
                case 3: // replace
                case 5: // re-create
                    next = Bytes(++serial, pick() % 90000);
                    WriteFile(tree.root, "staging/x", next);
                    versions[name].insert(next);
                    done = rename(tree.Path("staging/x").c_str(), path.c_str()) == 0;
                    break;
                default: // delete
                    if (unlink(path.c_str()) == 0)
                        deletedLast[name] = true;
                    break;
                }
                if (done) {
                    last[name] = next;
                    deletedLast[name] = false;
                }
                usleep(pick() % 2000);
            }
        });
        ToolRun run = RunTool(tree.root, {"-s", "s", "-d", "d", "-u", "-e", "-m", "-n"});
        stop = true;
        writer.join();
        ASSERT_EQ(1, run.exitCode) << Describe(run);

        Files destination = ReadFiles(d);
        for (const auto &file : before.source) {
            const std::string &name = file.first;
            if (Exists(s + "/" + name))
                continue; // whatever the writer left is still there
            bool changed = last.count(name) > 0;
            if (changed && deletedLast[name])
                continue; // the writer deleted it
            // Gone from the source: its latest content must be at the destination.
            const std::string &latest = changed ? last[name] : file.second;
            auto at = destination.find(name);
            EXPECT_TRUE(at != destination.end() && at->second == latest)
                << name << " was deleted without its latest content at the destination"
                << " (latest " << latest.size() << " bytes, destination "
                << (at == destination.end() ? std::string("missing")
                                            : std::to_string(at->second.size()) + " bytes, " +
                                                  (versions[name].count(at->second)
                                                       ? "an earlier version"
                                                       : "no version"))
                << ", last op " << lastOp[name] << ")";
        }
        for (const auto &file : destination) {
            auto old = before.destination.find(file.first);
            bool isOld = old != before.destination.end() && old->second == file.second;
            bool isVersion = versions.count(file.first)
                                 ? versions[file.first].count(file.second) > 0
                                 : before.source.count(file.first) &&
                                       before.source.at(file.first) == file.second;
            EXPECT_TRUE(isOld || isVersion) << "destination " << file.first << " is corrupt";
        }
        EXPECT_TRUE(Temporaries(d).empty());
    }
}

} // namespace
