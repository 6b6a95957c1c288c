#pragma once
// What the two text formats (Intel HEX and S-record) share: the lead-in before the first record,
// the lines, and hex digit pairs read with a message that names the line and column.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vantor::image_detail {

bool IsHexDigit(std::uint8_t c);

// What comes before a text file's first record and is not read as one: a UTF-8 byte-order mark
// (Windows editors write one) and blank lines (only spaces, tabs and line ends).
struct LeadIn {
    std::size_t bytes = 0;
    std::uint64_t lines = 0;  // whole lines skipped, so messages still count the file's own lines
};
LeadIn SkipLeadIn(std::span<const std::uint8_t> file);

// The lines of a text file from the lead-in on: LF or CRLF ends, a last line with or without one.
class Lines {
public:
    Lines(std::span<const std::uint8_t> file, LeadIn leadIn)
        : file_(file), pos_(leadIn.bytes), number_(leadIn.lines) {}

    bool Next(const std::uint8_t*& text, std::size_t& length);
    std::uint64_t Number() const { return number_; }

private:
    std::span<const std::uint8_t> file_;
    std::size_t pos_;
    std::uint64_t number_;
};

// Hex digit pairs into bytes; false with the first bad digit's message. column is text[0]'s.
bool DecodePairs(const std::uint8_t* text, std::size_t digits, std::size_t column,
                 std::uint8_t* out, std::uint64_t line, std::string& error);

// Digits of a line from first on: every one a hex digit, an even number of them.
bool CheckDigits(const std::uint8_t* text, std::size_t length, std::size_t first,
                 std::uint64_t line, std::string& error);

// After the end record only line ends may follow.
bool OnlyLineEndsAfter(Lines& lines, std::string& error);

}  // namespace vantor::image_detail
