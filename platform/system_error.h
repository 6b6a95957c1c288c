#pragma once
// The system's reasons as error codes, and their text.

#include <string>
#include <system_error>

namespace vantor::platform {

// An errno value.
std::error_code ErrnoError(int code);

// The system's words for error, without a trailing full stop or line break: strerror's for an
// errno value, the system's message table for a Windows error code (win32/system_error.h),
// "error N" where the system has none, "unknown error" for no error at all.
std::string SystemErrorText(const std::error_code& error);

}  // namespace vantor::platform
