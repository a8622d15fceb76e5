// Tests of path joining, and of the exit status when a wait for a worker fails.
#include <gtest/gtest.h>

#include <string>

#include "walk/walk.h"

TEST(JoinPath, AddsTheSeparatorOnlyWhenMissing)
{
    const std::string sep(1, PATH_SEPARATOR);
    struct Case {
        std::string dir, name, expected;
    } cases[] = {
        {"src", "a.txt", "src" + sep + "a.txt"},
        {"src" + sep, "a.txt", "src" + sep + "a.txt"},
        {sep, "a", sep + "a"},
        {"src", "*", "src" + sep + "*"},
    };
    for (const Case &c : cases) {
        char out[PATH_BUFFER_SIZE];
        ASSERT_TRUE(JoinPath(c.dir.c_str(), c.name.c_str(), out));
        EXPECT_EQ(out, c.expected);
    }
}

TEST(JoinPath, RefusesWhatDoesNotFit)
{
    char out[PATH_BUFFER_SIZE];
    std::string dir(PATH_BUFFER_SIZE - 3, 'd');
    ASSERT_TRUE(JoinPath(dir.c_str(), "a", out)); // exactly PATH_BUFFER_SIZE - 1 characters
    EXPECT_EQ(strlen(out), (size_t)PATH_BUFFER_SIZE - 1);
    EXPECT_FALSE(JoinPath(dir.c_str(), "ab", out));
    EXPECT_STREQ(out, "");
}

// A run that stops on a failed wait has files in hand that were never reported: under -f its
// status says so (and what the run met before), never 0, which would mean every file was equal.
TEST(FailedWait, TheStatusSaysTheRunDidNotComplete)
{
    const struct {
        DWORD flags;
        LONG differed, extras;
        DWORD status;
    } cases[] = {
        {0, 0, 0, 0},
        {0, 3, 1, 0},
        {FLAG_OUTCOME_STATUS, 0, 0, OUTCOME_FAILURES},
        {FLAG_OUTCOME_STATUS, 3, 0, OUTCOME_CHANGED | OUTCOME_FAILURES},
        {FLAG_OUTCOME_STATUS, 0, 1, OUTCOME_EXTRAS | OUTCOME_FAILURES},
    };
    DWORD flags = Settings.flags;
    for (const auto &c : cases) {
        Settings.flags = c.flags;
        DifferedCount = c.differed;
        ExtraCount = c.extras;
        EXPECT_EQ(FailedWaitStatus(), c.status) << c.flags << " " << c.differed << " " << c.extras;
    }
    Settings.flags = flags;
    DifferedCount = 0;
    ExtraCount = 0;
}
