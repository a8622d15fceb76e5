// Tests of the generous fold that picks the files which need a claim on their destination.
#include <gtest/gtest.h>

#include <string>

#include "jobs/claims.h"

namespace {

std::string Fold(const std::string &name)
{
    std::string out(name.size() + 1, '\0');
    out.resize(FoldName(name.c_str(), &out[0]));
    return out;
}

struct Pair {
    const char *why;
    std::string first, second;
};

} // namespace

// Every pair that some file system takes for one file must fold alike: case beyond ASCII,
// composed and decomposed forms, the characters whose fold or decomposition is ASCII.
TEST(FoldName, NamesThatAFileSystemMayTakeForOneFoldAlike)
{
    const Pair pairs[] = {
        {"ASCII case", "README", "Readme"},
        {"Latin-1 case", "\xC3\x84.txt", "\xC3\xA4.txt"},                    // Ä.txt, ä.txt
        {"case of a letter inside a word", "Caf\xC3\xA9", "CAF\xC3\x89"},      // Café, CAFÉ
        {"Cyrillic case", "\xD0\x96.txt", "\xD0\xB6.txt"},                   // Ж.txt, ж.txt
        {"composed and decomposed", "caf\xC3\xA9.txt", "cafe\xCC\x81.txt"},   // é, e + U+0301
        {"decomposed, other case", "CAFE\xCC\x81", "caf\xC3\xA9"},
        {"Angstrom sign and A with ring", "\xE2\x84\xAB", "A\xCC\x8A"},        // U+212B, A + U+030A
        {"Greek final sigma", "\xCE\xA3\xCE\x91\xCE\xA3",                  // ΣΑΣ
         "\xCF\x83\xCE\xB1\xCF\x82"},                                        // σας
        {"sharp s and ss", "Stra\xC3\x9F" "e", "STRASSE"},
        {"capital sharp s", "\xE1\xBA\x9E", "ss"},
        {"Kelvin sign", "\xE2\x84\xAA" "elvin", "kelvin"},
        {"Kelvin sign before a composed letter", "\xE2\x84\xAA\xC3\xAB", "ke\xCC\x88"},
        {"long s", "\xC5\xBFo", "SO"},
        {"dotless i", "\xC4\xB1" "d", "ID"},
        {"ligature", "\xEF\xAC\x81le", "FILE"},                              // ﬁle
        {"I with dot above", "\xC4\xB0stanbul", "i\xCC\x87stanbul"},
        {"not equal to, composed and decomposed", "a\xE2\x89\xA0" "b", "a=\xCC\xB8" "b"},
        {"Greek question mark", "why\xCD\xBE", "WHY;"},
        {"ypogegrammeni and iota", "a\xCD\x85", "a\xCE\xB9"},
        {"trailing dot", "notes.", "notes"},
        {"trailing space", "notes ", "NOTES"},
    };
    for (const Pair &pair : pairs)
        EXPECT_EQ(Fold(pair.first), Fold(pair.second)) << pair.why;
}

// Names that no file system takes for one must mostly stay apart, or every file of a directory
// would need a claim and wait for the others.
TEST(FoldName, NamesThatNoFileSystemFoldsStayApart)
{
    const Pair pairs[] = {
        {"other letters", "a.txt", "b.txt"},
        {"numbered names", "f0001.dat", "f0002.dat"},
        {"accent or none", "r\xC3\xA9sum\xC3\xA9.pdf", "resume.pdf"},
        {"other extension", "\xC3\x84.txt", "\xC3\x84.doc"},
        {"numbers beside other scripts", "\xE5\x86\x99\xE7\x9C\x9F" "1.jpg",
         "\xE5\x86\x99\xE7\x9C\x9F" "2.jpg"},
        {"a space inside", "a b", "ab"},
        {"one more s", "ss", "s"},
        {"a longer name", "x.txt", "x.txt.bak"},
    };
    for (const Pair &pair : pairs)
        EXPECT_NE(Fold(pair.first), Fold(pair.second)) << pair.why;
}

TEST(FoldName, LowersAsciiAndMarksWordsBeyondIt)
{
    EXPECT_EQ(Fold("Stra\xC3\x9F" "e.TXT"), "strasse.txt");
    EXPECT_EQ(Fold("\xC3\x84rger 2.txt"), "\x80 2.txt");
    EXPECT_EQ(Fold("..."), "");
    EXPECT_EQ(Fold(""), "");
}

// A path folds component by component: files below directories that fold alike share a key.
TEST(FoldedPathKey, FollowsTheFoldOfEveryComponent)
{
    ULONGLONG upper = FoldedPathKey(FoldedPathKey(CLAIM_ROOT_KEY, "\xC3\x84"), "X.txt");
    ULONGLONG lower = FoldedPathKey(FoldedPathKey(CLAIM_ROOT_KEY, "\xC3\xA4"), "x.txt");
    EXPECT_EQ(upper, lower);
    EXPECT_NE(FoldedPathKey(FoldedPathKey(CLAIM_ROOT_KEY, "ab"), "c"),
              FoldedPathKey(FoldedPathKey(CLAIM_ROOT_KEY, "a"), "bc"));
    EXPECT_NE(FoldedPathKey(CLAIM_ROOT_KEY, "a.txt"), FoldedPathKey(CLAIM_ROOT_KEY, "b.txt"));
}
