#pragma once
// Firmware files as toolchains write them (Intel HEX, Motorola S-record, ELF) turned into the raw
// image the job takes: each byte at its address, address 0 first, every gap erased (0xFF).
//
// The format is told by content, and strictly: a file that starts the way a record does (':' and
// ten hex digits for HEX; 'S', a digit and eight hex digits for an S-record; a UTF-8 byte-order
// mark and blank lines before the first record are passed over) or with ELF's magic is read as
// that format, and refused if any part of it is malformed; everything else is a raw image, exactly
// as it always was. So a raw image is never misread, and a broken HEX file is refused with its
// line rather than flashed as text. A name that promises HEX, S-record or ELF must be kept by the
// content: such a file that reads as anything else is refused, never flashed as its bytes.
//
// Every byte of a file is taken as hostile: no size, offset or address it gives is used before it
// is checked against the file and the loader's 16 MiB, and a refusal names the field and its value.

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

// The format a file's name promises (case aside): .hex and .ihex Intel HEX; .srec, .s19, .s28 and
// .s37 S-record; .elf ELF. None for any other name (a raw .rom, say): its content alone decides.
std::optional<FirmwareFormat> FormatFromName(std::string_view name);

struct FormatChoice {
    bool ok = true;
    FirmwareFormat format = FirmwareFormat::Raw;  // what the file is read as
    FirmwareFormat named = FirmwareFormat::Raw;   // when refused: what its name promised
    std::string error;  // when refused: "its name says Intel HEX, but its content is not ..."
};

// How a file is read: the forced format when there is one; else its content (DetectFormat on its
// first bytes), refused when its name promises another format.
FormatChoice ChooseFormat(std::span<const std::uint8_t> start, std::string_view fileName,
                          std::optional<FirmwareFormat> forced);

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

// Decodes a whole file, its format chosen by ChooseFormat (fileName only tells what its name
// promises). A raw file's bytes are moved into the image as they are (raw images have no
// addresses: base must be 0). Any other format is refused when malformed, when it gives no data,
// when data lies below the base or at or past the device's 16 MiB, or when two parts of it give
// one address different bytes. An ELF segment's bytes past p_filesz up to p_memsz are no data: the
// image leaves them out (erased, unless another segment gives them). A raw image's length is the
// caller's to check.
FirmwareImage DecodeFirmware(std::vector<std::uint8_t> file, const FirmwareReadOptions& options,
                             std::string_view fileName = {});

}  // namespace vantor
