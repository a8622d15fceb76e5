// hostile_test.cpp: source trees built to trip a tree walker: link loops, links out of the
// tree, FIFOs and sockets, names that break report lines, paths at the limit, very deep and
// very wide trees, and roots that overlap.
#include "tests/reliability/harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace {

std::vector<std::string> Sorted(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

void Link(const TempTree &tree, const std::string &target, const std::string &relative)
{
    ASSERT_EQ(0, symlink(target.c_str(), tree.Path(relative).c_str())) << relative;
}

const std::vector<std::string> Move = {"-s", "s", "-d", "d", "-u", "-e", "-m"};

// Links are never followed into directories, loops end, and under -e nothing outside the
// source tree is deleted: a link is removed, never what it points to.
TEST(Hostile, LinkLoopsAndLinksOutOfTheTree)
{
    TempTree tree;
    tree.Write("outside/keep.txt", "outside the source\n");
    tree.Write("outside/deep/x.txt", "deeper outside\n");
    tree.Write("s/real.txt", "a real file\n");
    tree.Write("s/a/b.txt", "in a\n");
    tree.MakeDir("d");
    Link(tree, "loop", "s/loop");
    Link(tree, "..", "s/up");
    Link(tree, "../a", "s/a/cycle");
    Link(tree, "../outside/keep.txt", "s/out");
    Link(tree, "../outside", "s/outdir");
    Link(tree, "real.txt", "s/in");
    Files outside = ReadFiles(tree.Path("outside"));

    ToolRun run = RunTool(tree.root, Move);
    ASSERT_EQ(1, run.exitCode) << Describe(run);
    // The link to real.txt is copied as real.txt's content, unless real.txt was moved before
    // the link's turn came; then the link leads nowhere and stays (as it may when real.txt is
    // moved between the link's copy and its deletion).
    std::vector<std::string> lines = SortedLines(run.out);
    bool inCopied = std::count(lines.begin(), lines.end(), "+in") == 1;
    EXPECT_EQ(Sorted({"+a/b.txt", inCopied ? "+in" : "-in", "+out", "+real.txt", "-a/cycle",
                      "-loop", "-outdir", "-up"}),
              lines);
    EXPECT_EQ(outside, ReadFiles(tree.Path("outside")));
    // Links that lead nowhere or to directories stay; files reached through links are copied.
    Files source = ReadFiles(tree.Path("s"));
    Files expected = {{"a/cycle", "->../a"}, {"loop", "->loop"}, {"outdir", "->../outside"},
                      {"up", "->.."}};
    if (source.count("in") && source.at("in") == "->real.txt")
        expected["in"] = "->real.txt";
    EXPECT_EQ(expected, source);
    Files destination = ReadFiles(tree.Path("d"));
    EXPECT_EQ("outside the source\n", destination["out"]);
    EXPECT_EQ(inCopied ? "a real file\n" : "", destination["in"]);
    EXPECT_EQ("a real file\n", destination["real.txt"]);
    EXPECT_FALSE(tree.IsDir("d/up") || tree.IsDir("d/outdir"));
}

// A link in the destination is replaced by the copy, not written through.
TEST(Hostile, LinkInTheDestinationIsReplacedNotFollowed)
{
    TempTree tree;
    tree.Write("victim.txt", "must stay\n");
    tree.Write("s/x.txt", "new content\n");
    tree.MakeDir("d");
    Link(tree, "../victim.txt", "d/x.txt");
    ToolRun run = RunTool(tree.root, Move);
    ASSERT_EQ(1, run.exitCode) << Describe(run);
    EXPECT_EQ("+x.txt\n", run.out);
    EXPECT_EQ("must stay\n", tree.Read("victim.txt"));
    EXPECT_EQ(Files({{"x.txt", "new content\n"}}), ReadFiles(tree.Path("d")));
}

// A link in the destination (or the copy tree) that leads back into the source tree: copies
// through it would overwrite source files, some not yet handled. Nothing may be lost.
TEST(Hostile, DestinationLinksIntoTheSource)
{
    for (const char *tree_ : {"d", "c"}) {
        TempTree tree;
        std::string other = tree_;
        tree.Write("s/a/x.txt", "first\n");
        tree.Write("s/b/x.txt", "second, longer\n");
        tree.Write("s/plain/y.txt", "plain\n");
        tree.MakeDir("d");
        tree.MakeDir("c");
        Link(tree, "../s/b", other + "/a");
        Link(tree, "../s/a", other + "/b");
        Link(tree, "../s", other + "/plain");
        Scene before;
        before.source = ReadFiles(tree.Path("s"));
        ToolRun run = RunTool(tree.root, {"-s", "s", "-d", "d", "-c", "c", "-u", "-e", "-m"});
        ASSERT_EQ(1, run.exitCode) << Describe(run);
        // Every content is still somewhere, in the source or the destination.
        Files source = ReadFiles(tree.Path("s"));
        Files destination = ReadFiles(tree.Path("d"));
        for (const auto &file : before.source) {
            bool kept = source.count(file.first) && source.at(file.first) == file.second;
            bool moved =
                destination.count(file.first) && destination.at(file.first) == file.second;
            EXPECT_TRUE(kept || moved) << other << ": " << file.first << " was lost\n" << run.out;
        }
    }
}

// A destination file that is a link to another source file (d/a -> s/b, with s/a equal to s/b)
// holds nothing: -e would delete s/a for it and then move s/b away, leaving d/a dangling and a's
// content nowhere. Such a source is kept, and reported as the comparison says. Here the links go
// both ways (d/b -> s/a), so that every link target stays whatever order the workers take. A
// destination link that leads out of the source tree holds its file like any destination; a
// copy over a link into the source replaces the link, and that source then goes. Roots given as
// absolute paths are the same case: the link's target then lies textually beneath the source
// root, where the climb that finds it inside the source still goes through "..".
TEST(Hostile, ADestinationLinkIntoTheSourceHoldsNothing)
{
    const std::vector<std::vector<std::string>> runs = {
        {"-e"}, {"-u", "-e"}, {"-u", "-e", "-t", "1"}, {"-u", "-e", "-m", "-l", "0"},
    };
    for (size_t run = 0; run < 2 * runs.size(); ++run) {
        const std::vector<std::string> &options = runs[run % runs.size()];
        bool absolute = run >= runs.size();
        std::string what = absolute ? "absolute roots " : "";
        for (const std::string &option : options)
            what += option + " ";
        SCOPED_TRACE(what);
        TempTree tree;
        tree.Write("s/a", "the same content\n");
        tree.Write("s/b", "the same content\n");
        tree.Write("s/far", "deeper down\n");
        tree.Write("s/sub/deep/near", "deeper down\n");
        tree.Write("s/out", "outside too\n");
        tree.Write("s/changed", "new\n");
        tree.Write("outside/out", "outside too\n");
        tree.MakeDir("d/sub/deep");
        Link(tree, "../s/b", "d/a");
        Link(tree, "../s/a", "d/b");
        Link(tree, tree.Path("s/sub/deep/near"), "d/far"); // absolute, into a subdirectory
        Link(tree, tree.Path("s/far"), "d/sub/deep/near");
        Link(tree, "../outside/out", "d/out");
        Link(tree, "../s/a", "d/changed");
        std::vector<std::string> args = {"-s", absolute ? tree.Path("s") : "s", "-d",
                                         absolute ? tree.Path("d") : "d"};
        args.insert(args.end(), options.begin(), options.end());
        ToolRun tool = RunTool(tree.root, args);
        ASSERT_EQ(1, tool.exitCode) << Describe(tool);
        EXPECT_EQ(Sorted({"-a", "-b", "+changed", "-far", "-out", "-sub/deep/near"}),
                  SortedLines(tool.out));
        bool update = options[0] == "-u";
        Files expected = {{"a", "the same content\n"}, {"b", "the same content\n"},
                          {"far", "deeper down\n"}, {"sub/deep/near", "deeper down\n"}};
        if (!update)
            expected["changed"] = "new\n";
        EXPECT_EQ(expected, ReadFiles(tree.Path("s")));
        Files destination = ReadFiles(tree.Path("d"));
        EXPECT_EQ("->../s/b", destination["a"]);
        EXPECT_EQ(update ? "new\n" : "->../s/a", destination["changed"]);
        EXPECT_EQ("outside too\n", tree.Read("outside/out"));
    }
}

// FIFOs and sockets never block the run and are never taken for files.
TEST(Hostile, FifosAndSocketsAreLeftAlone)
{
    TempTree tree;
    tree.MakeDir("s");
    tree.MakeDir("d");
    ASSERT_EQ(0, mkfifo(tree.Path("s/fifo").c_str(), 0644));
    ASSERT_EQ(0, mkfifo(tree.Path("s/both").c_str(), 0644));
    ASSERT_EQ(0, mkfifo(tree.Path("d/both").c_str(), 0644));
    tree.Write("s/file-over-fifo", "a file\n");
    ASSERT_EQ(0, mkfifo(tree.Path("d/file-over-fifo").c_str(), 0644));
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string sockPath = tree.Path("s/sock");
    ASSERT_LT(sockPath.size(), sizeof address.sun_path);
    strcpy(address.sun_path, sockPath.c_str());
    ASSERT_EQ(0, bind(sock, (struct sockaddr *)&address, sizeof address));

    for (const std::vector<std::string> &args :
         {Move, std::vector<std::string>{"-s", "s", "-d", "d"}}) {
        ToolRun run = RunTool(tree.root, args, RunOptions());
        ASSERT_EQ(1, run.exitCode) << Describe(run);
        bool update = args.size() > 4;
        EXPECT_EQ(Sorted({update ? "-fifo" : "+fifo", "-both", "-file-over-fifo",
                          update ? "-sock" : "+sock"}),
                  SortedLines(run.out));
        EXPECT_EQ(Files({{"both", "<special>"}, {"fifo", "<special>"},
                         {"file-over-fifo", "a file\n"}, {"sock", "<special>"}}),
                  ReadFiles(tree.Path("s")));
        EXPECT_EQ(Files({{"both", "<special>"}, {"file-over-fifo", "<special>"}}),
                  ReadFiles(tree.Path("d")));
    }
    close(sock);
}

// Names that would forge or break report lines print with their control bytes as \ooo, and a
// backslash prints as \134, so that a name that holds "\012" cannot pass for one that holds a
// newline; every other name prints exactly as it is, and all of them are moved intact.
TEST(Hostile, OddNamesAreMovedAndReportedSafely)
{
    const std::vector<std::pair<std::string, std::string>> names = {
        {"new\nline", "+new\\012line"},
        {"x\n-forged", "+x\\012-forged"},
        {"carriage\rreturn", "+carriage\\015return"},
        {"tab\there", "+tab\\011here"},
        {"bell\a\x1b[31m", "+bell\\007\\033[31m"},
        {"del\x7f", "+del\\177"},
        {" leading and trailing spaces ", "+ leading and trailing spaces "},
        {"-leading-dash", "+-leading-dash"},
        {"--", "+--"},
        {"\xff\xfe not utf-8 \xc3", "+\xff\xfe not utf-8 \xc3"},
        {"caf\xc3\xa9", "+caf\xc3\xa9"},
        {"back\\slash\\012", "+back\\134slash\\134012"},
        {"back\\slash\n", "+back\\134slash\\012"},
        {"star*and?question", "+star*and?question"},
        {"dir\nwith newline/inner\x01", "+dir\\012with newline/inner\\001"},
    };
    TempTree tree;
    tree.MakeDir("d");
    Scene before;
    std::vector<std::string> expected;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string content = "content " + std::to_string(i) + "\n";
        tree.Write("s/" + names[i].first, content);
        before.source[names[i].first] = content;
        expected.push_back(names[i].second);
    }
    ToolRun run = RunTool(tree.root, Move);
    ASSERT_EQ(1, run.exitCode) << Describe(run);
    EXPECT_EQ(Sorted(expected), SortedLines(run.out));
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), (long)names.size());
    EXPECT_EQ(before.source, ReadFiles(tree.Path("d")));
    EXPECT_TRUE(ReadFiles(tree.Path("s")).empty());
}

