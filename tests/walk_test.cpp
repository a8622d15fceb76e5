// Tests of path joining.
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
