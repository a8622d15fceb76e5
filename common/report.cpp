// report.cpp: the per-file report line.
#include "common/uptree.h"

// Whether a byte of a name is shown as \ooo: a control byte would end the line early or forge
// another one ("x\n-y"), and a backslash that is not the path separator would make a name that
// holds "\012" read as one that holds a newline. Where the backslash is the separator (Windows)
// no name holds one, and it stays as it is.
static BOOL Escaped(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7F || (byte == '\\' && PATH_SEPARATOR != '\\');
}

// Writes text into out (size bytes) from *length on, each byte that Escaped names as a backslash
// and three octal digits, as far as it fits with room for a newline.
static void AppendEscaped(const char *text, char *out, size_t size, size_t *length)
{
    for (const unsigned char *scan = (const unsigned char *)text; *scan && *length + 4 < size;
         ++scan) {
        if (Escaped(*scan)) {
            out[(*length)++] = '\\';
            out[(*length)++] = (char)('0' + ((*scan >> 6) & 7));
            out[(*length)++] = (char)('0' + ((*scan >> 3) & 7));
            out[(*length)++] = (char)('0' + (*scan & 7));
        } else {
            out[(*length)++] = (char)*scan;
        }
    }
}

void PrintReportLine(char sign, const char *path)
{
    // The line is built first so that it leaves in one write (WriteOutputLine): a console shows
    // a name whose bytes were written apart as replacement characters.
    char escaped[1 + 4 * (PATH_BUFFER_SIZE + MAX_PATH) + 2];
    size_t length = 0;
    escaped[length++] = sign;
    AppendEscaped(path, escaped, sizeof escaped, &length);
    escaped[length++] = '\n';
    WriteOutputLine(escaped, (DWORD)length);
}

void PrintPathMessage(const char *before, const char *path, const char *after)
{
    char line[4 * (PATH_BUFFER_SIZE + MAX_PATH) + 256];
    size_t length = 0;
    for (const char *scan = before; *scan && length + 2 < sizeof line; ++scan)
        line[length++] = *scan;
    AppendEscaped(path, line, sizeof line, &length);
    for (const char *scan = after; *scan && length + 2 < sizeof line; ++scan)
        line[length++] = *scan;
    line[length++] = '\n';
    WriteOutputLine(line, (DWORD)length);
}