// Paths longer than PATH_MAX can only be reached one directory at a time.
int OpenDirs(const std::string &root, const std::vector<std::string> &dirs, bool make)
{
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    for (const std::string &dir : dirs) {
        if (make)
            mkdirat(fd, dir.c_str(), 0755);
        int next = openat(fd, dir.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        if (fd < 0)
            return -1;
    }
    return fd;
}

void WriteAt(int dirFd, const std::string &name, const std::string &content)
{
    int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << name.size();
    ASSERT_EQ((ssize_t)content.size(), write(fd, content.data(), content.size()));
    close(fd);
}

std::string ReadAt(int dirFd, const std::string &name)
{
    int fd = openat(dirFd, name.c_str(), O_RDONLY);
    if (fd < 0)
        return "<missing>";
    std::string content;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, (size_t)n);
    close(fd);
    return content;
}

// A path buffer holds 4096 characters with the terminator: a file whose path has 4095 is
// handled, also when its destination exists and must be replaced (through a temporary whose
// name may be longer than the file's); one of 4096 is reported and left alone.
TEST(Hostile, PathsAtAndOnePastTheLimit)
{
    TempTree tree;
    std::vector<std::string> dirs;
    for (char c = 'a'; c < 'a' + 15; ++c)
        dirs.push_back(std::string(255, c));
    std::string relativeDir;
    for (const std::string &dir : dirs)
        relativeDir += dir + "/";
    // "s/" + 15 directories of 255 characters and their separators: 3842 characters.
    std::string fits(4095 - 2 - relativeDir.size(), 'f');
    std::string fitsNew(fits.size(), 'n');
    std::string tooLong(fits.size() + 1, 'g');
    ASSERT_EQ(4095u, 2 + relativeDir.size() + fits.size());

    int s = OpenDirs(tree.Path("s"), dirs, (mkdir(tree.Path("s").c_str(), 0755), true));
    int d = OpenDirs(tree.Path("d"), dirs, (mkdir(tree.Path("d").c_str(), 0755), true));
    ASSERT_GE(s, 0);
    ASSERT_GE(d, 0);
    WriteAt(s, fits, "fits, new\n");
    WriteAt(d, fits, "fits, old\n");
    WriteAt(s, fitsNew, "fits, no destination yet\n");
    WriteAt(s, tooLong, "one past the limit\n");
    // A short name at the limit: its directory's path leaves room for one character.
    std::string last(4095 - 2 - relativeDir.size() - 2, 'z');
    mkdirat(s, last.c_str(), 0755);
    mkdirat(d, last.c_str(), 0755);
    int sLast = openat(s, last.c_str(), O_RDONLY | O_DIRECTORY);
    int dLast = openat(d, last.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(sLast, 0);
    ASSERT_GE(dLast, 0);
    WriteAt(sLast, "x", "short name, new\n");
    WriteAt(dLast, "x", "short name, old\n");
    ASSERT_EQ(4095u, 2 + relativeDir.size() + last.size() + 2);

    ToolRun run = RunTool(tree.root, Move);
    ASSERT_EQ(1, run.exitCode) << Describe(run);
    // The lines, with the long directory part and names abbreviated for the messages.
    std::vector<std::string> lines;
    for (std::string line : SortedLines(run.out)) {
        if (line.compare(1, relativeDir.size(), relativeDir) == 0)
            line = line.substr(0, 1) + "<dirs>/" + line.substr(1 + relativeDir.size());
        std::string shown;
        std::istringstream parts(line);
        for (std::string part; std::getline(parts, part, '/');) {
            if (!shown.empty())
                shown += "/";
            shown += part.size() > 16 ? part.substr(0, 1) + "*" + std::to_string(part.size())
                                      : part;
        }
        lines.push_back(shown);
    }
    EXPECT_EQ(Sorted({"+<dirs>/f*253", "+<dirs>/n*253", "-<dirs>/g*254", "+<dirs>/z*251/x"}),
              Sorted(lines));
    EXPECT_EQ("short name, new\n", ReadAt(dLast, "x"));
    EXPECT_EQ("<missing>", ReadAt(sLast, "x"));
    close(sLast);
    close(dLast);
    EXPECT_EQ("fits, new\n", ReadAt(d, fits));
    EXPECT_EQ("fits, no destination yet\n", ReadAt(d, fitsNew));
    EXPECT_EQ("<missing>", ReadAt(d, tooLong));
    EXPECT_EQ("<missing>", ReadAt(s, fits));
    EXPECT_EQ("one past the limit\n", ReadAt(s, tooLong));
    close(s);
    close(d);
}

// A thousand levels: walked, mirrored and removed level by level; the source root stays.
TEST(Hostile, ThousandLevelsDeep)
{
    TempTree tree;
    std::string relative;
    for (int i = 0; i < 1000; ++i)
        relative += (i % 10 == 0 ? "L" : "l") + std::string("/");
    tree.Write("s/" + relative + "leaf.txt", "at the bottom\n");
    tree.Write("s/" + relative.substr(0, 1000) + "middle.txt", "half way\n");
    tree.MakeDir("d");
    ToolRun run = RunTool(tree.root, {"-s", "s", "-d", "d", "-u", "-e", "-m", "-v"});
    ASSERT_EQ(1, run.exitCode) << Describe(run);
    EXPECT_NE(std::string::npos, run.out.find("+" + relative + "leaf.txt\n"));
    EXPECT_NE(std::string::npos, run.out.find("Number of directories      : 1000\n"));
    EXPECT_EQ("at the bottom\n", tree.Read("d/" + relative + "leaf.txt"));
    EXPECT_EQ("half way\n", tree.Read("d/" + relative.substr(0, 1000) + "middle.txt"));
    EXPECT_TRUE(tree.IsDir("s"));
    EXPECT_TRUE(ReadDirectories(tree.Path("s")).empty());
}

// 200,000 entries in one directory: every one counted, compared and copied.
TEST(Hostile, TwoHundredThousandEntries)
{
    const int COUNT = 200000;
    TempTree tree;
    tree.MakeDir("s/wide");
    tree.MakeDir("d");
    int dir = open(tree.Path("s/wide").c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < COUNT; ++i) {
        int fd = openat(dir, ("e" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        if (i % 1000 == 0) {
            ASSERT_EQ(1, write(fd, "x", 1));
        }
        close(fd);
    }
    close(dir);
    ToolRun compare = RunTool(tree.root, {"-s", "s", "-d", "d", "-v", "-n"});
    ASSERT_EQ(1, compare.exitCode) << Describe(compare);
    EXPECT_NE(std::string::npos, compare.out.find("Number of files            : 200000\n"));
    EXPECT_NE(std::string::npos, compare.out.find("Number of files with change: 200000\n"));

    ToolRun update = RunTool(tree.root, {"-s", "s", "-d", "d", "-u", "-m", "-t", "16"},
                             RunOptions());
    ASSERT_EQ(1, update.exitCode) << Describe(update);
    EXPECT_EQ(COUNT, std::count(update.out.begin(), update.out.end(), '+'));
    int copied = 0;
    dir = open(tree.Path("d/wide").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    for (int i = 0; i < COUNT; i += 997)
        EXPECT_EQ(i % 1000 == 0 ? "x" : "", ReadAt(dir, "e" + std::to_string(i))) << i;
    close(dir);
    copied = (int)ReadFiles(tree.Path("d")).size();
    EXPECT_EQ(COUNT, copied);
    EXPECT_TRUE(Temporaries(tree.Path("d")).empty());
}

// Roots that are one tree, or nest: the same tree deletes nothing, a destination inside the
// source is not walked as source, a source inside the destination is refused untouched.
TEST(Hostile, OverlappingRoots)
{
    TempTree tree;
    tree.Write("s/a.txt", "a\n");
    tree.Write("s/sub/b.txt", "b\n");
    Files files = ReadFiles(tree.Path("s"));
    Link(tree, "s", "alias");

    for (const char *destination : {"s", "s/.", "alias", "./s/sub/.."}) {
        ToolRun run = RunTool(tree.root, {"-s", "s", "-d", destination, "-u", "-e", "-m"});
        ASSERT_EQ(1, run.exitCode) << destination << "\n" << Describe(run);
        EXPECT_EQ(Sorted({"-a.txt", "-sub/b.txt"}), SortedLines(run.out)) << destination;
        EXPECT_EQ(files, ReadFiles(tree.Path("s"))) << destination;
    }

    ToolRun refused = RunTool(tree.root, {"-s", "s/sub", "-d", "alias", "-u", "-e", "-m"});
    EXPECT_EQ(0, refused.exitCode) << Describe(refused);
    EXPECT_NE(std::string::npos, refused.out.find("overlap"));
    EXPECT_EQ(files, ReadFiles(tree.Path("s")));

    tree.MakeDir("s/backup");
    ToolRun inside = RunTool(tree.root, {"-s", "s", "-d", "s/backup", "-u", "-e", "-m"});
    ASSERT_EQ(1, inside.exitCode) << Describe(inside);
    EXPECT_FALSE(tree.Exists("s/backup/backup"));
    Files moved = ReadFiles(tree.Path("s"));
    EXPECT_EQ(Files({{"backup/a.txt", "a\n"}, {"backup/sub/b.txt", "b\n"}}), moved);
}

// A source directory that is renamed away and replaced by a link to an outside directory after
// the walk listed it (the run is paused at the end of that listing, before any of its files is
// handed out) leads nowhere: under -u -m -e nothing outside is read, moved or deleted, the files
// of the directory that was renamed away are all still there, and each listed file is reported
// "-". So too when the link takes the place of a directory above the one listed, and when the
// kernel has no openat2 (ENOSYS) or a system-call filter refuses it (EPERM), where the layer
// walks the path one component at a time.
TEST(Hostile, ADirectorySwappedForALinkAfterItsListingLeadsNowhere)
{
    struct Swap {
        const char *listed; // the directory whose listing the run is paused at the end of
        const char *files;  // where the files lie, relative to the source root
    };
    const Swap swaps[] = {{"sub", "sub"}, {"sub/deep", "sub/deep"}};
    const char *const kernels[] = {"", "openat2:*:ENOSYS", "openat2:*:EPERM"};
    for (const Swap &swap : swaps) {
        for (const char *kernel : kernels) {
            SCOPED_TRACE(std::string(swap.listed) + (*kernel ? ", " : "") + kernel);
            TempTree tree;
            std::vector<std::string> expected;
            for (int i = 0; i < 5; ++i) {
                std::string name = "/f" + std::to_string(i);
                tree.Write(std::string("s/") + swap.files + name, "source" + name + "\n");
                tree.Write("outside" + name, "outside" + name + "\n");
                tree.Write("outside/deep" + name, "outside/deep" + name + "\n");
                expected.push_back(ReportLine('-', std::string(swap.files) + name));
            }
            tree.MakeDir("d");
            Files outside = ReadFiles(tree.Path("outside"));
            Files inside = ReadFiles(tree.Path("s/sub"));

            // ".", ".." and the five files have been read: the eighth call ends the listing.
            std::vector<Stop> stops = {
                {std::string("readdir:8:path=s/") + swap.listed, [&] {
                     ASSERT_EQ(0, rename(tree.Path("s/sub").c_str(), tree.Path("moved").c_str()));
                     Link(tree, tree.Path("outside"), "s/sub");
                 }}};
            std::vector<bool> reached;
            ToolRun run = RunWithStops(tree.root, tree.root, Move, stops, &reached, kernel);
            ASSERT_TRUE(reached[0]) << Describe(run);
            ASSERT_EQ(1, run.exitCode) << Describe(run);
            EXPECT_EQ(Sorted(expected), SortedLines(run.out));
            EXPECT_EQ(outside, ReadFiles(tree.Path("outside")));
            EXPECT_EQ(inside, ReadFiles(tree.Path("moved")));
            EXPECT_EQ(Files({{"sub", "->" + tree.Path("outside")}}), ReadFiles(tree.Path("s")));
            EXPECT_EQ(Files(), ReadFiles(tree.Path("d")));
        }
    }
}

// The names in a directory in the order the file system lists them, which is the walk's order.
std::vector<std::string> ListingOrder(const std::string &directory)
{
    std::vector<std::string> names;
    DIR *listing = opendir(directory.c_str());
    while (struct dirent *entry = listing ? readdir(listing) : nullptr) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    if (listing)
        closedir(listing);
    return names;
}

// The same swap while the one worker is about to open the third file of the directory: the
// files before it have been moved into the destination, it and those after it are kept where
// the directory went, and nothing outside is touched.
TEST(Hostile, ADirectorySwappedForALinkBetweenItsFilesLeadsNowhere)
{
    const char *const kernels[] = {"", "openat2:*:ENOSYS"};
    for (const char *kernel : kernels) {
        SCOPED_TRACE(*kernel ? kernel : "openat2");
        TempTree tree;
        for (int i = 0; i < 5; ++i) {
            std::string name = "f" + std::to_string(i);
            tree.Write("s/sub/" + name, "source " + name + "\n");
            tree.Write("outside/" + name, "outside " + name + "\n");
        }
        tree.MakeDir("d");
        Files outside = ReadFiles(tree.Path("outside"));
        Files inside = ReadFiles(tree.Path("s/sub"));
        std::vector<std::string> order = ListingOrder(tree.Path("s/sub"));
        ASSERT_EQ(5u, order.size());
        const size_t held = 2;

        std::vector<Stop> stops = {{"open:1:path=s/sub/" + order[held], [&] {
                                        ASSERT_EQ(0, rename(tree.Path("s/sub").c_str(),
                                                            tree.Path("moved").c_str()));
                                        Link(tree, tree.Path("outside"), "s/sub");
                                    }}};
        std::vector<bool> reached;
        ToolRun run = RunWithStops(tree.root, tree.root,
                                   {"-s", "s", "-d", "d", "-u", "-e", "-m", "-t", "1"}, stops,
                                   &reached, kernel);
        ASSERT_TRUE(reached[0]) << Describe(run);
        ASSERT_EQ(1, run.exitCode) << Describe(run);
        std::vector<std::string> lines;
        Files moved, destination;
        for (size_t i = 0; i < order.size(); ++i) {
            lines.push_back(ReportLine(i < held ? '+' : '-', "sub/" + order[i]));
            (i < held ? destination : moved)[(i < held ? "sub/" : "") + order[i]] =
                inside.at(order[i]);
        }
        EXPECT_EQ(Sorted(lines), SortedLines(run.out));
        EXPECT_EQ(outside, ReadFiles(tree.Path("outside")));
        EXPECT_EQ(moved, ReadFiles(tree.Path("moved")));
        EXPECT_EQ(destination, ReadFiles(tree.Path("d")));
    }
}

} // namespace
