// attributes_test.cpp: what -a keeps, on POSIX: a round trip whose destination the system's own
// tools (stat, getfattr, getfacl) find equal to its source, equal files that get their
// attributes back, the directories that the run creates, and what a destination cannot hold.
// The fixtures are made with setfattr and setfacl (Debian: attr, acl); the tests skip, saying
// why, without them. The owner part needs root, and is left out, saying why, otherwise.
#include "tests/e2e/runner.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <iostream>

namespace {

// Runs a shell command; its exit status, -1 when it did not exit.
int Shell(const std::string &command)
{
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a shell command printed on standard output.
std::string Output(const std::string &command)
{
    std::string text;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, got);
    pclose(pipe);
    return text;
}

std::string Quoted(const std::string &path)
{
    return "'" + path + "'";
}

bool HaveAttributeTools()
{
    return Shell("{ command -v setfattr && command -v getfattr && command -v setfacl && "
                 "command -v getfacl; } >/dev/null 2>&1") == 0;
}

#define SKIP_UNLESS_ATTRIBUTE_TOOLS()                                                        \
    do {                                                                                     \
        SKIP_UNLESS_POSIX_BUILD();                                                           \
        if (!HaveAttributeTools())                                                           \
            GTEST_SKIP() << "needs setfattr, getfattr, setfacl and getfacl (Debian: attr, acl)"; \
    } while (0)

// Everything that -a keeps of every entry under root, in the words of the system's tools, by
// path relative to root (sorted, so that two trees list alike): the mode in octal, owner, group,
// size, modification time to the nanosecond and allocated blocks (stat), the extended
// attributes (getfattr, every namespace) and the ACLs (getfacl). Access times are left out:
// reading a source file for its copy moves its own.
std::string Attributes(const std::string &root)
{
    std::string list = "cd " + Quoted(root) + " && find . -mindepth 1 | LC_ALL=C sort";
    return Output(list + " | xargs -d '\\n' stat -c '%n %a %u:%g %s %y %b'") +
           Output(list + " | xargs -d '\\n' getfattr -h -d -m - 2>/dev/null") +
           Output(list + " | xargs -d '\\n' getfacl -p 2>/dev/null");
}

const char *const OldTime = "2001-02-03 04:05:06.123456789";

} // namespace

// The round trip: modes 700 and 4755, an old modification time on a file and a directory, an
// extended attribute, an access ACL and a default ACL, a foreign owner (as root) and a 1 GiB
// sparse file. The destination root has a default ACL of its own, which every new file there
// inherits and the copies must shed, for their sources have none. A second run finds nothing
// to do and changes nothing.
TEST(KeepAttributes, RoundTripGivesTheSourcesAttributes)
{
    SKIP_UNLESS_ATTRIBUTE_TOOLS();
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/private/notes", "only mine");
    tree.Write("src/tools/run", "#!/bin/sh\necho run\n");
    tree.Write("src/tools/plain", "plain");
    tree.Write("src/shared/readme", "for the group");
    tree.Write("src/old/letter", "from 2001");
    WriteSparse(tree, "src/disk.img", 1LL << 30,
                {{0, "boot"}, {512LL << 20, "middle"}, {(1LL << 30) - 4, "end."}});
    tree.MakeDir("dst");
    bool root = geteuid() == 0;
    std::string s = tree.Path("src");
    // The owner first: a change of owner clears the set-ID bits.
    if (root)
        ASSERT_EQ(Shell("chown 1234:2345 " + Quoted(s + "/tools/run") + " " +
                        Quoted(s + "/tools")), 0);
    else
        std::cout << "[ skipped  ] the foreign owner: only root can give files to another user\n";
    ASSERT_EQ(Shell("cd " + Quoted(s) + " && chmod 600 private/notes && chmod 700 private && "
                    "chmod 4755 tools/run && setfattr -n user.origin -v workshop tools/run && "
                    "setfattr -n user.empty tools/plain && setfattr -n user.origin -v attic old && "
                    "setfacl -m u:4321:r private/notes && setfacl -d -m g:2345:rx shared && "
                    "setfacl -d -m u:4321:rwx " + Quoted(tree.Path("dst")) + " && "
                    "touch -h -d '" + OldTime + "' old/letter old tools/run"), 0);

    RunResult update = RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-m", "-a"}, 120);
    ExpectReport(update, {"+private/notes", "+tools/run", "+tools/plain", "+shared/readme",
                          "+old/letter", "+disk.img"});
    std::string source = Attributes(s);
    ASSERT_NE(source.find("user.origin=\"workshop\""), std::string::npos) << source;
    ASSERT_NE(source.find("default:group:2345:r-x"), std::string::npos) << source;
    ASSERT_NE(source.find("./tools/run 4755"), std::string::npos) << source;
    EXPECT_EQ(Attributes(tree.Path("dst")), source);
    // The holes stayed holes: the copy holds a few blocks, not a gigabyte.
    struct stat disk;
    ASSERT_EQ(stat(tree.Path("dst/disk.img").c_str(), &disk), 0);
    EXPECT_LT(disk.st_blocks, 1024) << "the sparse file was filled";

    RunResult again = RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-m", "-a"}, 120);
    ExpectReport(again, {"-private/notes", "-tools/run", "-tools/plain", "-shared/readme",
                         "-old/letter", "-disk.img"});
    EXPECT_EQ(Attributes(tree.Path("dst")), source);
}

