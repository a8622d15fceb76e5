// error.cpp: the system's text for a Win32 error code, for the JSON report.
#include "internal.h"

DWORD DescribeError(DWORD error, LPSTR text, DWORD size)
{
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                                  error, 0, text, size, NULL);
    if (length == 0) {
        int written = snprintf(text, size, "Error %lu", (unsigned long)error);
        return written < 0 ? 0 : (DWORD)written < size ? (DWORD)written : size - 1;
    }
    // The message ends in a period and a line end, which a field of the report leaves out.
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                          text[length - 1] == ' ' || text[length - 1] == '.'))
        text[--length] = 0;
    return length;
}
