/*
 * Calls MultiByteToWideChar twice, first for the length and then for the text; a failed first call
 * gives an empty string.
 */
#include <windows.h>

#include "platform/utf.h"

namespace vantor {

std::wstring AnsiToWide(std::span<const std::uint8_t> bytes) {
    // MultiByteToWideChar treats a length of zero as an error, so empty input is answered here.
    if (bytes.empty()) {
        return {};
    }
    const auto* in = reinterpret_cast<const char*>(bytes.data());
    const int inLength = static_cast<int>(bytes.size());
    const int length = MultiByteToWideChar(CP_THREAD_ACP, 0, in, inLength, nullptr, 0);
    if (length <= 0) {
        return {};
    }
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_THREAD_ACP, 0, in, inLength, out.data(), length);
    return out;
}

}  // namespace vantor
