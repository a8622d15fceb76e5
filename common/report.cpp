// report.cpp: the per-file report line.
#include "common/uptree.h"

void PrintReportLine(char sign, const char *path)
{
    const unsigned char *scan = (const unsigned char *)path;
    while (*scan >= 0x20 && *scan != 0x7F)
        ++scan;
    if (*scan == 0) {
        printf("%c%s\n", sign, path);
        return;
    }

    // A control byte in a name would end the line early or forge another one ("x\n-y"), so
    // such bytes are shown as \ooo. The escaped text is built first so that the line still
    // leaves in one printf call.
    char escaped[4 * (PATH_BUFFER_SIZE + MAX_PATH) + 1];
    size_t length = 0;
    for (scan = (const unsigned char *)path; *scan && length + 4 < sizeof escaped; ++scan) {
        if (*scan < 0x20 || *scan == 0x7F) {
            escaped[length++] = '\\';
            escaped[length++] = (char)('0' + ((*scan >> 6) & 7));
            escaped[length++] = (char)('0' + ((*scan >> 3) & 7));
            escaped[length++] = (char)('0' + (*scan & 7));
        } else {
            escaped[length++] = (char)*scan;
        }
    }
    escaped[length] = 0;
    printf("%c%s\n", sign, escaped);
}
