// Threads, waits and critical sections of the POSIX layer.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "tests/fixture.h"
#include "platform/win32.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The layer keeps no exit codes, so a routine tells the test what it did by writing into a
// record that the test owns and that outlives the routine.

// A gate that routines wait at until the test opens it; each counts itself in on arrival and
// out when it passes, just before it returns.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> arrived{0};
    std::atomic<int> passed{0};
};

DWORD WINAPI WaitAtGate(LPVOID argument)
{
    Gate *gate = (Gate *)argument;
    ++gate->arrived;
    while (!gate->open)
        Sleep(1);
    ++gate->passed;
    return 0;
}

// Where a routine writes the argument it was given, so that the test sees that it ran with it.
struct Trace {
    std::atomic<void *> argument{nullptr};
};

DWORD WINAPI WriteTrace(LPVOID argument)
{
    ((Trace *)argument)->argument = argument;
    return 0;
}

DWORD WINAPI DoNothing(LPVOID) { return 0; }

HANDLE Start(LPTHREAD_START_ROUTINE routine, void *argument, DWORD flags = 0, SIZE_T stack = 0)
{
    DWORD id = 0;
    HANDLE thread = CreateThread(NULL, stack, routine, argument, flags, &id);
    EXPECT_NE(thread, (HANDLE)NULL) << GetLastError();
    EXPECT_NE(id, 0u);
    return thread;
}

TEST(ThreadTest, RoutineGetsItsArgumentAndItsHandleIsSignalledOnceItReturns)
{
    Trace trace;
    HANDLE thread = Start(WriteTrace, &trace);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(trace.argument.load(), (void *)&trace);
    EXPECT_TRUE(CloseHandle(thread));

    Gate gate;
    thread = Start(WaitAtGate, &gate);
    while (gate.arrived == 0)
        Sleep(1);
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_BELOW_NORMAL));
    gate.open = true;
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(gate.passed, 1);
    // A signalled thread stays signalled.
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(thread));
}

