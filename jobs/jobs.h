// jobs.h: what one worker thread does with one file, and the file-reading helpers.
#pragma once

#include "common/uptree.h"

enum CompareResult {
    SAME,      // equal contents, both empty, or equal sizes above the limit under -l
    DIFFERENT, // destination missing, sizes or contents differ, or no second buffer
    UNDECIDED  // a file could not be opened or read, or no first buffer
};

// What a comparison learnt of the source file, for the deletion under -e: the source itself,
// held open from the moment it was read until it is deleted or kept (INVALID_HANDLE_VALUE when
// it was never opened), so that its file cannot be replaced by another that takes over its file
// index; its state when it was opened (known is false when it was never opened); whether the
// destination path names that very file, or is a symbolic link into the source tree; and the
// destination's state when it was compared, or once the update copy has placed it, which the
// deletion checks again. Beside it, what the comparison found for the report: why its result is
// what it is (the reason, and the error of the call that failed), and the sizes it learnt.
struct SourceState {
    HANDLE file;
    BOOL known;
    BOOL isDestination;
    BOOL destinationInSource;
    BY_HANDLE_FILE_INFORMATION info;
    BY_HANDLE_FILE_INFORMATION destinationInfo;
    FileReport report;
};

// Opens the source file for reading as OpenForRead does, sharing deletion as well, so that the
// file can be deleted while this handle, which the deletion relies on, is still open.
HANDLE OpenSourceToKeep(const char *path, ULONGLONG *size);
// Opens the source file of job for its comparison: as OpenSourceToKeep does under -e, as
// OpenForRead does otherwise, and without a look at it first where the walk's listing showed a
// plain file (OpenListedFile). Stores its size; INVALID_HANDLE_VALUE on failure.
HANDLE OpenSourceToCompare(const FileJob *job, ULONGLONG *size);

// Closes the source that a comparison or ReadSourceState kept open, if any.
void ReleaseSource(SourceState *source);

// Opens an existing regular file for reading, letting others read it but not write it; a file
// that another process holds open for writing cannot be opened. Stores its size. Returns
// INVALID_HANDLE_VALUE on failure, and then leaves size alone.
HANDLE OpenForRead(const char *path, ULONGLONG *size);

// Opens the destination file for reading as OpenForRead does, after looking it up: *found tells
// whether anything of that name exists, and *entry, when it does, what the lookup found (its
// attributes tell a link). INVALID_HANDLE_VALUE when nothing was found or it cannot be opened.
HANDLE OpenDestination(const char *path, ULONGLONG *size, WIN32_FIND_DATAA *entry, BOOL *found);

// Reads count bytes from the start of the file into buffer. True only when all count bytes
// arrived: a file that ends early, or changed while it was read, fails. Reads that fail for
// lack of memory or buffer resources are retried after 500 ms, at most 11 attempts in all.
BOOL ReadWholeFile(HANDLE file, void *buffer, DWORD count);

// Reads the next count bytes from the file's current position, with the same retries.
BOOL ReadNextBytes(HANDLE file, void *buffer, DWORD count);

// True when the first count bytes of the two buffers differ.
BOOL BytesDiffer(const void *first, const void *second, SIZE_T count);

// Compares the job's source file with its destination file. Under -e it fills source with the
// state the source had when it was read, and keeps the source open in source->file whatever the
// result (INVALID_HANDLE_VALUE when it could not be opened); the caller releases it. In every
// case it fills source->report with the reason for the result, the error behind an UNDECIDED
// one, and the sizes of the files it opened. Under -g it adds the bytes it read to
// the slot's progress counters.
CompareResult CompareFiles(const FileJob *job, SourceState *source);

// The worker routine: compares, acts as the job's flags say, prints the report line. It
// returns rather than ending its thread, so that it can also run on the main thread.
DWORD WINAPI FileJobProc(LPVOID job);

// Under -e, deletes a source file that an earlier run set aside to delete it (see
// IsSetAsideName) if the destination file at destinationPath holds its content, compared in full;
// it prints nothing and counts nothing. True when it was deleted; false when it was kept (the
// contents differ, or either file cannot be read, or the deletion refused it).
BOOL RemoveSetAsideFile(const char *setAsidePath, const char *destinationPath);

// The backup tree of -b (backup.cpp).
//
// Writes into backupPath (a path buffer) where the old destination file of relative path
// relative (relative to the destination root) is kept, and makes the directories on the way
// below the backup root. FALSE when the path does not fit or a directory on the way cannot be
// made, or is there as something other than a directory.
BOOL BackupPathOf(const char *relative, char *backupPath);
// Records that the old destination file of relative path relative is now in the backup tree.
// Never fails.
void NoteBackedUp(const char *relative);
// Under -b, before the update copy replaces the job's destination file: puts that file in the
// backup tree. TRUE when it is there, or when there is no destination file; FALSE when it could
// not be put there, and then the update must not be made.
BOOL BackUpBeforeUpdate(const FileJob *job);
// What BackUpBeforeUpdate would do, foreseen for the dry run (-w) without writing anything:
// TRUE when there is no destination file, or when the backup tree holds nothing yet at its
// path (the directories on the way may be missing: they would be made); FALSE when the path does
// not fit or something is already there, and then the update would not be made.
BOOL BackupWouldBeMade(const FileJob *job);
