/*
 * Checks the words and the comparisons that system error codes give. Codes built from errno or, on
 * Windows, from a native number go through SystemErrorText, and the Windows codes are also
 * compared with portable std::errc conditions.
 */
#include "platform/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#if defined(_WIN32)
#include "platform/win32/system_error.h"
#endif

namespace vantor::platform {
namespace {

TEST(SystemErrorTest, TextIsTheSystemsWordsWithoutTheFullStop) {
    // A default error_code holds 0, which names no failure, so it gets fixed words of its own.
    EXPECT_EQ(SystemErrorText({}), "unknown error");
    EXPECT_EQ(SystemErrorText(ErrnoError(ENOSPC)), std::generic_category().message(ENOSPC));
#if defined(_WIN32)
    for (const DWORD code : {DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_FILE_NOT_FOUND},
                             DWORD{ERROR_SHARING_VIOLATION}, DWORD{ERROR_DISK_FULL}}) {
        const std::string text = SystemErrorText(Win32Error(code));
        ASSERT_FALSE(text.empty()) << code;
        // The last character must be none of period, CR, LF or space, as Windows ends its messages
        // with ".\r\n".
        EXPECT_EQ(std::string(".\r\n ").find(text.back()), std::string::npos)
            << code << ": " << text;
        // Searching from position 0 matches only a prefix, so a result of 0 would mean the
        // numbered fallback was used for a code the system does have words for.
        EXPECT_NE(text.rfind("error ", 0), 0u) << code << ": " << text;
    }
    // A code the system has no words for still says which it was.
    EXPECT_EQ(SystemErrorText(Win32Error(0x2FFFFFFF)), "error 805306367");
#endif
}

#if defined(_WIN32)
// Portable code tells conditions apart by name, whatever the system's code was.
TEST(SystemErrorTest, WindowsCodesMeetThePortableConditions) {
    const struct {
        DWORD code;
        std::errc condition;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory},
        {ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory},
        {ERROR_FILE_EXISTS, std::errc::file_exists},
        {ERROR_ALREADY_EXISTS, std::errc::file_exists},
        {ERROR_BROKEN_PIPE, std::errc::broken_pipe},
        {ERROR_NO_DATA, std::errc::broken_pipe},
        {ERROR_DISK_FULL, std::errc::no_space_on_device},
        {ERROR_ACCESS_DENIED, std::errc::permission_denied},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Win32Error(c.code), c.condition) << c.code;
    }
    // A file that another open won't share is a passing condition, so it must stay distinct from a
    // refused permission.
    EXPECT_NE(Win32Error(ERROR_SHARING_VIOLATION), std::errc::permission_denied);
}
#endif

}  // namespace
}  // namespace vantor::platform