TEST(ThreadTest, WaitForAnyGivesTheLowestEndedHandleAndWaitForAllWaitsForAll)
{
    Gate gate;
    Trace traces[2];
    HANDLE threads[4] = {
        Start(WaitAtGate, &gate),
        Start(WriteTrace, &traces[0]),
        Start(WaitAtGate, &gate),
        Start(WriteTrace, &traces[1]),
    };
    ASSERT_EQ(WaitForSingleObject(threads[3], INFINITE), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(threads[1], INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(4, threads, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(gate.passed, 0);
    gate.open = true;
    // Waiting for all returns only once both routines at the gate have passed it and returned.
    EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(gate.passed, 2);
    EXPECT_EQ(WaitForMultipleObjects(4, threads, FALSE, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(traces[0].argument.load(), (void *)&traces[0]);
    EXPECT_EQ(traces[1].argument.load(), (void *)&traces[1]);
    for (HANDLE thread : threads)
        CloseHandle(thread);
}

// A wait that has gone to sleep on one thread is woken by that thread's end, however many other
// threads start and end meanwhile (ends that concern no sleeping wait wake nobody), both for a
// single handle, as the walk's own wait, and for a set, as the pool's.
TEST(ThreadTest, ASleepingWaitWakesAtTheEndOfItsThreadAmongManyOthers)
{
    // On the heap: should the wait miss its wake-up, the waiter is left behind, still using it.
    struct Shared {
        Gate gate;
        HANDLE slow[2];
        std::atomic<bool> done{false};
        std::atomic<DWORD> result{WAIT_FAILED};
    };
    for (int single = 0; single < 2; ++single) {
        SCOPED_TRACE(single ? "single handle" : "set of handles");
        Shared *shared = new Shared;
        shared->slow[0] = Start(WaitAtGate, &shared->gate);
        shared->slow[1] = Start(WaitAtGate, &shared->gate);
        std::thread waiter([shared, single] {
            shared->result = single ? WaitForSingleObject(shared->slow[0], INFINITE)
                                    : WaitForMultipleObjects(2, shared->slow, FALSE, INFINITE);
            shared->done = true;
        });
        for (int i = 0; i < 200; ++i) {
            HANDLE other = Start(DoNothing, NULL);
            EXPECT_EQ(WaitForSingleObject(other, INFINITE), WAIT_OBJECT_0);
            CloseHandle(other);
        }
        Sleep(20); // past any polling: the waiter sleeps
        EXPECT_FALSE(shared->done);
        shared->gate.open = true;
        for (int waited = 0; !shared->done && waited < 10000; ++waited)
            Sleep(1);
        if (!shared->done) {
            waiter.detach();
            FAIL() << "the wait missed the end of its thread";
        }
        waiter.join();
        EXPECT_LT(shared->result, WAIT_OBJECT_0 + 2);
        for (HANDLE thread : shared->slow) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        delete shared;
    }
}

TEST(ThreadTest, WaitsOnBadArgumentsFail)
{
    TempTree tree;
    tree.Write("f", "x");
    HANDLE file = CreateFileA(tree.Path("f").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL,
                              OPEN_EXISTING, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE thread = Start(DoNothing, NULL);
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE &handle : many)
        handle = thread;

    struct Case {
        const char *what;
        DWORD count;
        HANDLE second; // the second handle, after the valid thread
        DWORD error;
    } cases[] = {
        {"no handles", 0, thread, ERROR_INVALID_PARAMETER},
        {"more than 64", MAXIMUM_WAIT_OBJECTS + 1, thread, ERROR_INVALID_PARAMETER},
        {"NULL", 2, NULL, ERROR_INVALID_HANDLE},
        {"INVALID_HANDLE_VALUE", 2, INVALID_HANDLE_VALUE, ERROR_INVALID_HANDLE},
        {"a file", 2, file, ERROR_INVALID_HANDLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        many[1] = c.second;
        for (BOOL waitAll : {FALSE, TRUE}) {
            EXPECT_EQ(WaitForMultipleObjects(c.count, many, waitAll, INFINITE), WAIT_FAILED);
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    EXPECT_EQ(WaitForSingleObject(file, INFINITE), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    CloseHandle(file);
}

DWORD WINAPI SetFlag(LPVOID argument)
{
    *(std::atomic<bool> *)argument = true;
    return 0;
}

TEST(ThreadTest, AHandleClosedEarlyLetsTheRoutineFinish)
{
    // With its only handle closed, nothing tells the test when the routine has stopped reading
    // the gate, so the gate must outlive the test body.
    static Gate gate;
    gate.open = false;
    gate.arrived = 0;
    HANDLE thread = Start(WaitAtGate, &gate);
    while (gate.arrived == 0)
        Sleep(1);
    EXPECT_TRUE(CloseHandle(thread));
    std::atomic<bool> ran{false};
    gate.open = true;
    // The routine's OS thread finishes and stays usable; the record goes with its last reference
    // (the leak checker of the sanitizer builds sees to that).
    HANDLE next = Start(SetFlag, &ran);
    ASSERT_EQ(WaitForSingleObject(next, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ran);
    CloseHandle(next);
}

// Each routine reports the OS thread it ran on, and the last error it started with.
struct Report {
    pid_t osThread;
    DWORD startError;
};

DWORD WINAPI ReportThread(LPVOID argument)
{
    Report *report = (Report *)argument;
    report->osThread = gettid();
    report->startError = GetLastError();
    SetLastError(ERROR_ACCESS_DENIED); // must not leak into the next routine on this OS thread
    return 0;
}

TEST(ThreadTest, ManyShortThreadsRunOnABoundedSetOfOsThreads)
{
    std::set<pid_t> osThreads;
    for (int i = 0; i < 10000; ++i) {
        Report report = {0, 12345};
        HANDLE thread = Start(ReportThread, &report);
        ASSERT_NE(thread, (HANDLE)NULL);
        ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        ASSERT_NE(report.osThread, 0);
        ASSERT_EQ(report.startError, (DWORD)ERROR_SUCCESS);
        ASSERT_TRUE(CloseHandle(thread));
        osThreads.insert(report.osThread);
    }
    EXPECT_LE(osThreads.size(), 64u);

    // Full batches at once: every routine of a batch runs at the same time, so a batch needs 64
    // OS threads, and later batches find them idle.
    osThreads.clear();
    for (int batch = 0; batch < 5; ++batch) {
        Gate gate;
        Report reports[MAXIMUM_WAIT_OBJECTS];
        HANDLE threads[MAXIMUM_WAIT_OBJECTS];
        for (int i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i)
            threads[i] = Start(WaitAtGate, &gate);
        while (gate.arrived < MAXIMUM_WAIT_OBJECTS)
            Sleep(1);
        gate.open = true;
        ASSERT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, threads, TRUE, INFINITE),
                  WAIT_OBJECT_0);
        for (int i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) {
            CloseHandle(threads[i]);
            threads[i] = Start(ReportThread, &reports[i]);
        }
        ASSERT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, threads, TRUE, INFINITE),
                  WAIT_OBJECT_0);
        for (int i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) {
            osThreads.insert(reports[i].osThread);
            CloseHandle(threads[i]);
        }
    }
    EXPECT_LE(osThreads.size(), 64u);
}

// Counts the routine in on the record it was given.
DWORD WINAPI CountRun(LPVOID argument)
{
    ++*(std::atomic<int> *)argument;
    return 0;
}

// Several threads hand out routines at once, each as the walk does (eight in flight, every ended
// slot refilled at once), while the routines that end join the idle cache: every routine runs
// exactly once, with its own argument. Under ThreadSanitizer this
// also checks the cache's hand-over between the threads that end and those that start.
TEST(ThreadTest, SeveralCreatorsAtOnceRunEveryRoutineOnce)
{
    const int creators = 4;
    const int perCreator = 4000;
    const int slots = 8;
    std::vector<std::atomic<int>> runs(creators * perCreator);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < creators; ++c) {
        threads.emplace_back([&, c] {
            HANDLE handles[slots];
            int used = 0;
            for (int i = 0; i < perCreator; ++i) {
                int slot = used;
                if (used < slots) {
                    ++used;
                } else {
                    DWORD result = WaitForMultipleObjects(slots, handles, FALSE, INFINITE);
                    if (result - WAIT_OBJECT_0 >= (DWORD)slots) {
                        ++failures;
                        return;
                    }
                    slot = (int)(result - WAIT_OBJECT_0);
                    CloseHandle(handles[slot]);
                }
                DWORD id;
                handles[slot] = CreateThread(NULL, 0, CountRun, &runs[c * perCreator + i], 0, &id);
                if (!handles[slot]) {
                    ++failures;
                    return;
                }
            }
            if (WaitForMultipleObjects(used, handles, TRUE, INFINITE) != WAIT_OBJECT_0)
                ++failures;
            for (int k = 0; k < used; ++k)
                CloseHandle(handles[k]);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    ASSERT_EQ(failures, 0);
    for (size_t i = 0; i < runs.size(); ++i)
        ASSERT_EQ(runs[i], 1) << "routine " << i;
}

const size_t BigStack = 64u * 1024 * 1024;
const size_t BigArray = 32u * 1024 * 1024;
const DWORD StackTooSmall = 0xDEAD;

// Fills a 32 MiB array on the stack, from the frame downwards so that a stack too small would
// meet its guard page rather than other memory.
__attribute__((noinline)) DWORD FillStackArray()
{
    volatile char stack[BigArray];
    for (size_t i = BigArray; i >= 4096; i -= 4096)
        stack[i - 1] = (char)(i >> 12);
    DWORD sum = 0;
    for (size_t i = BigArray; i >= 4096; i -= 4096)
        sum += (unsigned char)stack[i - 1];
    return sum;
}

// Uses the array only after making sure that the stack is as large as asked: a clean failure
// beats a crash. (The array lives in a frame of its own, which only exists once it is called.)
// Writes the array's sum, or StackTooSmall, where argument points.
DWORD WINAPI UseABigStack(LPVOID argument)
{
    pthread_attr_t attributes;
    size_t stackSize = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &stackSize);
        pthread_attr_destroy(&attributes);
    }
    *(DWORD *)argument = stackSize < BigStack ? StackTooSmall : FillStackArray();
    return 0;
}

TEST(ThreadTest, ALargeStackSizeIsHonoured)
{
    // As the walk asks for its stack: a reservation.
    DWORD sum = 0, expected = 0;
    HANDLE thread = Start(UseABigStack, &sum, STACK_SIZE_PARAM_IS_A_RESERVATION, BigStack);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    for (size_t i = BigArray; i >= 4096; i -= 4096)
        expected += (unsigned char)(char)(i >> 12);
    EXPECT_EQ(sum, expected);
    CloseHandle(thread);

    // A thread with the default stack afterwards runs as usual.
    Trace trace;
    thread = Start(WriteTrace, &trace);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(trace.argument.load(), (void *)&trace);
    CloseHandle(thread);
}

TEST(ThreadTest, AThreadThatCannotStartFailsCleanly)
{
    // No address space holds a stack this large, so the OS thread cannot be made.
    std::atomic<bool> ran{false};
    SetLastError(ERROR_SUCCESS);
    HANDLE thread = CreateThread(NULL, (SIZE_T)1 << 62, SetFlag, &ran, 0, NULL);
    EXPECT_EQ(thread, (HANDLE)NULL);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(ran);
    // Nothing was left half made: the next threads start and end as usual.
    for (int i = 0; i < 3; ++i) {
        thread = Start(SetFlag, &ran, 0, BigStack);
        ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(thread);
    }
    EXPECT_TRUE(ran);
}

struct Counters {
    CRITICAL_SECTION lock;
    long plain;                 // only touched inside the critical section
    LONG volatile interlocked;  // only touched by InterlockedIncrement
};

const int Increments = 20000;

DWORD WINAPI Count(LPVOID argument)
{
    Counters *counters = (Counters *)argument;
    for (int i = 0; i < Increments; ++i) {
        EnterCriticalSection(&counters->lock);
        long value = counters->plain;
        counters->plain = value + 1;
        LeaveCriticalSection(&counters->lock);
        InterlockedIncrement(&counters->interlocked);
    }
    return 0;
}

// Writes where argument points whether the calling thread has SIGINT, SIGTERM and SIGHUP all
// blocked: 1 or 0.
DWORD WINAPI InterruptSignalsBlocked(LPVOID argument)
{
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, NULL, &mask);
    *(DWORD *)argument = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 &&
                         sigismember(&mask, SIGHUP) == 1;
    return 0;
}

// The interrupt signals reach the main thread only, so that the handler never breaks off a call
// of a worker; that holds for cached OS threads and for those with a stack of their own.
TEST(ThreadTest, ThreadsRunWithTheInterruptSignalsBlocked)
{
    for (SIZE_T stack : {(SIZE_T)0, (SIZE_T)0, (SIZE_T)(64u << 20)}) {
        DWORD blocked = 2;
        HANDLE thread = Start(InterruptSignalsBlocked, &blocked, 0, stack);
        ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(blocked, 1u) << "stack " << stack;
        CloseHandle(thread);
    }
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, NULL, &mask);
    EXPECT_EQ(sigismember(&mask, SIGINT), 0) << "the creating thread's mask was changed";
}

TEST(ThreadTest, CriticalSectionsExcludeAndInterlockedIncrementsAddUp)
{
    Counters counters = {};
    InitializeCriticalSection(&counters.lock);
    // A critical section may be entered again by its holder.
    EnterCriticalSection(&counters.lock);
    EnterCriticalSection(&counters.lock);
    LeaveCriticalSection(&counters.lock);
    LeaveCriticalSection(&counters.lock);

    HANDLE threads[8];
    for (HANDLE &thread : threads)
        thread = Start(Count, &counters);
    ASSERT_EQ(WaitForMultipleObjects(8, threads, TRUE, INFINITE), WAIT_OBJECT_0);
    for (HANDLE thread : threads)
        CloseHandle(thread);
    EXPECT_EQ(counters.plain, 8L * Increments);
    EXPECT_EQ(counters.interlocked, 8 * Increments);
    EXPECT_EQ(InterlockedIncrement(&counters.interlocked), 8 * Increments + 1);
    DeleteCriticalSection(&counters.lock);
}

DWORD WINAPI EnterAndStay(LPVOID argument)
{
    EnterCriticalSection((LPCRITICAL_SECTION)argument);
    return 0;
}

// A lock call that fails can only be a bug, so the process ends there instead of going on
// without the exclusion: leaving a critical section that another thread holds is one.
TEST(ThreadTest, LeavingACriticalSectionThatAnotherThreadHoldsAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static CRITICAL_SECTION section;
            InitializeCriticalSection(&section);
            HANDLE holder = CreateThread(NULL, 0, EnterAndStay, &section, 0, NULL);
            if (!holder || WaitForSingleObject(holder, INFINITE) != WAIT_OBJECT_0)
                _exit(3); // the test could not be set up
            LeaveCriticalSection(&section);
            _exit(0);
        },
        // The abort; or, under ThreadSanitizer, which stops at the same bad unlock before the
        // layer can see its failure, the sanitizer's own failing exit.
        [](int status) {
            return (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) ||
                   (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3);
        },
        "");
}

TEST(ThreadTest, SleepAndElapsedMillisecondsCountWallClockMilliseconds)
{
    DWORD before = ElapsedMilliseconds();
    Sleep(30);
    DWORD elapsed = ElapsedMilliseconds() - before;
    // A processor-time clock would hardly move while the thread sleeps; microseconds would be
    // in the tens of thousands.
    EXPECT_GE(elapsed, 30u);
    EXPECT_LT(elapsed, 30000u);
}

} // namespace
