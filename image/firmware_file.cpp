#include "image/firmware_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "device/loader_report.h"

namespace vantor {

namespace {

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

bool IsHexDigit(std::uint8_t c) {
    return kHexValue[c] >= 0;
}

std::string Hex(std::uint64_t value, int digits = 8) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// A character as the operator can read it in a message.
std::string Shown(std::uint8_t c) {
    if (c >= 0x20 && c < 0x7F) {
        return std::string("'") + static_cast<char>(c) + "'";
    }
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", c);
    return text;
}

// The start has record shape: the lead-in, then at least minimum hex digits (as many as the
// shortest record has). No raw image starts so; what follows them is the reader's to judge, so a
// HEX file with a bad digit in its first record is refused as HEX, never flashed as text.
bool HasRecordShape(std::span<const std::uint8_t> start, std::size_t leadIn, std::size_t minimum) {
    if (start.size() < leadIn + minimum) {
        return false;
    }
    for (std::size_t i = leadIn; i < leadIn + minimum; ++i) {
        if (!IsHexDigit(start[i])) {
            return false;
        }
    }
    return true;
}

// The image as it is put together: the bytes, which of them a record gave (one bit each, so that
// two records giving one address different bytes are caught), and the highest end so far.
class ImageBuilder {
public:
    ImageBuilder(std::uint32_t base, const char* unit) : base_(base), unit_(unit) {}

    // Puts data at the file's address. False with the error when it does not fit or conflicts.
    bool Put(std::uint64_t address, const std::uint8_t* data, std::size_t count,
             std::uint64_t where, std::string& error) {
        if (count == 0) {
            return true;
        }
        if (address < base_) {
            error = Where(where) + "data at " + Hex(address) + " lies below the base " + Hex(base_);
            return false;
        }
        const std::uint64_t at = address - base_;
        if (at + count > kAddressSpace) {
            error = Where(where) + "data at " + Hex(address) + AboveBase(at) +
                    (at >= kAddressSpace ? " lies past" : " runs past the end of") +
                    " the loader's 16 MiB address space";
            return false;
        }
        const std::size_t first = static_cast<std::size_t>(at);
        const std::size_t end = first + count;
        Grow(end);
        if (!AnyMarked(first, end)) {
            // The usual case: a file gives each address once.
            std::memcpy(bytes_.data() + first, data, count);
            MarkRange(first, end);
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t index = first + i;
                std::uint64_t& word = marks_[index / 64];
                const std::uint64_t bit = std::uint64_t{1} << (index % 64);
                if ((word & bit) == 0) {
                    word |= bit;
                    bytes_[index] = data[i];
                } else if (bytes_[index] != data[i]) {
                    error = Where(where) + "gives " + Hex(index + base_) + " the byte " +
                            Hex(data[i], 2) + ", an earlier part of the file gave it " +
                            Hex(bytes_[index], 2);
                    return false;
                }
            }
        }
        high_ = std::max(high_, end);
        return true;
    }

    bool Finish(FirmwareImage& image) {
        if (high_ == 0) {
            image.error = "the file gives no data to write";
            return false;
        }
        for (std::size_t i = 0; i < high_;) {
            const std::uint64_t word = marks_[i / 64];
            const bool set = (word >> (i % 64)) & 1;
            if (i % 64 == 0 && (word == 0 || word == ~std::uint64_t{0})) {
                // A whole word alike: the common case, taken 64 bytes at a time.
                if (set) {
                    Mark(image, i, std::min(i + 64, high_));
                }
                i += 64;
                continue;
            }
            if (set) {
                Mark(image, i, i + 1);
            }
            ++i;
        }
        bytes_.resize(high_);
        image.bytes = std::move(bytes_);
        image.ok = true;
        return true;
    }

private:
    std::string Where(std::uint64_t where) const {
        return std::string(unit_) + " " + std::to_string(where) + ": ";
    }
    std::string AboveBase(std::uint64_t at) const {
        return base_ == 0 ? std::string() : " (" + Hex(at) + " above the base " + Hex(base_) + ")";
    }
    // The bits of [first, end) a word at a time.
    template <typename F>
    void ForWords(std::size_t first, std::size_t end, F&& f) const {
        for (std::size_t i = first; i < end;) {
            const std::size_t low = i % 64;
            const std::size_t bits = std::min<std::size_t>(64 - low, end - i);
            const std::uint64_t mask =
                bits == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << bits) - 1) << low;
            if (!f(i / 64, mask)) {
                return;
            }
            i += bits;
        }
    }
    bool AnyMarked(std::size_t first, std::size_t end) const {
        bool any = false;
        ForWords(first, end, [&](std::size_t word, std::uint64_t mask) {
            any = (marks_[word] & mask) != 0;
            return !any;
        });
        return any;
    }
    void MarkRange(std::size_t first, std::size_t end) {
        ForWords(first, end, [&](std::size_t word, std::uint64_t mask) {
            marks_[word] |= mask;
            return true;
        });
    }
    void Grow(std::size_t end) {
        if (end <= bytes_.size()) {
            return;
        }
        // Doubling, up to the address space: a file in address order grows the image step by step.
        const std::size_t size = std::max(end, std::min(kAddressSpace, bytes_.size() * 2));
        bytes_.resize(size, kErasedByte);
        marks_.resize((size + 63) / 64, 0);
    }
    static void Mark(FirmwareImage& image, std::size_t first, std::size_t end) {
        if (!image.ranges.empty() && image.ranges.back().end == first) {
            image.ranges.back().end = static_cast<std::uint32_t>(end);
        } else {
            image.ranges.push_back(
                {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end)});
        }
    }

    std::uint32_t base_;
    const char* unit_;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint64_t> marks_;
    std::size_t high_ = 0;
};

