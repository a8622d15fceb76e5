// exfat_test.cpp: a destination on a case-insensitive file system.
//
// An exFAT image is made with mkfs.exfat and mounted through FUSE (mount.exfat-fuse) on a loop
// device. Two source files whose names differ only in case, README and Readme, fold to one
// destination file there, and so do names that differ in the case of other letters, Ä.txt and
// ä.txt, Café and CAFÉ, Ж.txt and ж.txt. A move must lose neither: the first one written takes
// the destination, the second is reported "-" and stays in the source. Names that exFAT keeps
// apart (a composed and a decomposed é) stay two files, both moved. Under -a, what exFAT cannot
// hold (extended attributes, another owner, set-ID bits) is told and costs no file. The test is
// skipped, with the reason, where the tools are missing or the image cannot be mounted (no
// root, no /dev/fuse, no loop devices).
#include "tests/reliability/harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace {

int Shell(const std::string &command)
{
    int status = system(("{ " + command + "; } >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ExfatMount {
    std::string image, mountPoint, loop, why;
    bool mounted = false;

    explicit ExfatMount(const TempTree &tree)
    {
        image = tree.Path("exfat.img");
        mountPoint = tree.Path("mnt");
        mkdir(mountPoint.c_str(), 0755);
        if (Shell("command -v mkfs.exfat && command -v mount.exfat-fuse && command -v losetup")) {
            why = "mkfs.exfat, mount.exfat-fuse or losetup is missing (Debian: exfatprogs, "
                  "exfat-fuse, mount)";
            return;
        }
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
            why = "mounting an exFAT image needs root and /dev/fuse";
            return;
        }
        if (Shell("truncate -s 64M '" + image + "' && mkfs.exfat '" + image + "'")) {
            why = "mkfs.exfat failed";
            return;
        }
        // exfat-fuse run by root asks for a block device, so the image goes on a loop device.
        char buffer[256] = {};
        FILE *out = popen(("losetup -f --show '" + image + "' 2>/dev/null").c_str(), "r");
        if (out) {
            if (!fgets(buffer, sizeof buffer, out))
                buffer[0] = 0;
            pclose(out);
        }
        loop = buffer;
        loop.erase(std::remove(loop.begin(), loop.end(), '\n'), loop.end());
        if (loop.empty()) {
            why = "no loop device could be set up for the image";
            return;
        }
        if (Shell("mount.exfat-fuse '" + loop + "' '" + mountPoint + "'")) {
            why = "mount.exfat-fuse could not mount the image";
            return;
        }
        mounted = true;
    }

    ~ExfatMount()
    {
        if (mounted) {
            Shell("fusermount3 -u '" + mountPoint + "' || umount '" + mountPoint + "'");
            // The file system's process writes its last blocks as it ends; the loop device
            // must not be let go (and handed to another image) before.
            for (int i = 0; i < 500 && Shell("fuser -s '" + loop + "'") == 0; ++i)
                usleep(10000);
        }
        if (!loop.empty())
            Shell("losetup -d '" + loop + "'");
    }
};

void KilledMovesLeaveNoTemporaries(const ExfatMount &exfat);
void NonAsciiNamesLoseNothing(const ExfatMount &exfat);
void AttributesThatExfatCannotHoldAreTold(const ExfatMount &exfat);
void QuickCheckReadsWhatCoarseTimesRounded(const ExfatMount &exfat);

// One test, so that one image is mounted at a time: loop devices are shared by the machine.
TEST(CaseInsensitiveDestination, FoldedNamesAndKilledMovesLoseNothing)
{
    TempTree tree;
    ExfatMount exfat(tree);
    if (!exfat.mounted)
        GTEST_SKIP() << exfat.why;
    // The destination really folds case.
    WriteFile(exfat.mountPoint, "probe", "x");
    ASSERT_TRUE(tree.Exists("mnt/PROBE")) << "the exFAT mount does not fold case";
    unlink((exfat.mountPoint + "/probe").c_str());

    for (int variant = 0; variant < 8; ++variant) {
        bool withDestination = variant & 1;
        // The destination already holds README's content, so README is taken as unchanged
        // (and deleted under -e) while Readme would replace that content.
        bool withEqualDestination = variant & 4;
        std::string workers = variant & 2 ? "8" : "1";
        TempTree source;
        RemoveTree(exfat.mountPoint + "/d");
        mkdir((exfat.mountPoint + "/d").c_str(), 0755);
        WriteFile(source.root, "s/README", "upper case, the longer one\n");
        WriteFile(source.root, "s/Readme", "mixed case\n");
        WriteFile(source.root, "s/docs/Notes.txt", "notes\n");
        WriteFile(source.root, "s/docs/NOTES.TXT", "NOTES, shouting\n");
        WriteFile(source.root, "s/plain.txt", "nothing special\n");
        WriteFile(source.root, "s/Dir/inner.txt", "in Dir\n");
        WriteFile(source.root, "s/dir/inner.txt", "in dir, lower case\n");
        if (withEqualDestination)
            WriteFile(exfat.mountPoint, "d/README", "upper case, the longer one\n");
        else if (withDestination)
            WriteFile(exfat.mountPoint, "d/readme", "an old readme\n");
        Files original = ReadFiles(source.Path("s"));

        ToolRun run = RunTool(source.root, {"-s", "s", "-d", exfat.mountPoint + "/d", "-u",
                                            "-e", "-m", "-t", workers});
        ASSERT_EQ(1, run.exitCode) << Describe(run);
        Files left = ReadFiles(source.Path("s"));
        Files destination = ReadFiles(exfat.mountPoint + "/d");
        // Every source content is in the source or in the destination, and each destination
        // file holds exactly one source's content.
        for (const auto &file : original) {
            bool kept = left.count(file.first) && left[file.first] == file.second;
            bool moved = false;
            for (const auto &there : destination)
                moved = moved || there.second == file.second;
            EXPECT_TRUE(kept || moved) << file.first << " was lost, variant " << variant;
        }
        EXPECT_EQ(1u, left.count("README") + left.count("Readme")) << "one README stays";
        for (const char *name : {"README", "Readme", "docs/Notes.txt", "docs/NOTES.TXT",
                                 "Dir/inner.txt", "dir/inner.txt"}) {
            if (left.count(name)) {
                EXPECT_NE(std::string::npos, run.out.find("-" + std::string(name) + "\n"))
                    << name << " is kept, so its line must say so\n" << run.out;
            }
        }
        EXPECT_EQ(1u, left.count("docs/Notes.txt") + left.count("docs/NOTES.TXT"));
        EXPECT_EQ(1u, left.count("Dir/inner.txt") + left.count("dir/inner.txt"));
        EXPECT_FALSE(left.count("plain.txt"));
        EXPECT_EQ(4u, destination.size());
        EXPECT_TRUE(Temporaries(exfat.mountPoint + "/d").empty());
    }
    RemoveTree(exfat.mountPoint + "/d");
    NonAsciiNamesLoseNothing(exfat);
    KilledMovesLeaveNoTemporaries(exfat);
    AttributesThatExfatCannotHoldAreTold(exfat);
    QuickCheckReadsWhatCoarseTimesRounded(exfat);
}

// exFAT holds no extended attributes, no owner but the mount's and no set-ID bits. Under -a
// every file is still copied (and reported as without -a), and each one that lost something is
// told on standard error; a file that exFAT holds as it is, and a second run over equal files
// that still cannot get what is missing, tell the same. The test runs as root (the mount needs
// it), so the foreign owner is one that root could not give.
void AttributesThatExfatCannotHoldAreTold(const ExfatMount &exfat)
{
    TempTree source;
    std::string d = exfat.mountPoint + "/d";
    RemoveTree(d);
    mkdir(d.c_str(), 0755);
    WriteFile(source.root, "s/tagged", "with an extended attribute");
    WriteFile(source.root, "s/setid", "set-user-ID");
    WriteFile(source.root, "s/foreign", "another user's");
    WriteFile(source.root, "s/plain", "nothing exFAT lacks");
    WriteFile(source.root, "s/sub/file", "in a tagged directory");
    ASSERT_EQ(Shell("cd '" + source.Path("s") + "' && setfattr -n user.tag -v 1 tagged && "
                    "setfattr -n user.tag -v 2 sub && chmod 4755 setid && "
                    "chown 1234:2345 foreign"), 0)
        << "needs setfattr (Debian: attr)";
    const std::vector<std::string> told = {
        "Attributes not kept: foreign", "Attributes not kept: setid",
        "Attributes not kept: sub", "Attributes not kept: tagged"};

    ToolRun run = RunTool(source.root, {"-s", "s", "-d", d, "-u", "-m", "-a"});
    ASSERT_EQ(1, run.exitCode) << Describe(run);
    std::vector<std::string> out = SortedLines(run.out), err = SortedLines(run.err);
    EXPECT_EQ(out, (std::vector<std::string>{"+foreign", "+plain", "+setid", "+sub/file",
                                             "+tagged"}));
    EXPECT_EQ(err, told);
    Files original = ReadFiles(source.Path("s"));
    EXPECT_EQ(ReadFiles(d), original) << "a file was lost for its attributes";
    EXPECT_TRUE(Temporaries(d).empty());

    // The equal files are given what can be given again; what cannot is told again, but the
    // directory, which this run did not create, is left as it is.
    run = RunTool(source.root, {"-s", "s", "-d", d, "-u", "-m", "-a"});
    ASSERT_EQ(1, run.exitCode) << Describe(run);
    EXPECT_EQ(SortedLines(run.out), (std::vector<std::string>{"-foreign", "-plain", "-setid",
                                                              "-sub/file", "-tagged"}));
    EXPECT_EQ(SortedLines(run.err),
              (std::vector<std::string>{"Attributes not kept: foreign",
                                        "Attributes not kept: setid",
                                        "Attributes not kept: tagged"}));
    RemoveTree(d);
}

// exFAT keeps modification times far coarser than the source's nanoseconds, so the update's
// copies get rounded times, which never equal the source's exactly: the quick check then reads
// such files, as the README says. A destination given other bytes of the same size, its
// rounded time put back, is found changed under -q (a check with a tolerance would take it as
// unchanged, and -e would delete its source).
void QuickCheckReadsWhatCoarseTimesRounded(const ExfatMount &exfat)
{
    TempTree source;
    std::string destination = exfat.mountPoint + "/q";
    RemoveTree(destination);
    mkdir(destination.c_str(), 0755);
    WriteFile(source.root, "s/a.txt", "quick check\n");
    struct timespec times[2] = {{0, UTIME_OMIT}, {1718000000, 123456700}};
    ASSERT_EQ(utimensat(AT_FDCWD, source.Path("s/a.txt").c_str(), times, 0), 0);
    ToolRun update = RunTool(source.root, {"-s", "s", "-d", destination, "-u"});
    ASSERT_EQ(update.out, "+a.txt\n") << Describe(update);

    std::string copy = destination + "/a.txt";
    struct stat st;
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_FALSE(st.st_mtim.tv_sec == 1718000000 && st.st_mtim.tv_nsec == 123456700)
        << "exFAT kept the time to the nanosecond";
    ToolRun quick = RunTool(source.root, {"-s", "s", "-d", destination, "-q"});
    EXPECT_EQ(quick.out, "-a.txt\n") << Describe(quick);

    WriteFile(exfat.mountPoint, "q/a.txt", "QUICK CHECK\n");
    struct timespec rounded[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), rounded, 0), 0);
    quick = RunTool(source.root, {"-s", "s", "-d", destination, "-q", "-e"});
    EXPECT_EQ(quick.out, "+a.txt\n") << Describe(quick);
    EXPECT_TRUE(source.Exists("s/a.txt"));
    RemoveTree(destination);
}

