// The dry run's gate in the POSIX layer: while writes are refused every writing verb fails with
// ERROR_WRITE_PROTECT and leaves the tree exactly as it was, and once the gate is open the same
// call does what it is for (so the fixture did give it something to write). Also the previews
// that the dry run asks instead, CopyWouldBeMade and DeletionWouldProceed: they answer with
// the gate shut, and CopyWouldBeMade says what ReplaceWithCopy then does.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "tests/fixture.h"
#include "platform/win32.h"

#include <dirent.h>
#include <sys/stat.h>

namespace {

// Names, contents, and the modification time of every entry, directories included.
std::map<std::string, std::string> State(const TempTree &tree)
{
    std::map<std::string, std::string> state = tree.List();
    // The root goes in under "." with an empty content, so an entry made or removed directly in it
    // shows as a changed modification time.
    state["."] = "";
    for (auto &entry : state) {
        struct stat st;
        // lstat describes a link itself, so one that dangles still gives a state instead of
        // failing here.
        EXPECT_EQ(lstat(tree.Path(entry.first).c_str(), &st), 0) << entry.first;
        // The mode is part of the state because a chmod alone changes neither contents nor
        // modification time. The nanoseconds are not zero-padded, which is enough for strings that
        // are compared just for equality.
        entry.second += " " + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_mode);
    }
    return state;
}

// The gate outlasts the test that shuts it, so TearDown opens it again even when a failed ASSERT
// leaves the body early.
class GateTest : public ::testing::Test {
protected:
    void TearDown() override { RefuseWrites(FALSE); }
};

// The test calls each entry twice on one tree, first with the gate shut and then open, so a call
// must find its input by itself each time.
struct Verb {
    const char *name;
    // Calls the verb on the tree; true when it did its work.
    std::function<bool(const TempTree &)> call;
};

// FILE_SHARE_DELETE lets the file be deleted while this handle is still open, as DeleteThroughVerb
// needs. The caller closes the handle.
HANDLE OpenCompared(const std::string &path)
{
    return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL,
                       OPEN_EXISTING, 0, NULL);
}

// Plays the steps before a deletion: the source stays open throughout, while of the destination
// just the recorded state is kept. The caller reads GetLastError afterwards, so the closing
// CloseHandle has to leave the verb's error in place.
bool DeleteThroughVerb(const TempTree &tree)
{
    HANDLE compared = OpenCompared(tree.Path("src/same"));
    HANDLE destination = OpenCompared(tree.Path("dst/same"));
    EXPECT_NE(compared, INVALID_HANDLE_VALUE);
    EXPECT_NE(destination, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION state;
    EXPECT_TRUE(GetFileInformationByHandle(destination, &state));
    CloseHandle(destination);
    DeleteOutcome outcome = DeleteIfUnchanged(tree.Path("src/same").c_str(), compared,
                                              tree.Path("dst/same").c_str(), &state);
    CloseHandle(compared);
    return outcome == SOURCE_DELETED;
}

// A verb added here needs input from WriteFixture with which it succeeds and visibly changes the
// tree, since the test demands both once the gate is open.
const std::vector<Verb> WritingVerbs = {
    {"ReplaceWithCopy over a file",
     [](const TempTree &tree) {
         return ReplaceWithCopy(tree.Path("src/changed").c_str(), tree.Path("dst/changed").c_str()) != 0;
     }},
    {"ReplaceWithCopy to a new file",
     [](const TempTree &tree) {
         return ReplaceWithCopy(tree.Path("src/changed").c_str(), tree.Path("dst/new").c_str()) != 0;
     }},
    {"DeleteIfUnchanged", DeleteThroughVerb},
    {"CreateMirrorDirectory",
     [](const TempTree &tree) {
         return CreateMirrorDirectory(tree.Path("src/sub").c_str(), tree.Path("dst/sub").c_str()) != 0;
     }},
    {"RemoveEmptyDirectory",
     [](const TempTree &tree) { return RemoveEmptyDirectory(tree.Path("src/empty").c_str()) != 0; }},
    {"RemoveIfUnchanged",
     [](const TempTree &tree) {
         // The lookup has to succeed with the gate shut too; otherwise && would skip the removal
         // and its refusal would go untested.
         ENTRY_STATE state;
         return LookUpEntryState(tree.Path("dst/changed").c_str(), &state) &&
                RemoveIfUnchanged(tree.Path("dst/changed").c_str(), &state, NULL);
     }},
    {"BackUpFile",
     [](const TempTree &tree) {
         // Starting from TRUE, a call that succeeds without reporting a file that was there does
         // not count as work done.
         BOOL absent = TRUE;
         return BackUpFile(tree.Path("dst/changed").c_str(), tree.Path("bk/changed").c_str(),
                           &absent) && !absent;
     }},
    {"ReapplyAttributes",
     [](const TempTree &tree) {
         // FALSE at the start means that success without anything reapplied counts as not done.
         BOOL reapplied = FALSE;
         return ReapplyAttributes(tree.Path("src/same").c_str(), tree.Path("dst/same").c_str(),
                                  &reapplied) && reapplied;
     }},
};

// Leaves dst/new, dst/sub and bk/changed unmade, so that the verbs creating them have something to
// add.
void WriteFixture(const TempTree &tree)
{
    tree.Write("src/same", "same");
    tree.Write("dst/same", "same");
    tree.Write("src/changed", "new");
    tree.Write("dst/changed", "old content");
    tree.MakeDir("src/sub");
    tree.MakeDir("src/empty");
    tree.MakeDir("bk");
    chmod(tree.Path("src/same").c_str(), 0600); // for ReapplyAttributes to give
}

} // namespace