// The lines of a text file: LF or CRLF ends, a last line with or without one.
class Lines {
public:
    explicit Lines(std::span<const std::uint8_t> file) : file_(file) {}

    bool Next(const std::uint8_t*& text, std::size_t& length) {
        if (pos_ >= file_.size()) {
            return false;
        }
        ++number_;
        text = file_.data() + pos_;
        const void* newline = std::memchr(text, '\n', file_.size() - pos_);
        const std::size_t end =
            newline
                ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(newline) - file_.data())
                : file_.size();
        length = end - pos_;
        if (length > 0 && text[length - 1] == '\r') {
            --length;
        }
        pos_ = newline ? end + 1 : end;
        return true;
    }
    std::uint64_t Number() const { return number_; }

private:
    std::span<const std::uint8_t> file_;
    std::size_t pos_ = 0;
    std::uint64_t number_ = 0;
};

// Hex digit pairs into bytes; false with the first bad digit's message.
bool DecodePairs(const std::uint8_t* text, std::size_t digits, std::size_t column,
                 std::uint8_t* out, std::uint64_t line, std::string& error) {
    for (std::size_t i = 0; i + 1 < digits; i += 2) {
        const int high = kHexValue[text[i]];
        const int low = kHexValue[text[i + 1]];
        if ((high | low) < 0) {
            const std::size_t bad = high < 0 ? i : i + 1;
            error = "line " + std::to_string(line) + ": " + Shown(text[bad]) +
                    " is not a hex digit (column " + std::to_string(column + bad) + ")";
            return false;
        }
        out[i / 2] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

// Digits of a line after its lead-in: every one a hex digit, an even number of them.
bool CheckDigits(const std::uint8_t* text, std::size_t length, std::size_t leadIn,
                 std::uint64_t line, std::string& error) {
    for (std::size_t i = leadIn; i < length; ++i) {
        if (!IsHexDigit(text[i])) {
            error = "line " + std::to_string(line) + ": " + Shown(text[i]) +
                    " is not a hex digit (column " + std::to_string(i + 1) + ")";
            return false;
        }
    }
    if ((length - leadIn) % 2 != 0) {
        error = "line " + std::to_string(line) + ": an odd number of hex digits";
        return false;
    }
    return true;
}

// After the end record only line ends may follow.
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

FirmwareImage DecodeHex(std::span<const std::uint8_t> file, std::uint32_t base) {
    FirmwareImage image;
    image.format = FirmwareFormat::Hex;
    ImageBuilder builder(base, "line");
    Lines lines(file);
    const std::uint8_t* text;
    std::size_t length;
    std::uint64_t upper = 0;  // from the last 02 or 04 record
    std::array<std::uint8_t, 5 + 255> record;
    const auto fail = [&](const std::string& why) {
        image.error = "line " + std::to_string(lines.Number()) + ": " + why;
        return image;
    };
    while (lines.Next(text, length)) {
        if (length == 0) {
            return fail("an empty line; every line of a HEX file is a record");
        }
        if (text[0] != ':') {
            return fail("not a HEX record (it does not start with ':')");
        }
        if (length < 3) {
            return fail("the record is too short");
        }
        if (!DecodePairs(text + 1, 2, 2, record.data(), lines.Number(), image.error)) {
            return image;
        }
        const std::size_t count = record[0];
        if (length != 11 + 2 * count) {
            if (!CheckDigits(text, length, 1, lines.Number(), image.error)) {
                return image;
            }
            const std::size_t held = (length - 1) / 2;
            return fail("the byte count says " + std::to_string(count) +
                        " data bytes, but the record holds " +
                        (held >= 5 ? std::to_string(held - 5) : std::string("none")) +
                        (held >= 5 ? "" : " and is too short"));
        }
        if (!DecodePairs(text + 1, length - 1, 2, record.data(), lines.Number(), image.error)) {
            return image;
        }
        unsigned sum = 0;
        for (std::size_t i = 0; i < count + 4; ++i) {
            sum += record[i];
        }
        const auto expected = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
        if (record[count + 4] != expected) {
            return fail("wrong checksum " + Hex(record[count + 4], 2) +
                        " (the record's bytes give " + Hex(expected, 2) + ")");
        }
        const std::uint32_t offset = static_cast<std::uint32_t>(record[1] << 8 | record[2]);
        const std::uint8_t type = record[3];
        const std::uint8_t* data = record.data() + 4;
        const auto needs = [&](std::size_t bytes, const char* what) {
            if (count == bytes) {
                return true;
            }
            image.error = "line " + std::to_string(lines.Number()) + ": " + what + " record has " +
                          std::to_string(bytes) + " data bytes, not " + std::to_string(count);
            return false;
        };
        switch (type) {
            case 0x00:
                if (!builder.Put(upper + offset, data, count, lines.Number(), image.error)) {
                    return image;
                }
                break;
            case 0x01:
                if (!needs(0, "an end-of-file")) {
                    return image;
                }
                if (!OnlyLineEndsAfter(lines, image.error)) {
                    return image;
                }
                builder.Finish(image);
                return image;
            case 0x02:
                if (!needs(2, "an extended segment address")) {
                    return image;
                }
                upper = static_cast<std::uint64_t>(data[0] << 8 | data[1]) << 4;
                break;
            case 0x04:
                if (!needs(2, "an extended linear address")) {
                    return image;
                }
                upper = static_cast<std::uint64_t>(data[0] << 8 | data[1]) << 16;
                break;
            case 0x03:
            case 0x05:
                // Start addresses: where a CPU would begin, nothing to write.
                if (!needs(4, "a start address")) {
                    return image;
                }
                break;
            default:
                return fail("unknown record type " + Hex(type, 2));
        }
    }
    image.error = "the file ends at line " + std::to_string(lines.Number()) +
                  " without an end-of-file record (:00000001FF)";
    return image;
}

FirmwareImage DecodeSrec(std::span<const std::uint8_t> file, std::uint32_t base) {
    FirmwareImage image;
    image.format = FirmwareFormat::Srec;
    ImageBuilder builder(base, "line");
    Lines lines(file);
    const std::uint8_t* text;
    std::size_t length;
    std::uint64_t dataRecords = 0;
    std::array<std::uint8_t, 256> record;
    const auto fail = [&](const std::string& why) {
        image.error = "line " + std::to_string(lines.Number()) + ": " + why;
        return image;
    };
    // Address bytes of S0..S9; 0 for S4, which has no meaning.
    constexpr std::array<std::size_t, 10> kAddressBytes = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    while (lines.Next(text, length)) {
        if (length == 0) {
            return fail("an empty line; every line of an S-record file is a record");
        }
        if (text[0] != 'S') {
            return fail("not an S-record (it does not start with 'S')");
        }
        if (length < 2 || text[1] < '0' || text[1] > '9' || text[1] == '4') {
            return fail(length < 2 ? std::string("the record is too short")
                                   : "unknown record type S" + std::string(1, char(text[1])));
        }
        const int type = text[1] - '0';
        if (length < 4) {
            return fail("the record is too short");
        }
        if (!DecodePairs(text + 2, 2, 3, record.data(), lines.Number(), image.error)) {
            return image;
        }
        const std::size_t count = record[0];
        const std::size_t addressBytes = kAddressBytes[static_cast<std::size_t>(type)];
        if (length != 4 + 2 * count || count < addressBytes + 1) {
            if (!CheckDigits(text, length, 2, lines.Number(), image.error)) {
                return image;
            }
            if (length != 4 + 2 * count) {
                return fail("the byte count says " + std::to_string(count) +
                            " bytes follow, but the record holds " +
                            std::to_string((length - 4) / 2));
            }
            return fail("the byte count " + std::to_string(count) + " leaves no room for an " +
                        std::to_string(addressBytes) + "-byte address and the checksum");
        }
        if (!DecodePairs(text + 2, length - 2, 3, record.data(), lines.Number(), image.error)) {
            return image;
        }
        unsigned sum = 0;
        for (std::size_t i = 0; i < count; ++i) {
            sum += record[i];
        }
        const auto expected = static_cast<std::uint8_t>(~sum & 0xFF);
        if (record[count] != expected) {
            return fail("wrong checksum " + Hex(record[count], 2) + " (the record's bytes give " +
                        Hex(expected, 2) + ")");
        }
        std::uint64_t address = 0;
        for (std::size_t i = 0; i < addressBytes; ++i) {
            address = address << 8 | record[1 + i];
        }
        const std::uint8_t* data = record.data() + 1 + addressBytes;
        const std::size_t dataBytes = count - addressBytes - 1;
        switch (type) {
            case 0:  // header: a name, nothing to write
                break;
            case 1:
            case 2:
            case 3:
                ++dataRecords;
                if (!builder.Put(address, data, dataBytes, lines.Number(), image.error)) {
                    return image;
                }
                break;
            case 5:
            case 6:
                if (address != dataRecords) {
                    return fail("the record count says " + std::to_string(address) +
                                " data records, but " + std::to_string(dataRecords) +
                                " come before it");
                }
                break;
            default:  // 7, 8, 9: the end, with a start address to ignore
                if (!OnlyLineEndsAfter(lines, image.error)) {
                    return image;
                }
                builder.Finish(image);
                return image;
        }
    }
    image.error = "the file ends at line " + std::to_string(lines.Number()) +
                  " without an end record (S7, S8 or S9)";
    return image;
}

// Fields of an ELF file in its own byte order.
class ElfReader {
public:
    ElfReader(std::span<const std::uint8_t> file, bool bigEndian) : file_(file), big_(bigEndian) {}

    std::uint64_t Read(std::uint64_t at, std::size_t bytes) const {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            const std::uint8_t b = file_[static_cast<std::size_t>(at) + (big_ ? i : bytes - 1 - i)];
            value = value << 8 | b;
        }
        return value;
    }

private:
    std::span<const std::uint8_t> file_;
    bool big_;
};

FirmwareImage DecodeElf(std::span<const std::uint8_t> file, std::uint32_t base) {
    FirmwareImage image;
    image.format = FirmwareFormat::Elf;
    const auto fail = [&](const std::string& why) {
        image.error = why;
        return image;
    };
    if (file.size() < 16 || std::memcmp(file.data(),
                                        "\x7F"
                                        "ELF",
                                        4) != 0) {
        return fail(file.size() < 16 ? "truncated: the file ends inside the ELF header"
                                     : "not an ELF file (no ELF magic at its start)");
    }
    const std::uint8_t elfClass = file[4];
    const std::uint8_t data = file[5];
    if (elfClass != 1 && elfClass != 2) {
        return fail("unknown ELF class " + std::to_string(elfClass) + " (neither 32 nor 64 bits)");
    }
    if (data != 1 && data != 2) {
        return fail("unknown ELF byte order " + std::to_string(data));
    }
    if (file[6] != 1) {
        return fail("unknown ELF version " + std::to_string(file[6]));
    }
    const bool wide = elfClass == 2;
    const std::size_t headerSize = wide ? 64 : 52;
    if (file.size() < headerSize) {
        return fail("truncated: the file ends inside the ELF header");
    }
    const ElfReader elf(file, data == 2);
    const std::uint64_t type = elf.Read(16, 2);
    const std::uint64_t phoff = wide ? elf.Read(32, 8) : elf.Read(28, 4);
    const std::uint64_t phentsize = elf.Read(wide ? 54 : 42, 2);
    const std::uint64_t phnum = elf.Read(wide ? 56 : 44, 2);
    const char* const noSegment =
        type == 1 ? "a relocatable object, not a linked executable: it has no loadable segment"
                  : "no loadable segment with data";
    if (phnum == 0) {
        return fail(noSegment);
    }
    if (phnum == 0xFFFF) {
        return fail("more than 65534 program headers; not a firmware file the loader reads");
    }
    if (phentsize < (wide ? 56u : 32u)) {
        return fail("program headers of " + std::to_string(phentsize) + " bytes; ELF has " +
                    std::to_string(wide ? 56 : 32));
    }
    if (phoff > file.size() || phnum * phentsize > file.size() - phoff) {
        return fail("truncated: the program headers end at byte " +
                    std::to_string(phoff + phnum * phentsize) + ", past the end of the file (" +
                    std::to_string(file.size()) + " bytes)");
    }
    ImageBuilder builder(base, "segment");
    bool loaded = false;
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const std::uint64_t at = phoff + i * phentsize;
        if (elf.Read(at, 4) != 1) {  // PT_LOAD
            continue;
        }
        const std::uint64_t offset = wide ? elf.Read(at + 8, 8) : elf.Read(at + 4, 4);
        const std::uint64_t address = wide ? elf.Read(at + 24, 8) : elf.Read(at + 12, 4);
        const std::uint64_t size = wide ? elf.Read(at + 32, 8) : elf.Read(at + 16, 4);
        if (size == 0) {
            continue;  // nothing but zero-initialised data
        }
        if (offset > file.size() || size > file.size() - offset) {
            return fail("segment " + std::to_string(i) + ": truncated: its bytes end at byte " +
                        std::to_string(offset + size) + ", past the end of the file (" +
                        std::to_string(file.size()) + " bytes)");
        }
        // Only the bytes in the file: the rest of p_memsz is zeroed at run time, never flashed.
        if (!builder.Put(address, file.data() + offset, static_cast<std::size_t>(size), i,
                         image.error)) {
            return image;
        }
        loaded = true;
    }
    if (!loaded) {
        return fail(noSegment);
    }
    builder.Finish(image);
    return image;
}

}  // namespace

