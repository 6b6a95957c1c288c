#pragma once
// Text conversions between the device's bytes, wide strings and UTF-8.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantor {

// Bytes in the system's narrow encoding to wide text: the thread's ANSI code page on Windows;
// elsewhere UTF-8, falling back to Latin-1 for bytes that are not valid UTF-8 so that no byte is
// ever dropped.
std::wstring AnsiToWide(std::span<const std::uint8_t> bytes);

// Portable UTF-8 <-> wide conversions (UTF-16 where wchar_t has 16 bits, UTF-32 otherwise).
// Invalid input becomes U+FFFD.
std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);

// Strict UTF-8 decoding into code points; false when the bytes are not valid UTF-8.
bool DecodeUtf8(std::string_view text, std::u32string& out);

// The length of the valid UTF-8 sequence that starts at text[i], with its code point in c; 0 when
// the bytes there are not one.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t i, char32_t& c);

// Text from a device or a file name made safe for a terminal, and for a file read line by line:
// C0 and C1 control characters (an escape sequence, the one-byte CSI 0x9B included, could rewrite
// the operator's screen; a line break splits a record) and bytes
// that are not UTF-8 are shown as \xNN; characters that are invisible or reorder the line (format
// characters such as the bidirectional overrides, line and paragraph separators, private-use and
// non-characters) as \uXXXX or \UXXXXXXXX.
std::string Printable(std::string_view text);

// True for a code point Printable and the JSON output escape: a control character, or one that a
// reader can't see or that changes how the text around it is shown.
bool Unprintable(char32_t c);

}  // namespace vantor
