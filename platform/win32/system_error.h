#pragma once
// Windows error codes (GetLastError) as error codes.

#include <windows.h>

#include <system_error>

namespace vantor::platform {

// code as an error code whose message is the system's own (FormatMessageW, in UTF-8), and which
// compares equal to the portable condition where there is one (ERROR_FILE_NOT_FOUND to
// errc::no_such_file_or_directory, ERROR_BROKEN_PIPE to errc::broken_pipe, ...), so portable code
// tells the conditions apart by name.
std::error_code Win32Error(DWORD code);
std::error_code LastWin32Error();

}  // namespace vantor::platform
