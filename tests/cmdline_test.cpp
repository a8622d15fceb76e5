// Tests of the number parser and the command-line parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/frontend.h"

// Tables of inputs and expected results fix how numbers, command lines and exclude patterns are
// read. The command-line tests go through Parse, which resets the global Settings, builds an argv
// and calls ParseCommandLine; they then read the outcome from Settings, so each check belongs to
// the latest Parse call. The pattern tests call PatternMatches and ExcludePatternValid directly
// and need no Settings. SCOPED_TRACE adds the row's input to a failure message.
TEST(ParseNumber, Forms)
{
    // The rows fix the base and where reading stops. A plain leading zero stays decimal ("010" is
    // 10), a backslash before the zero makes it octal (\020 is 16), and an x makes it hexadecimal
    // with or without its zero. Reading ends at the first character that is no digit of the base,
    // so "12abc" gives 12 and \08 gives 0; text without digits gives 0.
    struct Case {
        const char *text;
        // Bounds the magnitude on both sides of zero: with 255, "300" gives 255 and "-300" gives
        // -255. Digits too many for a LONG must also end at the bound instead of wrapping.
        LONG maximum;
        LONG expected;
    } cases[] = {
        {"12", 255, 12},       {"  \t12", 255, 12},   {"+7", 255, 7},       {"-7", 255, -7},
        {" -5", 64, -5},       {"-", 64, 0},          {"+", 64, 0},         {"0", 64, 0},
        {"010", 64, 10},       {"07", 64, 7},         {"0x10", 64, 16},     {"0X1f", 64, 31},
        {"x10", 64, 16},       {"X", 64, 0},          {"0x", 64, 0},        {"\\x10", 64, 16},
        {"\\0x10", 64, 16},    {"\\020", 64, 16},     {"\\0", 64, 0},       {"\\", 64, 0},
        {"\\12", 64, 12},      {"\\08", 64, 0},       {"\\0777", 255, 255}, {"12abc", 255, 12},
        {"abc", 255, 0},       {"", 255, 0},          {"100", 64, 64},      {"300", 255, 255},
        {"99999999999", 64, 64}, {"0xFFFFFFFFFF", 255, 255}, {"-300", 255, -255}, {"1 2", 64, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseNumber(c.text, c.maximum), c.expected);
    }
}

// Takes the words by value because argv needs writable strings. They are gone once the calling
// statement ends, so what a test reads from Settings later must not point into them.
static BOOL Parse(std::vector<std::string> words)
{
    // The values are positional and must follow the field order of RunSettings. Without this
    // reset, flags and exclude patterns from an earlier call could leak into the next case.
    Settings = RunSettings{0, "", "", "", DEFAULT_WORKER_COUNT, DEFAULT_SIZE_LIMIT, FALSE, 0, "", 0, {}, ""};
    std::vector<char *> argv;
    static char program[] = "uptree";
    argv.push_back(program);
    for (std::string &word : words)
        argv.push_back(&word[0]);
    // Ends argv with a null pointer as main's is; the count passed below leaves it out, so {"-s",
    // "a", "-d", "b"} gives 5 with the program name.
    argv.push_back(nullptr);
    return ParseCommandLine((int)argv.size() - 1, argv.data());
}

TEST(ParseCommandLine, Rejected)
{
    // Where a root is absent, -u and -v bring the line up to four arguments, so that the refusal
    // comes from the missing root and not from the argument count.
    std::vector<std::vector<std::string>> cases = {
        {"-s", "a", "-d"},                     // fewer than four arguments
        {"-s", "a", "-d", "b", "-"},           // a lone dash
        {"-s", "a", "-d", "b", "-z"},          // a letter not in the table
        {"-s", "a", "-d", "b", "-U"},          // letters are case-sensitive
        {"-s", "a", "-d", "b", "-A"},          // -a is lower case only
        {"-s", "a", "-d", "b", "extra"},       // a value without a pending letter
        {"-s", "-d", "x", "y"},                // an option group while a value is pending
        {"-s", "a", "-u", "-v"},               // no destination
        {"-d", "b", "-u", "-v"},               // no source
        {"-sd", "x", "y", "-u"},               // d replaced s; y finds no pending letter
        {"-s", "a", "-d", "b", "-t", "-5"},    // -5 is an option group while t is pending
        {"-s", "", "-d", "b"},                 // an empty root
        {"-s", "a", "-d", std::string(PATH_BUFFER_SIZE, 'b')}, // a root that does not fit
    };
    for (const auto &words : cases) {
        std::string line;
        for (const std::string &word : words)
            line += word + " ";
        SCOPED_TRACE(line);
        EXPECT_FALSE(Parse(words));
    }
}