// Without -a the copies are as they always were: permission bits and times, no set-ID bit, no
// extended attribute, holes filled, directories no more open than their source but with write
// permission for their owner, and never the source directory's times.
TEST(KeepAttributes, WithoutTheOptionCopiesKeepOnlyPermissionsAndTimes)
{
    SKIP_UNLESS_ATTRIBUTE_TOOLS();
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/ro/run", "run");
    WriteSparse(tree, "src/disk.img", 8 << 20, {{0, "x"}});
    tree.MakeDir("dst");
    std::string s = tree.Path("src");
    ASSERT_EQ(Shell("cd " + Quoted(s) + " && chmod 4755 ro/run && setfattr -n user.a -v b ro/run "
                    "&& touch -d '" + OldTime + "' ro/run ro && chmod 555 ro"), 0);
    RunResult update = RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-m"});
    ExpectReport(update, {"+ro/run", "+disk.img"});
    struct stat run, dir, disk, sourceDir;
    ASSERT_EQ(stat(tree.Path("dst/ro/run").c_str(), &run), 0);
    ASSERT_EQ(stat(tree.Path("dst/ro").c_str(), &dir), 0);
    ASSERT_EQ(stat(tree.Path("dst/disk.img").c_str(), &disk), 0);
    ASSERT_EQ(stat(tree.Path("src/ro").c_str(), &sourceDir), 0);
    EXPECT_EQ(run.st_mode & 07777, 0755u);
    EXPECT_EQ(dir.st_mode & 07777, 0755u);
    EXPECT_NE(dir.st_mtim.tv_sec, sourceDir.st_mtim.tv_sec);
    EXPECT_EQ(Output("getfattr -d " + Quoted(tree.Path("dst/ro/run")) + " 2>/dev/null"), "");
    EXPECT_GE(disk.st_blocks, (8 << 20) / 512) << "copies without -a fill holes, as before";
    chmod(tree.Path("src/ro").c_str(), 0755); // so that the tree can be removed as any user
}

