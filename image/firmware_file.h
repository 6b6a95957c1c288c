#pragma once
// Firmware files as toolchains write them (Intel HEX, Motorola S-record, ELF) turned into the raw
// image the job takes: each byte at its address, address 0 first, every gap erased (0xFF).
//
// The format is told by content, never by the file's name, and strictly: a file that starts the
// way a record does (':' and ten hex digits for HEX; 'S', a digit and eight hex digits for an
// S-record) or with ELF's magic is read as that format, and refused if any part of it is
// malformed; everything else is a raw image, exactly as it always was. So a raw image is never
// misread, and a broken HEX file is refused with its line rather than flashed as text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantor {

enum class FirmwareFormat { Raw, Hex, Srec, Elf };

// "raw", "hex", "srec", "elf": what --format takes and what JSON says.
std::string_view FormatKeyword(FirmwareFormat format);
// For the operator: "raw image", "Intel HEX", "S-record", "ELF".
std::string_view FormatName(FirmwareFormat format);
std::optional<FirmwareFormat> FormatFromKeyword(std::string_view keyword);

// How many bytes at the start of a file tell its format (the longest HEX or S-record line fits).
inline constexpr std::size_t kFormatProbeBytes = 1024;

// The format of a file from its first bytes (up to kFormatProbeBytes of them are looked at).
FirmwareFormat DetectFormat(std::span<const std::uint8_t> start);

// The largest firmware file read at all: a HEX file of a full 16 MiB image is about 46 MB, one
// written with short records several times that.
inline constexpr std::uint64_t kMaxFirmwareFileSize = 256ull * 1024 * 1024;

// A run of bytes the file gave, in image addresses: [first, end).
struct AddressRange {
    std::uint32_t first;
    std::uint32_t end;
};

struct FirmwareImage {
    bool ok = false;
    FirmwareFormat format = FirmwareFormat::Raw;
    std::vector<std::uint8_t> bytes;   // the raw image
    std::vector<AddressRange> ranges;  // what the file gave, in address order, touching runs joined
    std::string error;                 // when not ok: what is wrong, with its line or segment
};

struct FirmwareReadOptions {
    std::optional<FirmwareFormat> format;  // forced; by content when empty
    std::uint32_t base = 0;  // subtracted from every address of a HEX, S-record or ELF file
};

// Decodes a whole file. A raw file's bytes are moved into the image as they are (raw images
// have no addresses: base must be 0). Any other format is refused when malformed, when it gives
// no data, when data lies below the base or at or past the device's 16 MiB, or when two parts of
// it give one address different bytes. A raw image's length is the caller's to check.
FirmwareImage DecodeFirmware(std::vector<std::uint8_t> file, const FirmwareReadOptions& options);

}  // namespace vantor
