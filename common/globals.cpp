// globals.cpp: the process-wide variables that common/uptree.h declares.
#include "common/uptree.h"

RunSettings Settings = {0, "", "", "", DEFAULT_WORKER_COUNT, DEFAULT_SIZE_LIMIT, FALSE, 0, "", 0, {}, ""};
WORD RootPrefixLength;

LONG DirectoryCount;
LONG FileCount;
volatile LONG ChangedCount;
volatile LONG BackupCount;
// Counted even under FLAG_QUIET, because RunOutcome sets OUTCOME_CHANGED when this is above zero.
volatile LONG DifferedCount;
volatile LONG FailedCount;
volatile LONG ExtraCount;

// Must be initialised before the first printed report, since CountAndPrint enters it.
CRITICAL_SECTION PrintLock;

BOOL SourceRootIdentityKnown;
FileIdentity SourceRootIdentity;
