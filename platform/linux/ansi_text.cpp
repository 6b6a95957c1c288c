#include "platform/utf.h"

namespace vantor {

// Loader firmware strings are ASCII in practice. UTF-8 is what a Linux terminal shows; a byte
// sequence that is not UTF-8 is taken as Latin-1, which maps every byte to a character, so the
// operator sees every byte the device sent instead of a conversion error.
std::wstring AnsiToWide(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::u32string cps;
    std::wstring out;
    if (DecodeUtf8(text, cps)) {
        return Utf8ToWide(text);
    }
    for (const std::uint8_t b : bytes) {
        out.push_back(static_cast<wchar_t>(b));
    }
    return out;
}

}  // namespace vantor
