// pool.cpp: the worker slots through which the walk hands out files.
//
// One FileJob record and one thread handle per slot. Each file gets a thread of its own; the
// first files take the fresh slots in order, and once every slot has been used the walk waits
// until a worker ends and refills the lowest-numbered ended slot. A slot's record belongs to its
// worker from the thread's start to its end, so no lock guards the records. When no thread can
// be had for a file, the walk handles that file itself and the slot stays free. After an
// interrupt no file is handed out any more, not even one that was waiting for its slot.
#include "walk/walk.h"

#include "jobs/claims.h"
#include "jobs/jobs.h"

static HANDLE *WorkerHandles;
static FileJob *FileJobs;
static DWORD SlotsUsed;
// Under -g, the slots' progress counters, each on a cache line of its own: ProgressMemory as
// allocated, SlotProgresses from its first line boundary on.
static void *ProgressMemory;
static SlotProgress *SlotProgresses;

// A wait that fails leaves workers whose end cannot be observed; their records must not be
// refilled or freed, so the run ends here, as a run that did not complete: status 0, or under
// -f what it met so far with OUTCOME_FAILURES, for the files in hand were never reported.
[[noreturn]] static void FailedWait(void)
{
    EnterCriticalSection(&PrintLock);
    printf("The wait for a worker thread failed. It shut down this program.\n");
    fflush(stdout);
    exit((int)FailedWaitStatus());
}

DWORD FailedWaitStatus(void)
{
    return Settings.flags & FLAG_OUTCOME_STATUS ? RunOutcome() | OUTCOME_FAILURES : 0;
}

BOOL InitJobPool(void)
{
    DWORD count = (DWORD)Settings.workerCount;
    WorkerHandles = (HANDLE *)malloc(count * sizeof *WorkerHandles);
    if (!WorkerHandles) {
        printf("The memory is insufficient. It shut down this program.\n");
        return FALSE;
    }
    FileJobs = (FileJob *)malloc(count * sizeof *FileJobs);
    if (!FileJobs) {
        free(WorkerHandles);
        WorkerHandles = NULL;
        printf("The memory is insufficient. It shut down this program.\n");
        return FALSE;
    }
    if (Settings.flags & FLAG_PROGRESS) {
        ProgressMemory = calloc(count + 1, sizeof(SlotProgress));
        if (!ProgressMemory) {
            free(WorkerHandles);
            free(FileJobs);
            WorkerHandles = NULL;
            FileJobs = NULL;
            printf("The memory is insufficient. It shut down this program.\n");
            return FALSE;
        }
        uintptr_t first = ((uintptr_t)ProgressMemory + SLOT_PROGRESS_SIZE - 1) &
                          ~(uintptr_t)(SLOT_PROGRESS_SIZE - 1);
        SlotProgresses = (SlotProgress *)first;
    }
    for (DWORD k = 0; k < count; ++k) {
        FileJobs[k].rootPrefixLength = RootPrefixLength;
        FileJobs[k].flags = Settings.flags;
        FileJobs[k].claim = NULL;
        FileJobs[k].sourcePlain = FALSE;
        FileJobs[k].progress = SlotProgresses ? &SlotProgresses[k] : NULL;
    }
    InitializeCriticalSection(&PrintLock);
    InitDestinationClaims();
    return TRUE;
}

DWORD AcquireJobSlot(void)
{
    DWORD count = (DWORD)Settings.workerCount;
    if (SlotsUsed < count)
        return SlotsUsed++;
    for (DWORD k = 0; k < count; ++k) {
        if (!WorkerHandles[k])
            return k; // its file was handled on this thread
    }
    DWORD result = WaitForMultipleObjects(count, WorkerHandles, FALSE, INFINITE);
    DWORD k;
    if (result - WAIT_OBJECT_0 < count)
        k = result - WAIT_OBJECT_0;
    else if (result - WAIT_ABANDONED_0 < count)
        k = result - WAIT_ABANDONED_0;
    else
        FailedWait();
    CloseHandle(WorkerHandles[k]);
    WorkerHandles[k] = NULL;
    return k;
}

BOOL DispatchFile(const char *sourceFile, const char *destinationFile, const char *copyFile,
                  DestinationClaim *claim, BOOL sourcePlain)
{
    DWORD k = AcquireJobSlot();
    // The wait for a slot can be long; an interrupt that came meanwhile stops the walk before
    // this file, and the slot stays free (WaitForJobs passes over it).
    if (InterruptRequested()) {
        WorkerHandles[k] = NULL;
        FinishClaim(claim, FALSE);
        return FALSE;
    }
    FileJob *job = &FileJobs[k];
    job->claim = claim;
    job->sourcePlain = sourcePlain;
    strcpy(job->destinationPath, destinationFile);
    strcpy(job->sourcePath, sourceFile);
    if (job->flags & FLAG_COPY_TREE)
        strcpy(job->copyPath, copyFile);
    DWORD threadId;
    WorkerHandles[k] = StartThread(FileJobProc, job, FALSE, &threadId, 0);
    if (!WorkerHandles[k])
        FileJobProc(job);
    return TRUE;
}

HANDLE StartThread(LPTHREAD_START_ROUTINE routine, LPVOID argument, BOOL startSuspended,
                   LPDWORD threadId, int priorityLevel)
{
    static const int priorities[7] = {
        THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL,
        THREAD_PRIORITY_NORMAL,       THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
        THREAD_PRIORITY_TIME_CRITICAL,
    };
    HANDLE thread = CreateThread(NULL, 0, routine, argument, startSuspended ? CREATE_SUSPENDED : 0,
                                 threadId);
    if (!thread)
        return NULL;
    int priority = priorityLevel >= -3 && priorityLevel <= 3 ? priorities[priorityLevel + 3]
                                                             : THREAD_PRIORITY_NORMAL;
    SetThreadPriority(thread, priority);
    return thread;
}

void WaitForJobs(void)
{
    for (DWORD k = 0; k < SlotsUsed; ++k) {
        if (!WorkerHandles[k])
            continue;
        if (WaitForSingleObject(WorkerHandles[k], INFINITE) != WAIT_OBJECT_0)
            FailedWait();
        CloseHandle(WorkerHandles[k]);
        WorkerHandles[k] = NULL;
    }
}

void ReleaseJobPool(void)
{
    DeleteCriticalSection(&PrintLock);
    ReleaseDestinationClaims();
    free(WorkerHandles);
    free(FileJobs);
    free(ProgressMemory);
    WorkerHandles = NULL;
    FileJobs = NULL;
    ProgressMemory = NULL;
    SlotProgresses = NULL;
}

void SumSlotProgress(LONG *handled, LONGLONG *comparedBytes, LONG *copied)
{
    *handled = 0;
    *comparedBytes = 0;
    *copied = 0;
    if (!SlotProgresses)
        return;
    for (LONG k = 0; k < Settings.workerCount; ++k) {
        SlotProgress *slot = &SlotProgresses[k];
        *handled += InterlockedExchangeAdd(&slot->handled, 0);
        *comparedBytes += InterlockedExchangeAdd64(&slot->comparedBytes, 0);
        *copied += InterlockedExchangeAdd(&slot->copied, 0);
    }
}
