/*
 * Wraps Windows error numbers in std::error_code under a category of their own. Win32Error pairs a
 * number with that category, which supplies the message text and maps some numbers to portable
 * std::errc conditions. LastWin32Error does this for the calling thread's last error, so it has to
 * run before another API call replaces that.
 */
#include "platform/win32/system_error.h"

#include <string>

#include "platform/utf.h"

namespace vantor::platform {
namespace {

class Win32Category : public std::error_category {
public:
    const char* name() const noexcept override { return "win32"; }

    // The system's words, or nothing (SystemErrorText then says "error N").
    std::string message(int value) const override {
        wchar_t* buffer = nullptr;
        // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text itself and stores
        // its address through the buffer argument, hence the cast.
        const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                           FORMAT_MESSAGE_IGNORE_INSERTS,
                                       nullptr, static_cast<DWORD>(value), 0,
                                       reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        std::string text;
        if (n > 0 && buffer) {
            text = WideToUtf8(std::wstring_view(buffer, n));
        }
        // Still null when the call failed; LocalFree accepts that.
        LocalFree(buffer);
        return text;
    }

    std::error_condition default_error_condition(int value) const noexcept override {
        switch (static_cast<DWORD>(value)) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
                return std::errc::no_such_file_or_directory;
            case ERROR_FILE_EXISTS:
            case ERROR_ALREADY_EXISTS:
                return std::errc::file_exists;
            case ERROR_BROKEN_PIPE:
            case ERROR_NO_DATA:
            case ERROR_PIPE_NOT_CONNECTED:
                return std::errc::broken_pipe;
            case ERROR_DISK_FULL:
            case ERROR_HANDLE_DISK_FULL:
                return std::errc::no_space_on_device;
            case ERROR_ACCESS_DENIED:
                return std::errc::permission_denied;
            default:
                // Keeps the number in this category, so an unmapped code equals no std::errc
                // condition.
                return std::error_condition(value, *this);
        }
    }
};

}  // namespace

std::error_code Win32Error(DWORD code) {
    // An error_code points to its category and compares it by address, so one static object serves
    // them all.
    static const Win32Category category;
    return std::error_code(static_cast<int>(code), category);
}

std::error_code LastWin32Error() {
    return Win32Error(GetLastError());
}

}  // namespace vantor::platform
