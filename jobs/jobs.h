// jobs.h: what one worker thread does with one file, and the file-reading helpers.
#pragma once

#include "common/uptree.h"

enum CompareResult {
    SAME,      // equal contents, both empty, or equal sizes above the limit under -l
    DIFFERENT, // destination missing, sizes or contents differ, or no second buffer
    UNDECIDED  // a file could not be opened or read, or no first buffer
};

// What a comparison learnt of the source file, for the deletion under -e: the state the source
// had when it was read (known is false when it was never opened), and whether the destination
// path names that very file.
struct SourceState {
    BOOL known;
    BOOL isDestination;
    BY_HANDLE_FILE_INFORMATION info;
};

// Opens an existing regular file for reading, letting others read it but not write it; a file
// that another process holds open for writing cannot be opened. Stores its size. Returns
// INVALID_HANDLE_VALUE on failure, and then leaves size alone.
HANDLE OpenForRead(const char *path, ULONGLONG *size);

// Reads count bytes from the start of the file into buffer. True only when all count bytes
// arrived: a file that ends early, or changed while it was read, fails. Reads that fail for
// lack of memory or buffer resources are retried after 500 ms, at most 11 attempts in all.
BOOL ReadWholeFile(HANDLE file, void *buffer, DWORD count);

// Reads the next count bytes from the file's current position, with the same retries.
BOOL ReadNextBytes(HANDLE file, void *buffer, DWORD count);

// True when the first count bytes of the two buffers differ.
BOOL BytesDiffer(const void *first, const void *second, SIZE_T count);

// Compares the job's source file with its destination file. Under -e it fills source with the
// state the source had when it was read.
CompareResult CompareFiles(const FileJob *job, SourceState *source);

// The worker routine: compares, acts as the job's flags say, prints the report line. It
// returns rather than ending its thread, so that it can also run on the main thread.
DWORD WINAPI FileJobProc(LPVOID job);
