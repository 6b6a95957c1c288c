/*
 * Splits a text file into lines and reads hex digits from them, with messages that name line and
 * column. SkipLeadIn finds where the first record starts, and Lines continues from there with the
 * line count carried over. Lines hands out pointers into the file rather than copies, so the
 * file's bytes must outlive their use.
 */
#include "image/record_lines.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace vantor::image_detail {

namespace {

// Every byte value has an entry, so a lookup needs no range check. Characters that are no hex
// digit give -1.
constexpr std::array<std::int8_t, 256> MakeHexTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& value : table) {
        value = -1;
    }
    for (int c = 0; c < 10; ++c) {
        table['0' + c] = static_cast<std::int8_t>(c);
    }
    for (int c = 0; c < 6; ++c) {
        table['A' + c] = static_cast<std::int8_t>(10 + c);
        table['a' + c] = static_cast<std::int8_t>(10 + c);
    }
    return table;
}
constexpr std::array<std::int8_t, 256> kHexValue = MakeHexTable();

// A character as the operator can read it in a message.
std::string Shown(std::uint8_t c) {
    // Printable ASCII is quoted as it is; anything else is shown by value, a tab as 0x09.
    if (c >= 0x20 && c < 0x7F) {
        return std::string("'") + static_cast<char>(c) + "'";
    }
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", c);
    return text;
}

}  // namespace

bool IsHexDigit(std::uint8_t c) {
    return kHexValue[c] >= 0;
}

LeadIn SkipLeadIn(std::span<const std::uint8_t> file) {
    LeadIn leadIn;
    std::size_t pos = 0;
    if (file.size() >= 3 && file[0] == 0xEF && file[1] == 0xBB && file[2] == 0xBF) {
        pos = 3;
    }
    leadIn.bytes = pos;
    // Only whole blank lines go: a line with anything else on it is the first record, read
    // strictly from its start.
    for (std::size_t i = pos; i < file.size(); ++i) {
        const std::uint8_t c = file[i];
        if (c == '\n') {
            // Moves on only at a line end, so spaces in front of the first record stay part of its
            // line. For two spaces, a line feed, a space and a colon, bytes is 3 and lines is 1.
            leadIn.bytes = i + 1;
            ++leadIn.lines;
        } else if (c != ' ' && c != '\t' && c != '\r') {
            break;
        }
    }
    return leadIn;
}

// Number() names the line just returned, as the count goes up before the line is read. The text
// has no terminating zero; only length bounds it.
bool Lines::Next(const std::uint8_t*& text, std::size_t& length) {
    if (pos_ >= file_.size()) {
        return false;
    }
    ++number_;
    text = file_.data() + pos_;
    const void* newline = std::memchr(text, '\n', file_.size() - pos_);
    const std::size_t end =
        newline ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(newline) - file_.data())
                : file_.size();
    length = end - pos_;
    // Drops one carriage return, so CRLF and LF lines come out alike.
    if (length > 0 && text[length - 1] == '\r') {
        --length;
    }
    // Steps past the line feed, so a file that ends with one yields no extra empty line.
    pos_ = newline ? end + 1 : end;
    return true;
}

// A last unpaired digit is ignored, so the caller has to check the length. After a failure, out
// may already hold the pairs before the bad one.
bool DecodePairs(const std::uint8_t* text, std::size_t digits, std::size_t column,
                 std::uint8_t* out, std::uint64_t line, std::string& error) {
    for (std::size_t i = 0; i + 1 < digits; i += 2) {
        const int high = kHexValue[text[i]];
        const int low = kHexValue[text[i + 1]];
        // The OR is negative exactly when either digit is -1.
        if ((high | low) < 0) {
            const std::size_t bad = high < 0 ? i : i + 1;
            error = "line " + std::to_string(line) + ": " + Shown(text[bad]) +
                    " is not a hex digit (column " + std::to_string(column + bad) + ")";
            return false;
        }
        // 'A' and '5' give 10 << 4 | 5 = 0xA5.
        out[i / 2] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

// text must be the start of the line, since columns are counted from it, and first must not exceed
// length, or the subtraction below wraps. A bad digit is reported before an odd count.
bool CheckDigits(const std::uint8_t* text, std::size_t length, std::size_t first,
                 std::uint64_t line, std::string& error) {
    for (std::size_t i = first; i < length; ++i) {
        if (!IsHexDigit(text[i])) {
            error = "line " + std::to_string(line) + ": " + Shown(text[i]) +
                    " is not a hex digit (column " + std::to_string(i + 1) + ")";
            return false;
        }
    }
    if ((length - first) % 2 != 0) {
        error = "line " + std::to_string(line) + ": an odd number of hex digits";
        return false;
    }
    return true;
}

// Takes the reader's own Lines, so it goes on right after the end record and uses up the rest of
// the file. Even a single space on a later line counts as more.
bool OnlyLineEndsAfter(Lines& lines, std::string& error) {
    const std::uint8_t* text;
    std::size_t length;
    while (lines.Next(text, length)) {
        if (length != 0) {
            error = "line " + std::to_string(lines.Number()) + ": more after the end record";
            return false;
        }
    }
    return true;
}

}  // namespace vantor::image_detail