// Files whose bytes are equal: under -u -a the destination gets each attribute of its source
// that differs, and its line stays "-"; without -a, or without -u, nothing is touched. A
// destination that is a link to an equal file is left alone, and so is what it leads to.
TEST(KeepAttributes, EqualFilesGetTheirSourcesAttributesBack)
{
    SKIP_UNLESS_ATTRIBUTE_TOOLS();
    struct Case {
        const char *what;
        std::string sourceSetUp;      // run in the source root on the file "f"
        std::string destinationSetUp; // run in the destination root on "f"
        bool needsRoot;
    };
    const std::vector<Case> cases = {
        {"mode", "chmod 640 f", "chmod 604 f", false},
        {"set-ID mode", "chmod 2755 f", "chmod 755 f", false},
        {"modification time", "touch -d '2001-02-03 04:05:06.5' f", "", false},
        {"extended attribute missing", "setfattr -n user.x -v 1 f", "", false},
        {"extended attribute extra", "", "setfattr -n user.x -v 1 f", false},
        {"extended attribute value", "setfattr -n user.x -v 1 f", "setfattr -n user.x -v 2 f",
         false},
        {"access ACL", "setfacl -m u:4321:rw f", "", false},
        {"owner", "chown 1234:2345 f", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) {
            std::cout << "[ skipped  ] " << c.what << ": only root can give files to another user\n";
            continue;
        }
        TempTree tree;
        CopyUsage(tree);
        tree.Write("src/f", "same bytes");
        tree.Write("dst/f", "same bytes");
        tree.Write("outside/f", "same bytes");
        tree.Write("src/linked", "same bytes");
        ASSERT_EQ(symlink(tree.Path("outside/f").c_str(), tree.Path("dst/linked").c_str()), 0);
        ASSERT_EQ(Shell("cd " + Quoted(tree.Path("src")) + " && touch -d '2002-01-01' f && " +
                        (c.sourceSetUp.empty() ? "true" : c.sourceSetUp) + " && cp -a f linked"),
                  0);
        ASSERT_EQ(Shell("cd " + Quoted(tree.Path("dst")) + " && touch -d '2002-01-01' f && " +
                        (c.destinationSetUp.empty() ? "true" : c.destinationSetUp)),
                  0);
        // What -a gives f, as the system's tools show it.
        auto of = [](const std::string &root) {
            return Output("cd " + Quoted(root) + " && stat -c '%a %u:%g %y' f && "
                          "getfattr -d -m - f 2>/dev/null; getfacl f 2>/dev/null");
        };
        std::string before = Attributes(tree.Path("dst"));
        std::string outside = Attributes(tree.Path("outside"));
        ASSERT_NE(of(tree.Path("dst")), of(tree.Path("src")))
            << "the case must start with attributes that differ";

        for (const char *alone : {"-u", "-a"}) {
            RunResult run = RunUptree(tree, {"-s", "src", "-d", "dst", alone});
            ExpectReport(run, {"-f", "-linked"});
            EXPECT_EQ(Attributes(tree.Path("dst")), before) << alone << " alone changed it";
        }
        RunResult run = RunUptree(tree, {"-s", "src", "-d", "dst", "-u", "-a"});
        ExpectReport(run, {"-f", "-linked"});
        EXPECT_EQ(of(tree.Path("dst")), of(tree.Path("src")));
        EXPECT_EQ(Attributes(tree.Path("outside")), outside) << "a link was followed";
    }
}

