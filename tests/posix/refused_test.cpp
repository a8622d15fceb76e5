// The POSIX layer implements only the part of each Win32 call that the tool uses; the rest of a
// call's range fails with ERROR_NOT_SUPPORTED, and changes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "tests/fixture.h"
#include "platform/win32.h"

namespace {

DWORD WINAPI DoNothing(LPVOID) { return 0; }

// Set by a routine that should never have started. Static, for such a thread would outlive the
// test.
std::atomic<bool> RefusedRoutineRan{false};

DWORD WINAPI MarkRan(LPVOID)
{
    RefusedRoutineRan = true;
    return 0;
}

TEST(RefusedTest, CallsOutsideTheToolsRangeFailWithNotSupported)
{
    TempTree tree;
    tree.Write("f", "0123456789");
    HANDLE file = CreateFileA(tree.Path("f").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL,
                              OPEN_EXISTING, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_EQ(SetFilePointer(file, 4, NULL, FILE_BEGIN), 4u);
    // Two threads that have ended: a wait with a time-out would find them signalled at once, so
    // only a refusal makes it fail.
    HANDLE ended[2];
    for (HANDLE &thread : ended) {
        thread = CreateThread(NULL, 0, DoNothing, NULL, 0, NULL);
        ASSERT_NE(thread, (HANDLE)NULL) << GetLastError();
    }
    ASSERT_EQ(WaitForMultipleObjects(2, ended, TRUE, INFINITE), WAIT_OBJECT_0);

    struct Case {
        const char *what;
        std::function<bool()> failed; // makes the call; whether it returned its failure value
    } cases[] = {
        {"CreateThread suspended",
         [] { return CreateThread(NULL, 0, MarkRan, NULL, CREATE_SUSPENDED, NULL) == NULL; }},
        {"CreateThread suspended, with a stack reservation",
         [] {
             return CreateThread(NULL, 1 << 20, MarkRan, NULL,
                                 CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION,
                                 NULL) == NULL;
         }},
        {"WaitForSingleObject without waiting",
         [&] { return WaitForSingleObject(ended[0], 0) == WAIT_FAILED; }},
        {"WaitForSingleObject with a time-out",
         [&] { return WaitForSingleObject(ended[0], 30) == WAIT_FAILED; }},
        {"WaitForMultipleObjects for any, without waiting",
         [&] { return WaitForMultipleObjects(2, ended, FALSE, 0) == WAIT_FAILED; }},
        {"WaitForMultipleObjects for all, with a time-out",
         [&] { return WaitForMultipleObjects(2, ended, TRUE, 60000) == WAIT_FAILED; }},
        // Win32's FILE_CURRENT and FILE_END, which the layer does not define.
        {"SetFilePointer from the current position",
         [&] { return SetFilePointer(file, 0, NULL, 1) == INVALID_SET_FILE_POINTER; }},
        {"SetFilePointer from the end",
         [&] {
             LONG high = 0;
             return SetFilePointer(file, -1, &high, 2) == INVALID_SET_FILE_POINTER;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(ERROR_SUCCESS);
        EXPECT_TRUE(c.failed());
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    }

    // The refused threads never started, and the waits change nothing: the threads can still
    // be waited for.
    EXPECT_FALSE(RefusedRoutineRan);
    EXPECT_EQ(WaitForMultipleObjects(2, ended, FALSE, INFINITE), WAIT_OBJECT_0);
    for (HANDLE thread : ended)
        CloseHandle(thread);

    // The refused moves left the file pointer where it was.
    char byte = 0;
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(file, &byte, 1, &got, NULL));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(byte, '4');
    CloseHandle(file);
}

} // namespace
