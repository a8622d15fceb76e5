// claims.h: the guard that keeps two source files of one run from ending in one destination file
// (claims.cpp).
//
// The walk folds the names of each directory it lists (FoldName), gives a claim to every file
// that another file of the run may share its destination with, in walk order, and hands the
// claim to the file's job; the job claims its destination before comparing it and records the
// outcome when it is done. Files without a claim need no record at all.
#pragma once

#include "common/uptree.h"

struct DestinationClaim;
struct ClaimScope;

// The key of the source root's folded path, from which FoldedPathKey starts.
#define CLAIM_ROOT_KEY 0xCBF29CE484222325ull

// Writes the generous fold of name into out, which holds at least strlen(name) + 1 bytes, and
// returns its length. Two names that any file system takes for one file fold alike; more names
// fold alike than any file system folds, never fewer. The fold:
//   - lowers the case of ASCII letters;
//   - replaces the few characters that case folding or decomposition turns into ASCII by that
//     ASCII (the Kelvin sign, long s, dotless i, sharp s, the Latin ligatures, the Greek
//     question mark and varia);
//   - turns each word (a run of ASCII letters, '<', '=', '>' and other bytes above 0x7F) that
//     holds a byte above 0x7F into one placeholder byte 0x80, so that every case and every
//     composed or decomposed form of its letters folds alike;
//   - drops the dots and spaces at the end, which Windows ignores in a path.
// Digits, punctuation and spaces between words are kept. It never fails.
size_t FoldName(const char *name, char *out);

// The key of a folded path: that of the directory holding the entry, extended by the entry's
// folded name (a 64-bit FNV-1a hash). Equal folded paths give equal keys; unequal ones almost
// never do, and when they do, the two files only wait for each other.
ULONGLONG FoldedPathKey(ULONGLONG directoryKey, const char *name);

// Set up before the first worker starts, released after the last one has ended.
void InitDestinationClaims(void);
void ReleaseDestinationClaims(void);

// A scope holds the claims of one group of files that may fold together: the files of one
// directory whose names fold alike, or every file below sibling directories whose names do.
// The walk opens it where it finds the group and closes it when it leaves that directory; the
// scope and its claims are freed once it is closed and all its claims are finished. NULL when
// no memory could be had.
ClaimScope *OpenClaimScope(void);
// Tells that the walk reserves no more claims in scope (NULL is passed over).
void CloseClaimScope(ClaimScope *scope);

// Reserves a claim in scope for a file with the given folded-path key and destination path, on
// the walk's thread, before the file is handed out; claims of one key are decided in the order
// of their reservation. NULL when scope is NULL or no memory could be had: such a file must be
// refused ("-", kept), since no record would guard it.
DestinationClaim *ReserveClaim(ClaimScope *scope, ULONGLONG key, const char *destinationPath);

// In the file's job, before its destination is compared: waits until every earlier claim of
// the same key is finished. TRUE when the job may go on. FALSE when an earlier claim wrote its
// destination or found it equal, and the destination path of this claim reaches that same file:
// the same volume and file index, or, for file systems that number each spelling of a file
// apart, a spelling that its directory does not list and the same content; also when that
// cannot be told. The claim is then finished, and the file must be left alone.
BOOL ClaimDestination(DestinationClaim *claim);

// Records, at the end of the job's use of its destination, whether the destination now holds
// its source's content (copied, or found equal); the claim must not be used afterwards. A NULL
// claim is passed over.
void FinishClaim(DestinationClaim *claim, BOOL written);
