// cmdline.cpp: the option letters and their numeric values.
//
// Every argument that starts with '-' is a group of option letters; flag letters set their
// flag, value letters (b, c, d, k, l, s, t, x) make the next argument their value, a later one
// in the same group replacing an earlier one. Options may come in any order and repeat; a later
// value replaces an earlier one, except that every -x adds a pattern. A value letter left
// pending at the end is dropped. -p needs -u, -k needs -p and -b needs -u: a command line
// without them is refused, as is a -x pattern that the matcher does not accept.
#include "frontend/frontend.h"

static int DigitValue(char c, int base)
{
    int value;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    else
        return -1;
    return value < base ? value : -1;
}

static LONG ReadDigits(const char *text, int *position, LONG maximum, int base)
{
    LONGLONG value = 0;
    int digit;
    while ((digit = DigitValue(text[*position], base)) >= 0) {
        ++*position;
        value = value * base + digit;
        if (value > maximum)
            return maximum;
    }
    return (LONG)value;
}

LONG ReadOctalDigits(const char *text, int *position, LONG maximum)
{
    return ReadDigits(text, position, maximum, 8);
}

LONG ReadDecimalDigits(const char *text, int *position, LONG maximum)
{
    return ReadDigits(text, position, maximum, 10);
}

LONG ReadHexDigits(const char *text, int *position, LONG maximum)
{
    return ReadDigits(text, position, maximum, 16);
}

LONG ParseNumber(const char *text, LONG maximum)
{
    int i = 0;
    while (text[i] == ' ' || text[i] == '\t')
        ++i;
    BOOL negative = FALSE;
    if (text[i] == '+' || text[i] == '-')
        negative = text[i++] == '-';

    LONG value = 0;
    char c = text[i];
    if (c == '0') {
        // A leading zero alone does not make a number octal: 010 is ten.
        char next = text[i + 1];
        if (next == 'x' || next == 'X') {
            i += 2;
            value = ReadHexDigits(text, &i, maximum);
        } else if (next != 0) {
            i += 1;
            value = ReadDecimalDigits(text, &i, maximum);
        }
    } else if (c >= '1' && c <= '9') {
        value = ReadDecimalDigits(text, &i, maximum);
    } else if (c == 'x' || c == 'X') {
        i += 1;
        value = ReadHexDigits(text, &i, maximum);
    } else if (c == '\\') {
        char next = text[i + 1];
        if (next == 'x' || next == 'X') {
            i += 2;
            value = ReadHexDigits(text, &i, maximum);
        } else if (next == '0') {
            char after = text[i + 2];
            if (after == 'x' || after == 'X') {
                i += 3;
                value = ReadHexDigits(text, &i, maximum);
            } else if (after != 0) {
                i += 2;
                value = ReadOctalDigits(text, &i, maximum);
            }
        } else if (next != 0) {
            i += 1;
            value = ReadDecimalDigits(text, &i, maximum);
        }
    }
    return negative ? -value : value;
}

// Copies a root argument; an empty one, or one that does not fit a path buffer, is refused
// rather than cut short.
static BOOL SetRoot(char *root, const char *argument)
{
    size_t length = strlen(argument);
    if (length == 0 || length >= PATH_BUFFER_SIZE)
        return FALSE;
    memcpy(root, argument, length + 1);
    return TRUE;
}

// Adds a -x pattern to the settings: a trailing separator is taken off and makes it match
// directories only, a leading one (which only anchors it) is taken off too, and a separator
// left inside makes it match the whole relative path. FALSE for a pattern that the matcher
// does not accept, or one that no longer fits beside the earlier ones.
static BOOL AddExcludePattern(const char *argument)
{
    if (!ExcludePatternValid(argument) || Settings.excludeCount == MAX_EXCLUDE_PATTERNS)
        return FALSE;
    size_t start = 0;
    size_t end = strlen(argument);
    BOOL directoriesOnly = FALSE;
    while (end > 0 && (argument[end - 1] == '/' || argument[end - 1] == PATH_SEPARATOR)) {
        --end;
        directoriesOnly = TRUE;
    }
    BOOL wholePath = FALSE;
    while (argument[start] == '/' || argument[start] == PATH_SEPARATOR) {
        ++start;
        wholePath = TRUE;
    }
    for (size_t i = start; i < end; ++i)
        if (argument[i] == '/' || argument[i] == PATH_SEPARATOR)
            wholePath = TRUE;
    size_t used = 0;
    if (Settings.excludeCount > 0) {
        const ExcludePattern *last = &Settings.excludes[Settings.excludeCount - 1];
        used = last->offset + strlen(Settings.excludeText + last->offset) + 1;
    }
    if (used + (end - start) + 1 > EXCLUDE_TEXT_SIZE)
        return FALSE;
    memcpy(Settings.excludeText + used, argument + start, end - start);
    Settings.excludeText[used + (end - start)] = 0;
    ExcludePattern *exclude = &Settings.excludes[Settings.excludeCount++];
    exclude->offset = (WORD)used;
    exclude->directoriesOnly = (BYTE)directoriesOnly;
    exclude->wholePath = (BYTE)wholePath;
    return TRUE;
}

