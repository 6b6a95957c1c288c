/*
 * Puts errno values in the generic category and takes a code's text from its own category, falling
 * back to the number when trimming leaves nothing.
 */
#include "platform/system_error.h"

namespace vantor::platform {

std::error_code ErrnoError(int code) {
    return std::error_code(code, std::generic_category());
}

std::string SystemErrorText(const std::error_code& error) {
    if (!error) {
        return "unknown error";
    }
    std::string text = error.message();
    // Endings come off one character at a time, so "denied.\r\n" loses three.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' ||
                             text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? "error " + std::to_string(error.value()) : text;
}

}  // namespace vantor::platform