TEST(ParseCommandLine, Accepted)
{
    struct Case {
        std::vector<std::string> words;
        DWORD flags;
        // A count of zero or below gives 4 workers, not the default 8, while 3 stays 3 and 100 is
        // cut to 64. The " -5" row reaches the number parser only because its leading space keeps
        // it from being an option group.
        LONG workers;
        // In bytes, while -l counts in units of 1 << 20: 1 gives 1048576, 300 is cut to 255 units,
        // and 0 gives 0x7F00000, which is 127 units.
        DWORD sizeLimit;
    } cases[] = {
        {{"-s", "a", "-d", "b"}, 0, 8, DEFAULT_SIZE_LIMIT},
        {{"-s", "a", "-d", "b", "-t"}, 0, 8, DEFAULT_SIZE_LIMIT}, // trailing t dropped
        {{"-uv", "-s", "a", "-d", "b"}, FLAG_UPDATE | FLAG_STATISTICS, 8, DEFAULT_SIZE_LIMIT},
        {{"-ut", "3", "-s", "a", "-d", "b"}, FLAG_UPDATE, 3, DEFAULT_SIZE_LIMIT},
        {{"-s", "a", "-d", "b", "-t", "0"}, 0, 4, DEFAULT_SIZE_LIMIT},
        {{"-s", "a", "-d", "b", "-t", " -5"}, 0, 4, DEFAULT_SIZE_LIMIT},
        {{"-s", "a", "-d", "b", "-t", "100"}, 0, 64, DEFAULT_SIZE_LIMIT},
        {{"-s", "a", "-d", "b", "-t", "0x10"}, 0, 16, DEFAULT_SIZE_LIMIT},
        {{"-s", "a", "-d", "b", "-t", "\\020"}, 0, 16, DEFAULT_SIZE_LIMIT},
        {{"-s", "a", "-d", "b", "-t", "010"}, 0, 10, DEFAULT_SIZE_LIMIT},
        {{"-s", "a", "-d", "b", "-l", "0"}, FLAG_SIZE_LIMIT, 8, 0x7F00000},
        {{"-s", "a", "-d", "b", "-l", "300"}, FLAG_SIZE_LIMIT, 8, 255u << 20},
        {{"-s", "a", "-d", "b", "-l", "1"}, FLAG_SIZE_LIMIT, 8, 1048576},
        {{"-eimn", "-s", "a", "-d", "b"},
         FLAG_ERASE_SOURCE | FLAG_NO_RECURSE | FLAG_MAKE_DIRS | FLAG_QUIET, 8, DEFAULT_SIZE_LIMIT},
        {{"-c", "k", "-s", "a", "-d", "b"}, FLAG_COPY_TREE, 8, DEFAULT_SIZE_LIMIT},
        {{"-uam", "-s", "a", "-d", "b"},
         FLAG_UPDATE | FLAG_KEEP_ATTRIBUTES | FLAG_MAKE_DIRS, 8, DEFAULT_SIZE_LIMIT},
        {{"-qu", "-s", "a", "-d", "b"}, FLAG_QUICK_CHECK | FLAG_UPDATE, 8, DEFAULT_SIZE_LIMIT},
        {{"-s", "a", "-d", "b", "-we"}, FLAG_DRY_RUN | FLAG_ERASE_SOURCE, 8, DEFAULT_SIZE_LIMIT},
        {{"-s", "a", "-d", "b", "-t", "2", "-t", "5"}, 0, 5, DEFAULT_SIZE_LIMIT}, // later wins
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &word : c.words)
            line += word + " ";
        SCOPED_TRACE(line);
        // An assertion, since the checks below mean nothing after a refused line. Every row names
        // the roots a and b, which lets those two checks be constants.
        ASSERT_TRUE(Parse(c.words));
        EXPECT_EQ(Settings.flags, c.flags);
        EXPECT_EQ(Settings.workerCount, c.workers);
        EXPECT_EQ(Settings.sizeLimit, c.sizeLimit);
        EXPECT_STREQ(Settings.sourceRoot, "a");
        EXPECT_STREQ(Settings.destinationRoot, "b");
    }
    // A repeated -s replaces the earlier root, as a repeated -t does its count.
    ASSERT_TRUE(Parse({"-c", "k", "-s", "a", "-d", "b", "-s", "a2"}));
    EXPECT_STREQ(Settings.copyRoot, "k");
    EXPECT_STREQ(Settings.sourceRoot, "a2");
}

