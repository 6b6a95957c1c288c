/*
 * Turns the serial option's text into a SerialPlacement, checks a list file's values, encodes a
 * value to a fixed number of bytes and copies those bytes into an image. SerialFormat ties these
 * together: MaxValue derives the range from encoding and width, and the parsers and Encode refuse
 * by that same range, so a value that passed a parser's check also encodes. Failures come back as
 * an empty optional, from the two text parsers with the reason in error. No state is kept between
 * calls.
 */
#include "record/serial_format.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>

namespace vantor::record {

namespace {

// Decimal or 0x hex, the whole text and nothing else.
std::optional<std::uint64_t> ParseNumber(std::string_view text) {
    int base = 10;
    // The text must be longer than the prefix: a bare 0x is read as decimal and refused below,
    // because from_chars stops at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    // Looked at after the prefix is gone, so 0x-5 is refused as well as -5.
    if (text.empty() || text.front() == '+' || text.front() == '-') {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // A number past 2^64 - 1 sets ec; trailing text, such as the k of 12k, leaves end short of the
    // text's end.
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<SerialFormat> ParseFormat(std::string_view name) {
    struct Binary {
        std::string_view name;
        SerialEncoding encoding;
        unsigned width;
    };
    static constexpr Binary kBinary[] = {
        {"u16le", SerialEncoding::kLittleEndian, 2}, {"u16be", SerialEncoding::kBigEndian, 2},
        {"u32le", SerialEncoding::kLittleEndian, 4}, {"u32be", SerialEncoding::kBigEndian, 4},
        {"u64le", SerialEncoding::kLittleEndian, 8}, {"u64be", SerialEncoding::kBigEndian, 8},
    };
    for (const auto& b : kBinary) {
        if (name == b.name) {
            return SerialFormat{b.encoding, b.width};
        }
    }
    // The last member is the widest field 64 bits can need: 2^64 - 1 has 20 decimal digits or 16
    // hex digits.
    for (const auto& [prefix, encoding, most] :
         {std::tuple{std::string_view{"dec"}, SerialEncoding::kDecimal, 20u},
          std::tuple{std::string_view{"hex"}, SerialEncoding::kHex, 16u}}) {
        if (name.starts_with(prefix)) {
            const std::string_view digits = name.substr(prefix.size());
            unsigned width = 0;
            const auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), width);
            // dec8 leaves the digits 8 and gives width 8. dec, dec0, dec21 and dec8x are all
            // refused here, while dec08 is read as 8.
            if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
                width == 0 || width > most) {
                return std::nullopt;
            }
            return SerialFormat{encoding, width};
        }
    }
    return std::nullopt;
}

}  // namespace

std::uint64_t SerialFormat::MaxValue() const {
    switch (encoding) {
        case SerialEncoding::kLittleEndian:
        case SerialEncoding::kBigEndian:
            // Eight bytes are a case apart because shifting a 64-bit value by 64 is undefined.
            // Width 2 gives (1 << 16) - 1 = 65535.
            return width >= 8 ? UINT64_MAX : (std::uint64_t{1} << (8 * width)) - 1;
        case SerialEncoding::kHex:
            // Four bits a digit: hex4 holds up to 0xFFFF.
            return width >= 16 ? UINT64_MAX : (std::uint64_t{1} << (4 * width)) - 1;
        case SerialEncoding::kDecimal: {
            // 10^20 does not fit 64 bits, so dec20 is bounded by the integer and not by its
            // digits. dec19 still goes through the loop, as 10^19 fits.
            if (width >= 20) {
                return UINT64_MAX;
            }
            std::uint64_t most = 1;
            for (unsigned i = 0; i < width; ++i) {
                most *= 10;
            }
            return most - 1;
        }
    }
    return 0;
}

