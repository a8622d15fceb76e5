// shared.h: what the POSIX and the Windows implementations of the tool's verbs share. Each piece
// is written on the Win32 calls that both platforms have (platform/shared.cpp), and the core
// never sees it.
#pragma once

#include "win32.h"

// Whether the file at path is still the one described by state: it opens for reading, as the
// same file (volume and file index) of the same size. FALSE with ERROR_ACCESS_DENIED when it is
// another file, or with the open's error when it cannot be opened.
BOOL SameFileStillAt(const char *path, const BY_HANDLE_FILE_INFORMATION *state);

// The dry run's gate (win32.h, RefuseWrites), as every writing verb checks it first: TRUE, with
// ERROR_WRITE_PROTECT set, while writes are refused; FALSE, with the last error untouched,
// otherwise.
BOOL WriteRefused(void);
