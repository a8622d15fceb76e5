// exclude.cpp: the -x patterns, and whether an entry is excluded by one of them.
//
// A pattern is a shell pattern: '*' matches any run of characters within a name, '?' one
// character, "[...]" one character of a set ("[a-z]", "[!0-9]" or "[^0-9]" for the others; a ']'
// right after the '[' or the '!' belongs to the set). A pattern without a separator inside it
// matches the last name of an entry's path, at any level; one with a separator inside matches
// the whole path relative to the root, with "**" matching across levels ("a/**/b" matches a/b,
// a/x/b and a/x/y/b; a leading separator only anchors, as every such pattern is anchored). A
// trailing separator makes a pattern match directories only. Both '/' and the platform's own
// separator separate. Where the platform takes names that differ only in ASCII case for one
// file (Windows), letters match regardless of case. There is no escape character: on Windows
// the backslash is the separator.
#include "common/uptree.h"

static BOOL IsSeparator(char c) { return c == '/' || c == PATH_SEPARATOR; }

static BOOL SameCharacter(char pattern, char text)
{
    if (pattern == text)
        return TRUE;
    if (!PLATFORM_NAMES_IGNORE_CASE)
        return FALSE;
    if (pattern >= 'A' && pattern <= 'Z')
        pattern = (char)(pattern - 'A' + 'a');
    if (text >= 'A' && text <= 'Z')
        text = (char)(text - 'A' + 'a');
    return pattern == text;
}

static BOOL InRange(char c, char low, char high)
{
    return (unsigned char)c >= (unsigned char)low && (unsigned char)c <= (unsigned char)high;
}

// The length of the bracket expression at pattern (which starts with '['), its closing ']'
// included, or 0 when it is not closed; *matched tells whether c is in its set. A separator is
// in no set.
static size_t MatchBracket(const char *pattern, char c, BOOL *matched)
{
    char lower = c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
    char upper = c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
    size_t i = 1;
    BOOL negated = pattern[i] == '!' || pattern[i] == '^';
    if (negated)
        ++i;
    BOOL inSet = FALSE;
    BOOL first = TRUE;
    for (; pattern[i] && (first || pattern[i] != ']'); ++i, first = FALSE) {
        char low = pattern[i];
        char high = low;
        if (pattern[i + 1] == '-' && pattern[i + 2] && pattern[i + 2] != ']') {
            high = pattern[i + 2];
            i += 2;
        }
        if (InRange(c, low, high) ||
            (PLATFORM_NAMES_IGNORE_CASE && (InRange(lower, low, high) || InRange(upper, low, high))))
            inSet = TRUE;
    }
    if (pattern[i] != ']')
        return 0;
    *matched = !IsSeparator(c) && inSet != negated;
    return i + 1;
}

BOOL PatternMatches(const char *pattern, const char *text)
{
    for (;;) {
        char p = *pattern;
        if (p == 0)
            return *text == 0;
        if (p == '*') {
            if (pattern[1] == '*') {
                const char *rest = pattern + 2;
                while (*rest == '*')
                    ++rest;
                // "**/" matches no directory at all, or any run of them.
                if (IsSeparator(*rest) && PatternMatches(rest + 1, text))
                    return TRUE;
                for (const char *from = text;; ++from) {
                    if (PatternMatches(rest, from))
                        return TRUE;
                    if (!*from)
                        return FALSE;
                }
            }
            for (const char *from = text;; ++from) {
                if (PatternMatches(pattern + 1, from))
                    return TRUE;
                if (!*from || IsSeparator(*from))
                    return FALSE;
            }
        }
        if (*text == 0)
            return FALSE;
        if (p == '[') {
            BOOL matched = FALSE;
            size_t length = MatchBracket(pattern, *text, &matched);
            if (length == 0 || !matched)
                return FALSE;
            pattern += length;
            ++text;
            continue;
        }
        if (p == '?') {
            if (IsSeparator(*text))
                return FALSE;
        } else if (IsSeparator(p)) {
            if (!IsSeparator(*text))
                return FALSE;
        } else if (!SameCharacter(p, *text)) {
            return FALSE;
        }
        ++pattern;
        ++text;
    }
}

BOOL ExcludePatternValid(const char *text)
{
    BOOL substance = FALSE;
    for (size_t i = 0; text[i]; ++i) {
        if (!IsSeparator(text[i]))
            substance = TRUE;
        if (text[i] == '[') {
            BOOL matched;
            size_t length = MatchBracket(text + i, 'a', &matched);
            if (length == 0)
                return FALSE;
            i += length - 1;
        }
    }
    return substance;
}

BOOL IsExcluded(const char *relative, BOOL directory)
{
    const char *name = relative;
    for (const char *scan = relative; *scan; ++scan)
        if (IsSeparator(*scan))
            name = scan + 1;
    for (DWORD i = 0; i < Settings.excludeCount; ++i) {
        const ExcludePattern *exclude = &Settings.excludes[i];
        if (exclude->directoriesOnly && !directory)
            continue;
        if (PatternMatches(Settings.excludeText + exclude->offset,
                           exclude->wholePath ? relative : name))
            return TRUE;
    }
    return FALSE;
}
