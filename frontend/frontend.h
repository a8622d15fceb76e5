// frontend.h: the command line, the usage text and the checks made before a run starts.
#pragma once

#include "common/uptree.h"

// Fills Settings from the argument vector. True when the command line is accepted: both roots
// given, non-empty and fitting a path buffer; false otherwise (Settings may be partly written).
BOOL ParseCommandLine(int argc, char **argv);

// Whether the command line asks for the outcome exit status (-f): some argument that starts
// with '-', which is always a group of option letters, holds the letter f. It reads the
// arguments alone, so that it answers for a command line that ParseCommandLine refused, wherever
// the error came. Never fails.
BOOL OutcomeStatusAsked(int argc, char **argv);

// The progress line of -g (progress.cpp), drawn on standard error only when that is a
// terminal (main clears FLAG_PROGRESS otherwise, before the workers copy the flags).
// StartProgress starts the thread that redraws it about four times a second from the workers'
// counters; without -g, or when standard error is no terminal, it does nothing. A
// thread that cannot be had leaves the run without a progress line. StopProgress clears the
// line and makes that thread end without waiting for it (it draws nothing more); it does
// nothing when none was started, and may be called again.
void StartProgress(void);
void StopProgress(void);

// The value of a number argument: optional spaces or tabs, an optional sign, then decimal
// digits, or hexadecimal after 0x, x, \x or \0x, octal after \0, decimal after \. The
// magnitude saturates at maximum; anything unreadable gives 0.
LONG ParseNumber(const char *text, LONG maximum);

// Digit readers: the value of the digits of their base from text[*position] on, saturating at
// maximum; *position is left after the digits read.
LONG ReadOctalDigits(const char *text, int *position, LONG maximum);
LONG ReadDecimalDigits(const char *text, int *position, LONG maximum);
LONG ReadHexDigits(const char *text, int *position, LONG maximum);

// Prints usage.txt from the current directory, or the message that says why it cannot.
void ShowUsage(void);

// Refuses roots that overlap so that a run would overwrite files it has not handled yet: the
// source inside the destination or copy tree, or one of those two inside the other, as far as
// climbing through ".." from each root shows. False, with the message printed, when the run
// must not start. A destination or copy root inside the source is left for the walk, which
// does not walk it as source.
BOOL CheckRoots(void);
