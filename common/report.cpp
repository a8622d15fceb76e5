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

void PrintReportLine(char sign, const char *path)
{
    // The line is built first so that it leaves in one write (WriteOutputLine): a console shows
    // a name whose bytes were written apart as replacement characters.
    char escaped[1 + 4 * (PATH_BUFFER_SIZE + MAX_PATH) + 2];
    size_t length = 0;
    escaped[length++] = sign;
    for (const unsigned char *scan = (const unsigned char *)path; *scan && length + 4 < sizeof escaped; ++scan) {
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
    WriteOutputLine(escaped, (DWORD)length);
}
