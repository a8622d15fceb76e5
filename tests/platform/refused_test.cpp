// The POSIX layer implements only the part of each Win32 call that the tool uses; the rest of a
// call's range fails with ERROR_NOT_SUPPORTED, and changes nothing.
#include <gtest/gtest.h>

#include <functional>

#include "tests/fixture.h"
#include "platform/win32.h"

namespace {

TEST(RefusedTest, CallsOutsideTheToolsRangeFailWithNotSupported)
{
    TempTree tree;
    tree.Write("f", "0123456789");
    HANDLE file = CreateFileA(tree.Path("f").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL,
                              OPEN_EXISTING, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_EQ(SetFilePointer(file, 4, NULL, FILE_BEGIN), 4u);

    struct Case {
        const char *what;
        std::function<bool()> failed; // makes the call; whether it returned its failure value
    } cases[] = {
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

    // The refused moves left the file pointer where it was.
    char byte = 0;
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(file, &byte, 1, &got, NULL));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(byte, '4');
    CloseHandle(file);
}

} // namespace