BOOL ParseCommandLine(int argc, char **argv)
{
    if (argc < 5)
        return FALSE;
    char pending = 0;
    BOOL destinationGiven = FALSE;
    BOOL sourceGiven = FALSE;

    for (int a = 1; a < argc; ++a) {
        const char *argument = argv[a];
        if (argument[0] == '-') {
            if (argument[1] == 0 || pending)
                return FALSE;
            for (const char *letter = argument + 1; *letter; ++letter) {
                switch (*letter) {
                case 'a': Settings.flags |= FLAG_KEEP_ATTRIBUTES; break;
                case 'e': Settings.flags |= FLAG_ERASE_SOURCE; break;
                case 'f': Settings.flags |= FLAG_OUTCOME_STATUS; break;
                case 'g': Settings.flags |= FLAG_PROGRESS; break;
                case 'i': Settings.flags |= FLAG_NO_RECURSE; break;
                case 'j': Settings.flags |= FLAG_JSON; break;
                case 'm': Settings.flags |= FLAG_MAKE_DIRS; break;
                case 'n': Settings.flags |= FLAG_QUIET; break;
                case 'p': Settings.flags |= FLAG_PRUNE | FLAG_REPORT_EXTRAS; break;
                case 'q': Settings.flags |= FLAG_QUICK_CHECK; break;
                case 'r': Settings.flags |= FLAG_REPORT_EXTRAS; break;
                case 'u': Settings.flags |= FLAG_UPDATE; break;
                case 'v': Settings.flags |= FLAG_STATISTICS; break;
                case 'w': Settings.flags |= FLAG_DRY_RUN; break;
                case 'b':
                case 'c':
                case 'd':
                case 'k':
                case 'l':
                case 's':
                case 't':
                case 'x': pending = *letter; break;
                default: return FALSE;
                }
            }
            continue;
        }

        LONG value;
        switch (pending) {
        case 'b':
            if (!SetRoot(Settings.backupRoot, argument))
                return FALSE;
            Settings.flags |= FLAG_BACKUP;
            break;
        case 'k':
            value = ParseNumber(argument, 0x7FFFFFFF);
            Settings.pruneLimit = value < 0 ? 0 : value;
            Settings.pruneLimited = TRUE;
            break;
        case 'x':
            if (!AddExcludePattern(argument))
                return FALSE;
            break;
        case 'c':
            if (!SetRoot(Settings.copyRoot, argument))
                return FALSE;
            Settings.flags |= FLAG_COPY_TREE;
            break;
        case 'd':
            if (!SetRoot(Settings.destinationRoot, argument))
                return FALSE;
            destinationGiven = TRUE;
            break;
        case 's':
            if (!SetRoot(Settings.sourceRoot, argument))
                return FALSE;
            sourceGiven = TRUE;
            break;
        case 'l':
            value = ParseNumber(argument, MAX_SIZE_LIMIT_MB);
            Settings.sizeLimit = value <= 0 ? DEFAULT_SIZE_LIMIT : (DWORD)value << 20;
            Settings.flags |= FLAG_SIZE_LIMIT;
            break;
        case 't':
            value = ParseNumber(argument, MAX_WORKER_COUNT);
            Settings.workerCount = value <= 0 ? FALLBACK_WORKER_COUNT : value;
            break;
        default:
            return FALSE;
        }
        pending = 0;
    }
    // Pruning deletes only alongside an update; a limit or a backup tree means nothing alone.
    DWORD flags = Settings.flags;
    if (((flags & FLAG_PRUNE) && !(flags & FLAG_UPDATE)) ||
        (Settings.pruneLimited && !(flags & FLAG_PRUNE)) ||
        ((flags & FLAG_BACKUP) && !(flags & FLAG_UPDATE)))
        return FALSE;
    return destinationGiven && sourceGiven;
}

BOOL OutcomeStatusAsked(int argc, char **argv)
{
    for (int a = 1; a < argc; ++a) {
        if (argv[a][0] == '-' && strchr(argv[a] + 1, 'f'))
            return TRUE;
    }
    return FALSE;
}
