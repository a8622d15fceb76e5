// Tests of how a report line reaches a console: whole, as UTF-16, so that a console shows each
// name in full whatever its output code page. Under Wine the tests' standard output is a pipe,
// so the conversion is checked here and the console write itself only on Windows.
#include <gtest/gtest.h>

#include "platform/win32/internal.h"

TEST(ConsoleLineText, ALineIsConvertedWhole)
{
    struct Case {
        const char *text;
        UINT codePage;
        const WCHAR *wide; // NULL: written as bytes
    };
    const Case cases[] = {
        {"+na\xC3\xAFve-\xE6\x97\xA5.txt\n", CP_UTF8, L"+na\u00EFve-\u65E5.txt\n"}, // naïve-日.txt
        {"-sub\\\xD1\x84.txt\n", CP_UTF8, L"-sub\\\u0444.txt\n"},                   // sub\ф.txt
        {"+\xF0\x9F\x98\x80\n", CP_UTF8, L"+\xD83D\xDE00\n"},                       // a pair
        {"+\xE9t\xE9.txt\n", 1252, L"+\u00E9t\u00E9.txt\n"},                        // été.txt
        {"+\xE9t\xE9.txt\n", CP_UTF8, NULL},   // not UTF-8: left to the byte write
        {"+\xE6\x97\n", CP_UTF8, NULL},         // a character cut short
    };
    for (const Case &c : cases) {
        WCHAR local[64];
        int units;
        WCHAR *wide = ConsoleLineText(c.text, (DWORD)strlen(c.text), c.codePage, local, 64, &units);
        if (!c.wide) {
            EXPECT_EQ(wide, nullptr) << c.text;
            continue;
        }
        ASSERT_EQ(wide, local) << c.text;
        ASSERT_EQ(units, (int)wcslen(c.wide)) << c.text;
        EXPECT_EQ(std::wstring(wide, (size_t)units), std::wstring(c.wide)) << c.text;
    }
}

// A line longer than the buffer at hand (a JSON line with a long escaped name) is converted
// whole into one of its own, not left to a byte write that a console shows garbled.
TEST(ConsoleLineText, ALineLongerThanTheBufferAtHandIsConvertedWhole)
{
    std::string text = "{\"path\":\"";
    for (int i = 0; i < 3000; ++i)
        text += "\xE6\x97\xA5"; // 日
    text += "\"}\n";
    WCHAR local[64];
    int units;
    WCHAR *wide = ConsoleLineText(text.data(), (DWORD)text.size(), CP_UTF8, local, 64, &units);
    ASSERT_NE(wide, nullptr);
    EXPECT_NE(wide, local);
    ASSERT_EQ(units, 3000 + 12);
    EXPECT_EQ(wide[8], L'"');
    EXPECT_EQ(wide[9], L'\u65E5');
    EXPECT_EQ(wide[3008], L'\u65E5');
    EXPECT_EQ(std::wstring(wide + 3009, 3), std::wstring(L"\"}\n"));
    free(wide);
    std::string invalid = text;
    invalid[100] = '\xFF';
    EXPECT_EQ(ConsoleLineText(invalid.data(), (DWORD)invalid.size(), CP_UTF8, local, 64, &units),
              nullptr);
}
