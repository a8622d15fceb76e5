// report.cpp: the per-file report line, the messages that name a path, and the line that tells
// of attributes not kept.
#include "common/uptree.h"

#include <stdio.h>

// Whether a byte of a name is shown as \ooo: a control byte would end the line early or forge
// another one ("x\n-y"), and a backslash that is not the path separator would make a name that
// holds "\012" read as one that holds a newline. Where the backslash is the separator (Windows)
// no name holds one, and it stays as it is.
static BOOL Escaped(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7F || (byte == '\\' && PATH_SEPARATOR != '\\');
}

// Room for a line: a message of up to 256 bytes around a path of which every byte may take
// four, and the newline.
#define LINE_BUFFER_SIZE (256 + 4 * (PATH_BUFFER_SIZE + MAX_PATH) + 2)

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

// Writes text into out from *length on as it is, as far as it fits with room for a newline.
static void AppendPlain(const char *text, char *out, size_t size, size_t *length)
{
    for (const char *scan = text; *scan && *length + 2 < size; ++scan)
        out[(*length)++] = *scan;
}

void PrintReportLine(char sign, const char *path)
{
    // The line is built first so that it leaves in one write (WriteOutputLine): a console shows
    // a name whose bytes were written apart as replacement characters.
    char line[LINE_BUFFER_SIZE];
    size_t length = 0;
    line[length++] = sign;
    AppendEscaped(path, line, sizeof line, &length);
    line[length++] = '\n';
    WriteOutputLine(line, (DWORD)length);
}

void PrintPathMessage(const char *before, const char *path, const char *after)
{
    char line[LINE_BUFFER_SIZE];
    size_t length = 0;
    AppendPlain(before, line, sizeof line, &length);
    AppendEscaped(path, line, sizeof line, &length);
    AppendPlain(after, line, sizeof line, &length);
    line[length++] = '\n';
    WriteOutputLine(line, (DWORD)length);
}

void PrintAttributesNotKept(const char *path)
{
    // Standard error, so that the report on standard output keeps its kinds of line.
    char line[LINE_BUFFER_SIZE];
    size_t length = 0;
    AppendPlain("Attributes not kept: ", line, sizeof line, &length);
    AppendEscaped(path, line, sizeof line, &length);
    line[length++] = '\n';
    fwrite(line, 1, length, stderr);
    fflush(stderr);
}