std::optional<std::vector<std::uint8_t>> SerialFormat::Encode(std::uint64_t value) const {
    // Past this check the loops below can't lose a high byte or digit.
    if (value > MaxValue()) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(width);
    switch (encoding) {
        case SerialEncoding::kLittleEndian:
            for (unsigned i = 0; i < width; ++i) {
                // Lowest byte first: 0x1234 in two bytes becomes 34 12.
                bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
            }
            break;
        case SerialEncoding::kBigEndian:
            for (unsigned i = 0; i < width; ++i) {
                // Filled from the end: 0x1234 in two bytes becomes 12 34.
                bytes[width - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
            }
            break;
        case SerialEncoding::kDecimal:
        case SerialEncoding::kHex: {
            const unsigned base = encoding == SerialEncoding::kDecimal ? 10 : 16;
            for (unsigned i = 0; i < width; ++i) {
                // The lowest digit comes out first and goes last. Once value has run down to 0 the
                // remaining places get '0', which is the padding: 42 as dec5 gives 00042, and as
                // hex4 002A.
                bytes[width - 1 - i] = static_cast<std::uint8_t>("0123456789ABCDEF"[value % base]);
                value /= base;
            }
            break;
        }
    }
    return bytes;
}

// The reverse of ParseFormat. Binary widths are kept in bytes but named in bits, so width 4 gives
// u32le or u32be.
std::string SerialFormat::Name() const {
    // Appended piece by piece: g++ 12 takes "u" + std::to_string(...) + "le" for an overlapping
    // copy at -O2 (-Wrestrict).
    const bool binary =
        encoding == SerialEncoding::kLittleEndian || encoding == SerialEncoding::kBigEndian;
    std::string name = binary ? "u" : encoding == SerialEncoding::kDecimal ? "dec" : "hex";
    name.append(std::to_string(binary ? width * 8 : width));
    if (binary) {
        name.append(encoding == SerialEncoding::kLittleEndian ? "le" : "be");
    }
    return name;
}

// Reads the address, the format and then the key=value items from left to right and stops at the
// first error; rules that join several keys are checked at the end, so the order of the keys
// doesn't matter. 0x1F0:u32le,start=5 gives address 496, width 4, start 5 and step 1.
std::optional<SerialPlacement> ParseSerialPlacement(std::string_view text, std::string& error) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        error = "expected ADDR:FORMAT, e.g. 0x1F0:u32le";
        return std::nullopt;
    }
    SerialPlacement placement;
    const auto address = ParseNumber(text.substr(0, colon));
    if (!address) {
        error = "the address '" + std::string(text.substr(0, colon)) +
                "' is not a decimal or 0x hex number";
        return std::nullopt;
    }
    placement.address = *address;

    std::string_view rest = text.substr(colon + 1);
    const auto comma = rest.find(',');
    // Without a comma this is npos, and substr takes all that is left.
    const std::string_view formatName = rest.substr(0, comma);
    const auto format = ParseFormat(formatName);
    if (!format) {
        error = "unknown serial format '" + std::string(formatName) +
                "' (u16le, u16be, u32le, u32be, u64le, u64be, dec1..dec20, hex1..hex16)";
        return std::nullopt;
    }
    placement.format = *format;
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);

    // start and step default to 1, so their values can't show whether they were given; these flags
    // can.
    bool haveStart = false;
    bool haveStep = false;
    while (!rest.empty()) {
        const auto next = rest.find(',');
        const std::string_view item = rest.substr(0, next);
        // Cutting the item off before it is looked at makes the loop end. A comma at the very end
        // leaves nothing and is accepted; an empty item between two commas fails below for want of
        // an equals sign.
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
        const auto equals = item.find('=');
        const std::string_view key = item.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view{} : item.substr(equals + 1);
        if (equals == std::string_view::npos) {
            error = "expected key=value, got '" + std::string(item) + "'";
            return std::nullopt;
        }
        if (key == "list") {
            if (placement.listFile) {
                error = "list= is given twice";
                return std::nullopt;
            }
            if (value.empty()) {
                error = "list= needs a file name";
                return std::nullopt;
            }
            // Items end at a comma, so a file name given here can't contain one.
            placement.listFile = std::string(value);
        } else if (key == "start" || key == "step") {
            bool& seen = key == "start" ? haveStart : haveStep;
            if (seen) {
                error = std::string(key) + "= is given twice";
                return std::nullopt;
            }
            seen = true;
            const auto number = ParseNumber(value);
            if (!number) {
                error = std::string(key) + "='" + std::string(value) +
                        "' is not a decimal or 0x hex number";
                return std::nullopt;
            }
            (key == "start" ? placement.start : placement.step) = *number;
        } else {
            error = "unknown key '" + std::string(key) + "' (start, step or list)";
            return std::nullopt;
        }
    }
    if (placement.listFile && (haveStart || haveStep)) {
        error = "list= takes its values from the file: start= and step= do not go with it";
        return std::nullopt;
    }
    if (placement.step == 0) {
        error = "step=0 would give the same serial again";
        return std::nullopt;
    }
    // Only a counter's first value is checked here. A later one that outgrows the format is
    // refused by Encode.
    if (!placement.listFile && placement.start > placement.format.MaxValue()) {
        error = "start=" + std::to_string(placement.start) + " does not fit " +
                placement.format.Name() + " (at most " +
                std::to_string(placement.format.MaxValue()) + ")";
        return std::nullopt;
    }
    return placement;
}

std::optional<std::vector<std::uint64_t>> ParseSerialList(std::string_view text,
                                                          const SerialFormat& format,
                                                          std::string& error) {
    std::vector<std::uint64_t> values;
    std::set<std::uint64_t> seen;
    unsigned lineNumber = 0;
    while (!text.empty()) {
        // Counted before blank and comment lines are skipped, so an error names the line's true
        // place in the text.
        ++lineNumber;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // The carriage return of a Windows line end is trimmed here too.
        while (!line.empty() &&
               (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::string where = "line " + std::to_string(lineNumber) + ": ";
        const auto value = ParseNumber(line);
        if (!value) {
            error = where + "'" + std::string(line) + "' is not a decimal or 0x hex number";
            return std::nullopt;
        }
        if (*value > format.MaxValue()) {
            error = where + std::string(line) + " does not fit " + format.Name();
            return std::nullopt;
        }
        // Compares numbers, not their spelling: 16 and 0x10 count as a repeat. The set only finds
        // repeats; values keeps the order of the lines.
        if (!seen.insert(*value).second) {
            error = where + std::string(line) + " is already in the list";
            return std::nullopt;
        }
        values.push_back(*value);
    }
    if (values.empty()) {
        error = "the list holds no serial";
        return std::nullopt;
    }
    return values;
}

std::optional<PatchedRange> PatchImage(std::span<std::uint8_t> image, std::uint64_t imageBase,
                                       std::uint64_t address,
                                       std::span<const std::uint8_t> encoded) {
    // Must come before the subtraction, which would wrap around to a huge offset.
    if (address < imageBase) {
        return std::nullopt;
    }
    const std::uint64_t offset = address - imageBase;
    // Compares with the room left instead of adding offset and length, which could overflow. In a
    // 16-byte image offset 12 leaves 4, so four bytes fit and five do not.
    if (offset > image.size() || encoded.size() > image.size() - offset) {
        return std::nullopt;
    }
    const auto first = static_cast<std::size_t>(offset);
    std::copy(encoded.begin(), encoded.end(), image.begin() + static_cast<std::ptrdiff_t>(first));
    return PatchedRange{first, first + encoded.size()};
}

}  // namespace vantor::record