std::string_view FormatKeyword(FirmwareFormat format) {
    switch (format) {
        case FirmwareFormat::Hex:
            return "hex";
        case FirmwareFormat::Srec:
            return "srec";
        case FirmwareFormat::Elf:
            return "elf";
        case FirmwareFormat::Raw:
            break;
    }
    return "raw";
}

std::string_view FormatName(FirmwareFormat format) {
    switch (format) {
        case FirmwareFormat::Hex:
            return "Intel HEX";
        case FirmwareFormat::Srec:
            return "S-record";
        case FirmwareFormat::Elf:
            return "ELF";
        case FirmwareFormat::Raw:
            break;
    }
    return "raw image";
}

std::optional<FirmwareFormat> FormatFromKeyword(std::string_view keyword) {
    for (const FirmwareFormat format :
         {FirmwareFormat::Raw, FirmwareFormat::Hex, FirmwareFormat::Srec, FirmwareFormat::Elf}) {
        if (FormatKeyword(format) == keyword) {
            return format;
        }
    }
    return std::nullopt;
}

FirmwareFormat DetectFormat(std::span<const std::uint8_t> start) {
    start = start.first(std::min(start.size(), kFormatProbeBytes));
    if (start.size() >= 4 && std::memcmp(start.data(),
                                         "\x7F"
                                         "ELF",
                                         4) == 0) {
        return FirmwareFormat::Elf;
    }
    // The shortest records: ":LLAAAATTCC" (10 digits) and "S1LLAAAACC" (8 after the type).
    if (!start.empty() && start[0] == ':' && HasRecordShape(start, 1, 10)) {
        return FirmwareFormat::Hex;
    }
    if (start.size() >= 2 && start[0] == 'S' && start[1] >= '0' && start[1] <= '9' &&
        HasRecordShape(start, 2, 8)) {
        return FirmwareFormat::Srec;
    }
    return FirmwareFormat::Raw;
}

FirmwareImage DecodeFirmware(std::vector<std::uint8_t> file, const FirmwareReadOptions& options) {
    const FirmwareFormat format = options.format.value_or(DetectFormat(file));
    switch (format) {
        case FirmwareFormat::Hex:
            return DecodeHex(file, options.base);
        case FirmwareFormat::Srec:
            return DecodeSrec(file, options.base);
        case FirmwareFormat::Elf:
            return DecodeElf(file, options.base);
        case FirmwareFormat::Raw:
            break;
    }
    FirmwareImage image;
    if (options.base != 0) {
        image.error = "a raw image has no addresses, so a base can't apply to it";
        return image;
    }
    if (!file.empty()) {
        image.ranges.push_back(
            {0, static_cast<std::uint32_t>(std::min<std::size_t>(file.size(), 0xFFFFFFFFu))});
    }
    image.bytes = std::move(file);
    image.ok = true;
    return image;
}

}  // namespace vantor
