// report.cpp: the per-file report line, and the line that tells of attributes not kept.
#include "common/uptree.h"

// Whether a byte of a name is shown as \ooo: a control byte would end the line early or forge
// another one ("x\n-y"), and a backslash that is not the path separator would make a name that
// holds "\012" read as one that holds a newline. Where the backslash is the separator (Windows)
// no name holds one, and it stays as it is.
static BOOL Escaped(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7F || (byte == '\\' && PATH_SEPARATOR != '\\');
}

// Room for a line: a prefix, a path of which every byte may take four, and the newline.
#define LINE_BUFFER_SIZE (32 + 4 * (PATH_BUFFER_SIZE + MAX_PATH) + 2)

// Appends path to the line in escaped (of LINE_BUFFER_SIZE bytes, length already used), each
// byte as Escaped says, and the newline; returns the new length.
static size_t AppendEscapedPath(char *escaped, size_t length, const char *path)
{
    for (const unsigned char *scan = (const unsigned char *)path;
         *scan && length + 4 < LINE_BUFFER_SIZE; ++scan) {
        if (Escaped(*scan)) {
            escaped[length++] = '\\';
            escaped[length++] = (char)('0' + ((*scan >> 6) & 7));
            escaped[length++] = (char)('0' + ((*scan >> 3) & 7));
            escaped[length++] = (char)('0' + (*scan & 7));
        } else {
            escaped[length++] = (char)*scan;
        }
    }
    escaped[length++] = '\n';
    return length;
}

void PrintReportLine(char sign, const char *path)
{
    // The line is built first so that it leaves in one write (WriteOutputLine): a console shows
    // a name whose bytes were written apart as replacement characters.
    char escaped[LINE_BUFFER_SIZE];
    escaped[0] = sign;
    size_t length = AppendEscapedPath(escaped, 1, path);
    WriteOutputLine(escaped, (DWORD)length);
}

void PrintAttributesNotKept(const char *path)
{
    // Standard error, so that the report on standard output keeps its two kinds of line.
    static const char prefix[] = "Attributes not kept: ";
    char escaped[LINE_BUFFER_SIZE];
    memcpy(escaped, prefix, sizeof prefix - 1);
    size_t length = AppendEscapedPath(escaped, sizeof prefix - 1, path);
    fwrite(escaped, 1, length, stderr);
    fflush(stderr);
}