// A directory that -m or -c creates gets its source's mode and times once its contents are in,
// even a source directory without write permission for its owner, nested ones too; one that
// existed keeps its own. The copy tree's directories get them as the destination's do.
TEST(KeepAttributes, CreatedDirectoriesGetTheirSourcesModeAndTimesAfterTheirContents)
{
    SKIP_UNLESS_ATTRIBUTE_TOOLS();
    TempTree tree;
    CopyUsage(tree);
    tree.Write("src/locked/inner/file", "deep");
    tree.Write("src/locked/file", "shallow");
    tree.Write("src/kept/file", "new");
    tree.MakeDir("dst/kept");
    tree.MakeDir("copy");
    std::string s = tree.Path("src");
    ASSERT_EQ(Shell("cd " + Quoted(s) + " && setfattr -n user.tag -v deep locked/inner && "
                    "touch -d '" + OldTime + "' locked/inner locked kept && "
                    "chmod 500 locked/inner && chmod 550 locked && chmod 700 kept && "
                    "chmod 751 " + Quoted(tree.Path("dst/kept"))), 0);

    RunResult run = RunUptree(tree, {"-s", "src", "-d", "dst", "-c", "copy", "-u", "-m", "-a"});
    ExpectReport(run, {"+locked/inner/file", "+locked/file", "+kept/file"});
    EXPECT_EQ(tree.Read("dst/locked/inner/file"), "deep");
    EXPECT_EQ(tree.Read("copy/locked/inner/file"), "deep");
    auto line = [&](const std::string &root, const std::string &path) {
        return Output("cd " + Quoted(root) + " && stat -c '%a %y' " + Quoted(path) +
                      " && getfattr -d " + Quoted(path) + " 2>/dev/null");
    };
    for (const char *path : {"locked", "locked/inner"}) {
        SCOPED_TRACE(path);
        std::string source = line(s, path);
        EXPECT_NE(source.find("2001-02-03"), std::string::npos) << source;
        EXPECT_EQ(line(tree.Path("dst"), path), source);
        EXPECT_EQ(line(tree.Path("copy"), path), source);
    }
    struct stat kept;
    ASSERT_EQ(stat(tree.Path("dst/kept").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 07777, 0751u) << "a directory that existed was changed";
    EXPECT_EQ(line(tree.Path("copy"), "kept"), line(s, "kept")) << "the copy tree made this one";
    Shell("chmod -R u+w " + Quoted(tree.root)); // so that the tree can be removed as any user
}

// A destination that holds no extended attributes (ramfs, mounted for the test, which needs
// root): the files are copied as without -a, and each one that lost an attribute is told on
// standard error, its path escaped as in a report line, under -n too; the copy tree's copy of
// the same file tells it again.
TEST(KeepAttributes, WhatTheDestinationCannotHoldIsToldAndCostsNoFile)
{
    SKIP_UNLESS_ATTRIBUTE_TOOLS();
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a file system without extended attributes needs root";
    TempTree tree;
    CopyUsage(tree);
    tree.MakeDir("dst");
    tree.MakeDir("copy");
    std::string mounts = Quoted(tree.Path("dst")) + " " + Quoted(tree.Path("copy"));
    // Unmounted on every way out of the test, before the tree is removed.
    struct Unmount {
        std::string mounts;
        ~Unmount() { Shell("umount " + mounts + " >/dev/null 2>&1"); }
    } unmount{mounts};
    if (Shell("for m in " + mounts + "; do mount -t ramfs ramfs \"$m\" || exit 1; done "
              ">/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ramfs cannot be mounted here";
    tree.Write("src/line\nbreak", "tagged");
    tree.Write("src/plain", "nothing lost");
    ASSERT_EQ(setxattr(tree.Path("src/line\nbreak").c_str(), "user.tag", "1", 1, 0), 0);

    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "-n" : "with report lines");
        Shell("rm -f " + Quoted(tree.Path("dst")) + "/* " + Quoted(tree.Path("copy")) + "/*");
        std::vector<std::string> args = {"-s", "src", "-d", "dst", "-c", "copy", "-u", "-a"};
        if (quiet)
            args.push_back("-n");
        RunResult run = RunUptreeTelling(tree, args);
        ExpectReport(run, quiet ? std::vector<std::string>{}
                                : std::vector<std::string>{"+line\\012break", "+plain"});
        EXPECT_EQ(run.err, "Attributes not kept: line\\012break\n"
                           "Attributes not kept: line\\012break\n");
        EXPECT_EQ(tree.Read("dst/line\nbreak"), "tagged");
        EXPECT_EQ(tree.Read("copy/line\nbreak"), "tagged");
        EXPECT_EQ(tree.Read("dst/plain"), "nothing lost");
    }
}
