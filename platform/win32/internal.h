// internal.h: what the parts of the Windows layer share and the core never sees.
#pragma once

#include "../win32.h"

// Registers the console control handler that turns the first interrupt into a request to stop
// the run (interrupt.cpp); part of PlatformStartUp.
void CatchConsoleEvents(void);

// Converts a name that a wide call gave into out, a narrow buffer of size bytes, in codePage (the
// file-API code page): with its terminator when it fits, as its first size bytes without one when
// it does not. A character that codePage cannot hold, and a lone surrogate, become '?', never a
// best fit (find.cpp).
void NarrowName(const WCHAR *name, char *out, int size, UINT codePage);

// names.cpp: whether name (without a path) is a device name that Windows reserves in every
// directory: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9 and LPT1-9, with any extension and in
// any case ("nul", "aux.txt", "Com1.tar.gz").
BOOL IsReservedDeviceName(const char *name);
// names.cpp: whether two names are one under the file system's case rule (CompareStringOrdinal,
// ignoring case); FALSE also when either cannot be converted.
BOOL SameNameOrdinal(const char *asked, const char *found);
// names.cpp: whether entry, which a lookup of path gave, carries the last component of path as
// its name, rather than a name that a short name or Win32's stripping led the lookup to.
BOOL FoundAsAsked(const char *path, const WIN32_FIND_DATAA *entry);

// startup.cpp: converts a line of output, the length bytes at text in codePage, to UTF-16 for
// WriteConsoleW: into local (localSize units) when it fits there, else into a buffer of its own
// (malloc), which the caller frees. The buffer, with the number of units in *units; NULL when
// the line is empty, holds bytes that are no text in codePage (such a line is written as
// bytes), or is longer than local and no memory is left.
WCHAR *ConsoleLineText(const char *text, DWORD length, UINT codePage, WCHAR *local, int localSize,
                       int *units);