// Whether the exFAT mount takes the two names for one file: what the guard must respect.
bool FoldsTogether(const ExfatMount &exfat, const std::string &first, const std::string &second)
{
    std::string probe = exfat.mountPoint + "/probe";
    RemoveTree(probe);
    mkdir(probe.c_str(), 0755);
    WriteFile(probe, first, "x");
    bool folds = access((probe + "/" + second).c_str(), F_OK) == 0;
    RemoveTree(probe);
    return folds;
}

// Pairs of names that differ beyond ASCII letters, side by side in one directory and as two
// sibling directories, moved and updated with one worker and with eight. Where exFAT folds a
// pair together, the destination holds one of the two contents and the other file is reported
// "-" and kept in the source; where it does not, both are handled as any two files.
void NonAsciiNamesLoseNothing(const ExfatMount &exfat)
{
    struct Pair {
        std::string first, second;
    };
    const std::string eAcute = "\xC3\xA9", eDecomposed = "e\xCC\x81";
    const std::vector<Pair> pairs = {
        {"\xC3\x84.txt", "\xC3\xA4.txt"},                         // Ä.txt, ä.txt
        {"Caf" + eAcute, "CAF\xC3\x89"},                            // Café, CAFÉ
        {"\xD0\x96.txt", "\xD0\xB6.txt"},                         // Ж.txt, ж.txt
        {"caf" + eAcute + ".txt", "caf" + eDecomposed + ".txt"},    // composed, decomposed é
        {"\xC3\x84/inner.txt", "\xC3\xA4/inner.txt"},             // directories Ä and ä
        {"\xD0\x96/inner.txt", "\xD0\xB6/inner.txt"},             // directories Ж and ж
        {eAcute + "/inner.txt", eDecomposed + "/inner.txt"},        // directories é and é
    };
    std::vector<bool> folds;
    for (const Pair &pair : pairs) {
        std::string a = pair.first.substr(0, pair.first.find('/'));
        std::string b = pair.second.substr(0, pair.second.find('/'));
        folds.push_back(FoldsTogether(exfat, a, b));
        std::cout << "[ figures  ] exFAT " << (folds.back() ? "folds " : "keeps apart ") << a
                  << " and " << b << "\n";
    }

    for (int variant = 0; variant < 8; ++variant) {
        bool erase = variant & 1;
        std::string workers = variant & 2 ? "8" : "1";
        // The destination already holds the first file's content under the second one's
        // name: whichever is handled first, the other must not replace what is there.
        bool withEqualDestination = variant & 4;
        std::string what = std::string(erase ? "-u -e" : "-u") + " -t " + workers +
                           (withEqualDestination ? " with equal destinations" : "");
        TempTree source;
        std::string d = exfat.mountPoint + "/d";
        RemoveTree(d);
        mkdir(d.c_str(), 0755);
        for (size_t i = 0; i < pairs.size(); ++i) {
            WriteFile(source.root, "s/" + pairs[i].first, "first of pair " + std::to_string(i));
            WriteFile(source.root, "s/" + pairs[i].second, "second of pair " + std::to_string(i));
            if (withEqualDestination && folds[i])
                WriteFile(d, pairs[i].second, "first of pair " + std::to_string(i));
        }
        WriteFile(source.root, "s/plain.txt", "nothing special\n");
        Files original = ReadFiles(source.Path("s"));

        std::vector<std::string> args = {"-s", "s", "-d", d, "-u", "-m", "-t", workers};
        if (erase)
            args.push_back("-e");
        ToolRun run = RunTool(source.root, args);
        ASSERT_EQ(1, run.exitCode) << what << "\n" << Describe(run);
        Files left = ReadFiles(source.Path("s"));
        Files destination = ReadFiles(d);
        auto sign = [&](const std::string &path) {
            if (run.out.find("+" + path + "\n") != std::string::npos)
                return '+';
            return run.out.find("-" + path + "\n") != std::string::npos ? '-' : '?';
        };
        for (size_t i = 0; i < pairs.size(); ++i) {
            const std::string &a = pairs[i].first, &b = pairs[i].second;
            std::string context = what + ": " + a + " and " + b + "\n" + run.out;
            if (!folds[i]) {
                EXPECT_EQ('+', sign(a)) << context;
                EXPECT_EQ('+', sign(b)) << context;
                EXPECT_EQ(original[a], destination[a]) << context;
                EXPECT_EQ(original[b], destination[b]) << context;
                EXPECT_EQ(erase ? 0u : 2u, left.count(a) + left.count(b)) << context;
                continue;
            }
            // One destination file, holding one of the two contents; the file whose content
            // is not there is reported "-" and kept.
            EXPECT_EQ(1u, destination.count(a) + destination.count(b)) << context;
            std::string there = destination.count(a) ? destination[a] : destination[b];
            EXPECT_TRUE(there == original[a] || there == original[b]) << context;
            for (const std::string &path : {a, b}) {
                if (original[path] == there)
                    continue;
                EXPECT_EQ('-', sign(path)) << path << " was replaced; " << context;
                EXPECT_EQ(original[path], left[path]) << path << " was lost; " << context;
            }
            EXPECT_EQ(erase ? 1u : 2u, left.count(a) + left.count(b)) << context;
        }
        EXPECT_EQ(erase ? 0u : 1u, left.count("plain.txt")) << what;
        EXPECT_TRUE(Temporaries(d).empty()) << what;
    }
    RemoveTree(exfat.mountPoint + "/d");
}

