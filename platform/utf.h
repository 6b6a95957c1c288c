#pragma once
// Text between UTF-8, the program's own encoding, and wide strings, the system's on Windows (UTF-16
// where wchar_t has 16 bits, UTF-32 otherwise). The one conversion every layer uses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantor {

// Invalid input becomes U+FFFD.
std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);

// Exact conversions, for a name that must reach the system as it was given: none when the input
// is not valid UTF-8 (or UTF-16), or is empty.
std::optional<std::string> ExactWideToUtf8(std::wstring_view text);
std::optional<std::wstring> ExactUtf8ToWide(std::string_view text);

// One code point appended as UTF-8 (a valid one: below 0x110000, not a surrogate).
void AppendUtf8(std::string& out, char32_t cp);

// Strict UTF-8 decoding into code points; false when the bytes are not valid UTF-8.
bool DecodeUtf8(std::string_view text, std::u32string& out);

// The length of the valid UTF-8 sequence that starts at text[i], with its code point in c; 0 when
// the bytes there are not one.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t i, char32_t& c);

// Bytes in the system's narrow encoding to wide text: the thread's ANSI code page on Windows;
// elsewhere UTF-8, falling back to Latin-1 for bytes that are not valid UTF-8 so that no byte is
// ever dropped. One backend per platform (linux/ansi_text.cpp, win32/ansi_text.cpp).
std::wstring AnsiToWide(std::span<const std::uint8_t> bytes);

}  // namespace vantor
