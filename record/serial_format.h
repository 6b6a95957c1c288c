#pragma once
// How a serial number goes into an image: where, in which encoding, and where its values come
// from. Pure: no files are read here, no record is touched; the command line hands the text of
// its option and of a list file in, and gets a description or a clear refusal back.
//
//   ADDR:FORMAT[,start=N][,step=N]   a counter (start 1, step 1 unless given)
//   ADDR:FORMAT,list=FILE            the values of a list file, in order
//
// ADDR is decimal or 0x hex. FORMAT is one of
//   u16le u16be u32le u32be u64le u64be   binary, little or big endian
//   decN                                  ASCII decimal, N digits, zero-padded (1..20)
//   hexN                                  ASCII hex, N upper-case digits, zero-padded (1..16)

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::record {

enum class SerialEncoding { kLittleEndian, kBigEndian, kDecimal, kHex };

struct SerialFormat {
    SerialEncoding encoding = SerialEncoding::kLittleEndian;
    unsigned width = 4;  // bytes for the binary encodings, characters for the ASCII ones

    // The largest value the format holds.
    std::uint64_t MaxValue() const;
    // The value's bytes as they go into the image; none when it does not fit the width.
    std::optional<std::vector<std::uint8_t>> Encode(std::uint64_t value) const;
    // "u32le", "dec8", ...
    std::string Name() const;
};

struct SerialPlacement {
    std::uint64_t address = 0;
    SerialFormat format;
    // A counter unless listFile is set.
    std::uint64_t start = 1;
    std::uint64_t step = 1;
    std::optional<std::string> listFile;
};

// The option's text as a placement, or none with the reason in error.
std::optional<SerialPlacement> ParseSerialPlacement(std::string_view text, std::string& error);

// A list file's values: one a line, decimal or 0x hex; blank lines and lines starting with # are
// skipped. A value that does not fit the format, a repeated value or an empty list is refused,
// with its line number.
std::optional<std::vector<std::uint64_t>> ParseSerialList(std::string_view text,
                                                          const SerialFormat& format,
                                                          std::string& error);

// The byte range an image patch changed, as offsets into the image: [first, end).
struct PatchedRange {
    std::size_t first = 0;
    std::size_t end = 0;
};

// Writes encoded at address into an image that starts at imageBase. None, with the image
// untouched, when the bytes would not lie wholly inside it.
std::optional<PatchedRange> PatchImage(std::span<std::uint8_t> image, std::uint64_t imageBase,
                                       std::uint64_t address,
                                       std::span<const std::uint8_t> encoded);

}  // namespace vantor::record