// Without unnamed temporary files (exFAT has none) every copy goes through a named temporary;
// a move killed in the middle of copies leaves some behind, and the runs after it must remove
// them as they copy those files again.
void KilledMovesLeaveNoTemporaries(const ExfatMount &exfat)
{
    TempTree source;
    std::string d = exfat.mountPoint + "/d";
    mkdir(d.c_str(), 0755);
    Scene before;
    for (int i = 0; i < 300; ++i) {
        std::string name = "dir" + std::to_string(i % 5) + "/file" + std::to_string(i);
        std::string content = Bytes(i, i % 10 == 0 ? 400000 + i : 3000 + i);
        WriteFile(source.root, "s/" + name, content);
        before.source[name] = content;
        if (i % 2) {
            std::string old = Bytes(i + 5000, content.size() / 2);
            WriteFile(d, name, old);
            before.destination[name] = old;
        }
    }
    const std::vector<std::string> args = {"-s", "s", "-d", d, "-u", "-e", "-m"};
    int kills = 0;
    for (int i = 0; i < 20; ++i) {
        RunOptions options;
        options.killAfterMicros = 5000 + i * 7000;
        ToolRun run = RunTool(source.root, args, options);
        if (!run.killed)
            break;
        ++kills;
        CheckInvariants(before, source.Path("s"), d, run.out, true, false,
                        "kill " + std::to_string(kills));
    }
    ToolRun final = RunTool(source.root, args);
    ASSERT_EQ(1, final.exitCode) << Describe(final);
    CheckInvariants(before, source.Path("s"), d, final.out, true, false, "final run");
    std::string left;
    for (const auto &file : ReadFiles(source.Path("s")))
        left += " " + file.first;
    EXPECT_TRUE(left.empty()) << "left in the source:" << left;
    EXPECT_TRUE(before.source == ReadFiles(d)) << "the destination does not equal the source";
    EXPECT_TRUE(Temporaries(d).empty());
    std::cout << "[ figures  ] exFAT destination killed " << kills << " times\n";
    EXPECT_GE(kills, 1);
}

} // namespace
