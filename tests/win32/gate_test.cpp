// The dry run's gate in the Windows layer: while writes are refused every writing verb fails with
// ERROR_WRITE_PROTECT and leaves the tree exactly as it was, and once the gate is open the same
// call does what it is for. Also the previews that the dry run asks instead: CopyWouldBeMade
// says what ReplaceWithCopy then does (a read-only, hidden or system destination is refused
// by both), and DeletionWouldProceed keeps a read-only source, as DeleteIfUnchanged does.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "tests/win32/tree.h"

namespace {

// The entries of the fixture's directories, each with its content and last-write time.
std::map<std::string, std::string> State(const WinTree &tree)
{
    std::map<std::string, std::string> state;
    // The empty name stands for the root of the tree. Directory keys end in a slash, which keeps
    // them apart from the file keys.
    for (const char *directory : {"", "src", "dst", "src\\sub", "src\\empty"}) {
        std::string path = *directory ? tree.Path(directory) : tree.root;
        state[std::string(directory) + "/"] =
            tree.Names(directory) + " " + std::to_string(LastWriteTime(path));
    }
    // A missing file reads as empty with time 0, so dst\new starts as " 0" and its creation
    // changes the state.
    for (const char *file : {"src\\same", "dst\\same", "src\\changed", "dst\\changed", "dst\\new"})
        state[file] = tree.Read(file) + " " + std::to_string(LastWriteTime(tree.Path(file)));
    return state;
}

// The gate is not tied to a tree, so its setting outlasts a test. TearDown runs even after a
// failed ASSERT has left the test with the gate shut, and opens it for the tests that follow.
class GateTest : public ::testing::Test {
protected:
    void TearDown() override { RefuseWrites(FALSE); }
};

struct Verb {
    const char *name;
    std::function<bool(const WinTree &)> call; // true when the verb did its work
};

// Sharing deletion lets the file be deleted while this handle is open; leaving out
// FILE_SHARE_WRITE keeps others from opening it for writing meanwhile.
HANDLE OpenCompared(const std::string &path)
{
    return OpenRaw(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
}

// Plays the caller of DeleteIfUnchanged: it opens both files, takes the destination's state from
// its handle and closes that handle, but keeps the source's handle open across the call.
bool DeleteThroughVerb(const WinTree &tree)
{
    HANDLE compared = OpenCompared(tree.Path("src\\same"));
    HANDLE destination = OpenCompared(tree.Path("dst\\same"));
    EXPECT_NE(compared, INVALID_HANDLE_VALUE);
    EXPECT_NE(destination, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION state;
    EXPECT_TRUE(GetFileInformationByHandle(destination, &state));
    CloseHandle(destination);
    DeleteOutcome outcome = DeleteIfUnchanged(tree.Path("src\\same").c_str(), compared,
                                              tree.Path("dst\\same").c_str(), &state);
    CloseHandle(compared);
    return outcome == SOURCE_DELETED;
}

// The gate test runs each entry on a tree of its own. To be covered here a verb needs an entry,
// must succeed on the fixture once the gate is open, and must leave a change that State can see.
// That is why dst\new, dst\sub and dst\kept do not exist beforehand.
const std::vector<Verb> WritingVerbs = {
    {"ReplaceWithCopy over a file",
     [](const WinTree &tree) {
         return ReplaceWithCopy(tree.Path("src\\changed").c_str(), tree.Path("dst\\changed").c_str()) != 0;
     }},
    {"ReplaceWithCopy to a new file",
     [](const WinTree &tree) {
         return ReplaceWithCopy(tree.Path("src\\changed").c_str(), tree.Path("dst\\new").c_str()) != 0;
     }},
    {"DeleteIfUnchanged", DeleteThroughVerb},
    {"CreateMirrorDirectory",
     [](const WinTree &tree) {
         return CreateMirrorDirectory(tree.Path("src\\sub").c_str(), tree.Path("dst\\sub").c_str()) != 0;
     }},
    {"RemoveEmptyDirectory",
     [](const WinTree &tree) { return RemoveEmptyDirectory(tree.Path("src\\empty").c_str()) != 0; }},
    {"RemoveIfUnchanged",
     [](const WinTree &tree) {
         ENTRY_STATE state;
         // The state is looked up just before the removal, so nothing has changed in between; a
         // failed lookup counts as a failed verb.
         return LookUpEntryState(tree.Path("dst\\changed").c_str(), &state) &&
                RemoveIfUnchanged(tree.Path("dst\\changed").c_str(), &state, NULL);
     }},
    {"BackUpFile",
     [](const WinTree &tree) {
         // Starts as TRUE so that a call which succeeds without setting it does not pass for a
         // backup made.
         BOOL absent = TRUE;
         return BackUpFile(tree.Path("dst\\changed").c_str(), tree.Path("dst\\kept").c_str(),
                           &absent) && !absent;
     }},
};

// The "same" pair has equal content, as a deletion needs; the "changed" pair differs in content
// and length, 3 bytes against 11, so a copy shows.
void WriteFixture(const WinTree &tree)
{
    tree.Write("src\\same", "same");
    tree.Write("dst\\same", "same");
    tree.Write("src\\changed", "new");
    tree.Write("dst\\changed", "old content");
    tree.MakeDir("src\\sub");
    tree.MakeDir("src\\empty");
}

} // namespace

TEST_F(GateTest, EveryWritingVerbRefusesWhileTheGateIsShut)
{
    for (const Verb &verb : WritingVerbs) {
        SCOPED_TRACE(verb.name);
        WinTree tree;
        WriteFixture(tree);
        const auto before = State(tree);

        RefuseWrites(TRUE);
        EXPECT_TRUE(WritesRefused());
        // Cleared so that the code checked below cannot be left over from building the tree.
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(verb.call(tree));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_WRITE_PROTECT);
        EXPECT_EQ(State(tree), before);

        // The same call on the same tree must now succeed, which shows that the gate caused the
        // refusal and not a fixture the verb could not work on.
        RefuseWrites(FALSE);
        EXPECT_FALSE(WritesRefused());
        EXPECT_TRUE(verb.call(tree));
        EXPECT_NE(State(tree), before);
    }
}

// Each case asks the preview with the gate shut, checks that asking changed nothing, then opens
// the gate and makes the real copy. Both answers are held against the same expected value, so the
// two cannot drift apart unnoticed.
TEST_F(GateTest, CopyWouldBeMadeForeseesReplaceWithCopy)
{
    struct Case {
        const char *what;
        const char *destination;
        DWORD attributes; // given to dst\changed
        // Tells the preview that the destination's directory will exist by then. For
        // dst\missing\new the preview says yes while dst\missing is still absent.
        BOOL directoryMade;
        bool made;
    };
    const Case cases[] = {
        {"over a file", "dst\\changed", 0, FALSE, true},
        {"to a new name", "dst\\new", 0, FALSE, true},
        {"into a missing directory", "dst\\missing\\new", 0, FALSE, false},
        {"into a directory that -m makes", "dst\\missing\\new", 0, TRUE, true},
        {"over a directory", "dst\\isdir", 0, FALSE, false},
        {"over a read-only file", "dst\\changed", FILE_ATTRIBUTE_READONLY, FALSE, false},
        {"over a hidden file", "dst\\changed", FILE_ATTRIBUTE_HIDDEN, FALSE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WinTree tree;
        WriteFixture(tree);
        tree.MakeDir("dst\\isdir");
        if (c.attributes) {
            ASSERT_TRUE(SetFileAttributesA(tree.Path("dst\\changed").c_str(), c.attributes));
        }
        const auto before = State(tree);
        RefuseWrites(TRUE);
        BOOL foreseen = CopyWouldBeMade(tree.Path("src\\changed").c_str(),
                                        tree.Path(c.destination).c_str(), c.directoryMade);
        EXPECT_EQ(foreseen != 0, c.made);
        EXPECT_EQ(State(tree), before);
        RefuseWrites(FALSE);
        // Keeps the promise made to the preview, and only after the state was compared, as the new
        // directory would show there.
        if (c.directoryMade)
            tree.MakeDir("dst\\missing");
        EXPECT_EQ(ReplaceWithCopy(tree.Path("src\\changed").c_str(),
                                  tree.Path(c.destination).c_str()) != 0,
                  c.made);
        if (c.attributes)
            SetFileAttributesA(tree.Path("dst\\changed").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

// The preview runs with the gate shut and the deletion with it open, on the same source. Both must
// say yes for a writable file and no for a read-only one.
TEST_F(GateTest, DeletionWouldProceedKeepsAReadOnlySource)
{
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        WinTree tree;
        WriteFixture(tree);
        if (readOnly) {
            ASSERT_TRUE(SetFileAttributesA(tree.Path("src\\same").c_str(), FILE_ATTRIBUTE_READONLY));
        }
        RefuseWrites(TRUE);
        HANDLE compared = OpenCompared(tree.Path("src\\same"));
        ASSERT_NE(compared, INVALID_HANDLE_VALUE);
        EXPECT_EQ(DeletionWouldProceed(tree.Path("src\\same").c_str(), compared) != 0, !readOnly);
        // Closed before DeleteThroughVerb opens a handle of its own, so the deletion does not run
        // against two handles on the source.
        CloseHandle(compared);
        RefuseWrites(FALSE);
        EXPECT_EQ(DeleteThroughVerb(tree), !readOnly);
        if (readOnly)
            SetFileAttributesA(tree.Path("src\\same").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}