TEST_F(GateTest, EveryWritingVerbRefusesWhileTheGateIsShut)
{
    for (const Verb &verb : WritingVerbs) {
        SCOPED_TRACE(verb.name);
        TempTree tree;
        WriteFixture(tree);
        const auto before = State(tree);

        RefuseWrites(TRUE);
        EXPECT_TRUE(WritesRefused());
        // Clears the error left by the previous verb, which could otherwise pass for this one's
        // refusal.
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(verb.call(tree));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_WRITE_PROTECT);
        EXPECT_EQ(State(tree), before);

        RefuseWrites(FALSE);
        EXPECT_FALSE(WritesRefused());
        // This is the same tree, so a refused call that had used up its input would fail here.
        EXPECT_TRUE(verb.call(tree));
        EXPECT_NE(State(tree), before);
    }
}

TEST_F(GateTest, CopyWouldBeMadeForeseesReplaceWithCopy)
{
    struct Case {
        const char *what;
        const char *source;
        const char *destination;
        // Passed to the preview as the promise that the destination's directory will exist by the
        // time of the copy.
        BOOL directoryMade;
        bool made;
    };
    // The two dst/missing/new rows differ in directoryMade alone: with FALSE both preview and copy
    // must fail, with TRUE both must succeed, the test making dst/missing in between.
    const Case cases[] = {
        {"over a file", "src/changed", "dst/changed", FALSE, true},
        {"to a new name", "src/changed", "dst/new", FALSE, true},
        {"into a missing directory", "src/changed", "dst/missing/new", FALSE, false},
        {"into a directory that -m makes", "src/changed", "dst/missing/new", TRUE, true},
        {"into a file's place as a directory", "src/changed", "dst/same/new", FALSE, false},
        {"over a directory", "src/changed", "dst/isdir", FALSE, false},
        {"from a missing source", "src/none", "dst/new", FALSE, false},
        {"onto the source itself", "src/changed", "src/changed", FALSE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        WriteFixture(tree);
        tree.MakeDir("dst/isdir");
        const auto before = State(tree);
        RefuseWrites(TRUE);
        BOOL foreseen =
            CopyWouldBeMade(tree.Path(c.source).c_str(), tree.Path(c.destination).c_str(),
                            c.directoryMade);
        EXPECT_EQ(foreseen != 0, c.made);
        // Checked before the gate opens, so any change found here comes from the preview and not
        // from the copy.
        EXPECT_EQ(State(tree), before);
        RefuseWrites(FALSE);
        // Done after the preview, which therefore had to answer while the directory was still
        // missing.
        if (c.directoryMade)
            tree.MakeDir("dst/missing");
        EXPECT_EQ(ReplaceWithCopy(tree.Path(c.source).c_str(), tree.Path(c.destination).c_str()) != 0,
                  c.made);
    }
}

TEST_F(GateTest, DeletionWouldProceedAnswersWithTheGateShut)
{
    TempTree tree;
    WriteFixture(tree);
    RefuseWrites(TRUE);
    // Opening for reading works with the gate shut. It comes before the chmod, so the handle does
    // not depend on the new mode.
    HANDLE compared = OpenCompared(tree.Path("src/same"));
    ASSERT_NE(compared, INVALID_HANDLE_VALUE);
    // A POSIX file is deleted whatever its own permission bits.
    ASSERT_EQ(chmod(tree.Path("src/same").c_str(), 0444), 0);
    EXPECT_TRUE(DeletionWouldProceed(tree.Path("src/same").c_str(), compared));
    CloseHandle(compared);
    // A yes from the preview must leave the file where it is.
    EXPECT_TRUE(tree.Exists("src/same"));
}
