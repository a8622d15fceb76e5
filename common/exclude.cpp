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

// The matcher follows every way the pattern can be matched at once: a set of pattern positions
// that the text read so far can lead to, stepped one character of the text at a time. Its time is
// at most the pattern's length times the text's whatever the stars, where trying each place a
// star could end in turn takes time exponential in their number ("*a*a*a*a*b" against a long name
// that nearly matches). A star is a position that stays in the set on a character it takes.
#define PATTERN_SET_WORDS (EXCLUDE_TEXT_SIZE / 64)
#define NO_POSITION ((size_t)-1)
struct PatternSet {
    ULONGLONG words[PATTERN_SET_WORDS];
};

static BOOL HasPosition(const PatternSet *set, size_t position)
{
    return (set->words[position / 64] >> (position % 64)) & 1;
}

static void AddPosition(PatternSet *set, size_t position)
{
    set->words[position / 64] |= 1ull << (position % 64);
}

// A '*' is one position. A "**" is two: the first, where the match enters it, which may also pass
// over a separator after it ("**/" matches no directory at all, or any run of them); and the
// second, where it stays while it takes characters, which may not (once "**" has taken some,
// the separator must follow).
static BOOL EntersDoubleStar(const char *pattern, size_t position)
{
    return pattern[position] == '*' && pattern[position + 1] == '*' &&
           (position == 0 || pattern[position - 1] != '*');
}

// Adds position to the set with what it reaches without taking a character: past a star (it
// may match nothing) and, from where a "**" is entered, to its second position and past the
// separator after it. What follows a run of stars is no star.
static void EnterPosition(const char *pattern, PatternSet *set, size_t position)
{
    while (!HasPosition(set, position)) {
        AddPosition(set, position);
        if (pattern[position] != '*')
            return;
        size_t rest = position + 1;
        while (pattern[rest] == '*')
            ++rest;
        if (EntersDoubleStar(pattern, position)) {
            AddPosition(set, position + 1);
            if (IsSeparator(pattern[rest])) {
                AddPosition(set, rest);
                rest = rest + 1;
            }
        }
        position = rest;
    }
}

// Where the pattern position goes on the text character c: the next position, a star's own (a
// "**" takes any character, a '*' any but a separator), or NO_POSITION.
static size_t StepPosition(const char *pattern, size_t position, char c)
{
    char p = pattern[position];
    if (p == 0)
        return NO_POSITION;
    if (p == '*') {
        if (EntersDoubleStar(pattern, position))
            return position + 1;
        if (position > 0 && pattern[position - 1] == '*')
            return position;
        return IsSeparator(c) ? NO_POSITION : position;
    }
    if (p == '[') {
        BOOL matched = FALSE;
        size_t length = MatchBracket(pattern + position, c, &matched);
        return length != 0 && matched ? position + length : NO_POSITION;
    }
    if (p == '?')
        return IsSeparator(c) ? NO_POSITION : position + 1;
    if (IsSeparator(p))
        return IsSeparator(c) ? position + 1 : NO_POSITION;
    return SameCharacter(p, c) ? position + 1 : NO_POSITION;
}

// Matches the star-free pattern from pattern, length characters of text long, against those
// characters; FALSE if it is of another length.
static BOOL MatchStarless(const char *pattern, const char *text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (*pattern == 0)
            return FALSE;
        size_t to = StepPosition(pattern, 0, text[i]);
        if (to == NO_POSITION)
            return FALSE;
        pattern += to;
    }
    return *pattern == 0;
}

// The characters that the star-free pattern takes, or NO_POSITION for an unclosed bracket.
static size_t StarlessLength(const char *pattern)
{
    size_t characters = 0;
    for (size_t i = 0; pattern[i]; ++characters) {
        size_t length = 1;
        if (pattern[i] == '[') {
            BOOL matched;
            length = MatchBracket(pattern + i, 'a', &matched);
            if (length == 0)
                return NO_POSITION;
        }
        i += length;
    }
    return characters;
}

// Where the pattern's last run of stars ends (after the separator of a "**/", which may match
// nothing and so stays with the stars); a '*' within brackets is no star.
static size_t StarsEnd(const char *pattern)
{
    size_t end = 0;
    for (size_t i = 0; pattern[i];) {
        if (pattern[i] == '*') {
            size_t run = i;
            while (pattern[i] == '*')
                ++i;
            end = i > run + 1 && IsSeparator(pattern[i]) ? i + 1 : i;
        } else if (pattern[i] == '[') {
            BOOL matched;
            size_t length = MatchBracket(pattern + i, 'a', &matched);
            i += length == 0 ? 1 : length;
        } else {
            ++i;
        }
    }
    return end;
}

BOOL PatternMatches(const char *pattern, const char *text)
{
    // Before the first star and after the last there is one way to match, and most names fail
    // there: the head is matched from the text's start, the tail against its end.
    while (*pattern != '*') {
        if (*pattern == 0 || *text == 0)
            return *pattern == 0 && *text == 0;
        size_t to = StepPosition(pattern, 0, *text);
        if (to == NO_POSITION)
            return FALSE;
        pattern += to;
        ++text;
    }
    size_t end = StarsEnd(pattern);
    size_t tail = StarlessLength(pattern + end);
    size_t textLength = strlen(text);
    if (tail == NO_POSITION || tail > textLength ||
        !MatchStarless(pattern + end, text + textLength - tail, tail))
        return FALSE;
    if (end >= PATTERN_SET_WORDS * 64)
        return FALSE; // longer than any pattern the command line takes
    const char *textEnd = text + textLength - tail;

    // The stars and what lies between them, against the rest of the text.
    size_t words = end / 64 + 1;
    PatternSet sets[2];
    PatternSet *current = &sets[0];
    PatternSet *next = &sets[1];
    for (size_t word = 0; word < words; ++word)
        current->words[word] = next->words[word] = 0;
    EnterPosition(pattern, current, 0);
    for (; text < textEnd; ++text) {
        BOOL any = FALSE;
        for (size_t word = 0; word < words; ++word) {
            size_t position = word * 64;
            ULONGLONG bits = current->words[word];
            current->words[word] = 0; // empty for the step after this one
            for (; bits != 0; bits >>= 1, ++position) {
                if (!(bits & 1) || position == end)
                    continue;
                size_t to = StepPosition(pattern, position, *text);
                if (to != NO_POSITION) {
                    EnterPosition(pattern, next, to);
                    any = TRUE;
                }
            }
        }
        if (!any)
            return FALSE;
        PatternSet *swap = current;
        current = next;
        next = swap;
    }
    return HasPosition(current, end);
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
