// usage.cpp: printing usage.txt from the current directory when the command line is refused.
#include "frontend/frontend.h"

#include "jobs/jobs.h"

#define USAGE_MAX_SIZE 0xFFFF

// Every failure prints its own message and returns nothing, so the caller ends with the same
// status whether or not the text was shown.
void ShowUsage(void)
{
    ULONGLONG size;
    HANDLE file = OpenForRead(USAGE_FILE_PATH, &size);
    if (file == INVALID_HANDLE_VALUE) {
        printf("Usage.txt is not found. It shut down this program.\n");
        return;
    }
    // A size of 65535 passes and 65536 is refused, so the cast to DWORD below loses nothing.
    if (size == 0 || size > USAGE_MAX_SIZE) {
        CloseHandle(file);
        printf("Usage.txt is not a correct file. It shut down this program.\n");
        return;
    }
    char *text = (char *)malloc((size_t)size);
    if (!text) {
        CloseHandle(file);
        printf("The memory is insufficient. It shut down this program.\n");
        return;
    }
    if (!ReadWholeFile(file, text, (DWORD)size)) {
        free(text);
        CloseHandle(file);
        printf("Usage.txt is not opened.\n");
        return;
    }
    CloseHandle(file);
    // The buffer has no terminating zero, so the bytes are written by count.
    for (ULONGLONG i = 0; i < size; ++i)
        printf("%c", text[i]);
    free(text);
}
