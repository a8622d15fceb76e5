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
        WCHAR wide[64];
        int units = ConsoleLineText(c.text, (DWORD)strlen(c.text), c.codePage, wide, 64);
        if (!c.wide) {
            EXPECT_EQ(units, 0) << c.text;
            continue;
        }
        ASSERT_EQ(units, (int)wcslen(c.wide)) << c.text;
        EXPECT_EQ(std::wstring(wide, (size_t)units), std::wstring(c.wide)) << c.text;
    }
    WCHAR small[4];
    EXPECT_EQ(ConsoleLineText("+abcdef\n", 8, CP_UTF8, small, 4), 0);
}