TEST(ParseCommandLine, NewOptionsAndWhatTheyNeed)
{
    // In the group -upk only k takes a value, so the 5 that follows is the prune limit.
    ASSERT_TRUE(Parse({"-s", "a", "-d", "b", "-upk", "5", "-b", "old", "-r"}));
    EXPECT_EQ(Settings.flags, FLAG_UPDATE | FLAG_PRUNE | FLAG_REPORT_EXTRAS | FLAG_BACKUP);
    EXPECT_TRUE(Settings.pruneLimited);
    EXPECT_EQ(Settings.pruneLimit, 5);
    EXPECT_STREQ(Settings.backupRoot, "old");
    ASSERT_TRUE(Parse({"-s", "a", "-d", "b", "-r"}));
    EXPECT_EQ(Settings.flags, FLAG_REPORT_EXTRAS);
    EXPECT_FALSE(Settings.pruneLimited);

    // Each -x adds a pattern; separators at its ends say what it matches and are taken off.
    ASSERT_TRUE(Parse({"-s", "a", "-d", "b", "-x", "*.o", "-x", "build/", "-x", "/top/x//"}));
    // Must hold before the loop indexes three entries.
    ASSERT_EQ(Settings.excludeCount, 3u);
    const struct {
        const char *text;
        BYTE directoriesOnly;
        BYTE wholePath;
    } expected[] = {{"*.o", 0, 0}, {"build", 1, 0}, {"top/x", 1, 1}};
    for (DWORD i = 0; i < 3; ++i) {
        // The patterns share one text buffer; each entry holds the offset of its own
        // null-terminated string.
        EXPECT_STREQ(Settings.excludeText + Settings.excludes[i].offset, expected[i].text);
        EXPECT_EQ(Settings.excludes[i].directoriesOnly, expected[i].directoriesOnly);
        EXPECT_EQ(Settings.excludes[i].wholePath, expected[i].wholePath);
    }

    std::vector<std::string> tooMany = {"-s", "a", "-d", "b"};
    // The inclusive bound adds MAX_EXCLUDE_PATTERNS + 1 patterns, one too many.
    for (int i = 0; i <= MAX_EXCLUDE_PATTERNS; ++i)
        tooMany.insert(tooMany.end(), {"-x", "p" + std::to_string(i)});
    EXPECT_FALSE(Parse(tooMany));
    EXPECT_FALSE(Parse({"-s", "a", "-d", "b", "-x", std::string(EXCLUDE_TEXT_SIZE, 'x')}));
    // Unlike -r, accepted alone above, -p and -b are refused on their own, and -k is refused even
    // beside -u.
    EXPECT_FALSE(Parse({"-s", "a", "-d", "b", "-p"}));
    EXPECT_FALSE(Parse({"-s", "a", "-d", "b", "-u", "-k", "1"}));
    EXPECT_FALSE(Parse({"-s", "a", "-d", "b", "-b", "old"}));
}

TEST(PatternMatches, StarsBracketsAndLevels)
{
    const struct {
        const char *pattern;
        const char *text;
        BOOL matches;
    } cases[] = {
        {"*.o", "a.o", TRUE},        {"*.o", "a.c", FALSE},      {"a*", "a", TRUE},
        {"?", "", FALSE},            {"a?c", "abc", TRUE},       {"a/*", "a/b", TRUE},
        {"a/*", "a/b/c", FALSE},     {"a/**", "a/b/c", TRUE},    {"a/**/c", "a/c", TRUE},
        {"a/**/c", "a/x/y/c", TRUE}, {"a/**/c", "ab/c", FALSE},  {"**/c", "c", TRUE},
        {"[ab]x", "bx", TRUE},       {"[!ab]x", "bx", FALSE},    {"[^ab]x", "cx", TRUE},
        {"[a-c]", "b", TRUE},        {"[a-c]", "d", FALSE},      {"[]]", "]", TRUE},
        {"a?b", "a/b", FALSE},       {"a[/]b", "a/b", FALSE},    {"*", "", TRUE},
        {"a**b", "a/x/b", TRUE},     {"**", "a/b", TRUE},        {"a/**", "a", FALSE},
        {"*/b", "a/b", TRUE},        {"*/b", "a/c/b", FALSE},    {"a[", "a[", FALSE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.text);
        EXPECT_EQ(PatternMatches(c.pattern, c.text), c.matches);
    }
    // Many stars against a long name that nearly matches: each of these took time exponential
    // in its stars when every place a star could end was tried in turn.
    const std::string many(200, 'a');
    EXPECT_FALSE(PatternMatches("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", many.c_str()));
    EXPECT_FALSE(PatternMatches("**a**a**a**a**a**a**a**a**a**a**a**a**b", many.c_str()));
    // Ending in a star instead of b, the pattern matches, so the refusal above hangs on the last
    // character alone.
    EXPECT_TRUE(PatternMatches("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*", many.c_str()));
    EXPECT_FALSE(PatternMatches("a/**/**/**/**/**/**/**/**/**/**/b", "a/x/x/x/x/x/x/x/x/x/x/x/x/c"));
    EXPECT_FALSE(ExcludePatternValid("[ab"));
    EXPECT_FALSE(ExcludePatternValid(""));
    EXPECT_FALSE(ExcludePatternValid("//"));
    EXPECT_TRUE(ExcludePatternValid("[]]"));
}
