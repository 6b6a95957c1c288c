#include "image/firmware_file.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "image/readers.h"
#include "image/record_lines.h"

namespace vantor {

using image_detail::IsHexDigit;

namespace {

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

bool EndsWith(std::string_view name, std::string_view suffix) {
    if (name.size() < suffix.size()) {
        return false;
    }
    const std::string_view end = name.substr(name.size() - suffix.size());
    return std::equal(end.begin(), end.end(), suffix.begin(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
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
    // A text file may begin with a byte-order mark or blank lines; its first record tells.
    start = start.subspan(image_detail::SkipLeadIn(start).bytes);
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

std::optional<FirmwareFormat> FormatFromName(std::string_view name) {
    struct Suffix {
        std::string_view text;
        FirmwareFormat format;
    };
    static constexpr std::array<Suffix, 7> kSuffixes = {{
        {".hex", FirmwareFormat::Hex},
        {".ihex", FirmwareFormat::Hex},
        {".srec", FirmwareFormat::Srec},
        {".s19", FirmwareFormat::Srec},
        {".s28", FirmwareFormat::Srec},
        {".s37", FirmwareFormat::Srec},
        {".elf", FirmwareFormat::Elf},
    }};
    for (const Suffix& suffix : kSuffixes) {
        if (EndsWith(name, suffix.text)) {
            return suffix.format;
        }
    }
    return std::nullopt;
}

FormatChoice ChooseFormat(std::span<const std::uint8_t> start, std::string_view fileName,
                          std::optional<FirmwareFormat> forced) {
    FormatChoice choice;
    if (forced) {
        choice.format = *forced;
        return choice;
    }
    choice.format = DetectFormat(start);
    const std::optional<FirmwareFormat> named = FormatFromName(fileName);
    if (!named || *named == choice.format) {
        return choice;
    }
    // A name that promises a format the content does not have: flashing its bytes as they are
    // would write a text or a container into the loader.
    choice.ok = false;
    choice.named = *named;
    const std::string_view claimed = FormatName(*named);
    choice.error = "its name says " + std::string(claimed) + ", but its content is not " +
                   std::string(claimed) +
                   (choice.format == FirmwareFormat::Raw
                        ? std::string()
                        : " (it reads as " + std::string(FormatName(choice.format)) + ")");
    return choice;
}

FirmwareImage DecodeFirmware(std::vector<std::uint8_t> file, const FirmwareReadOptions& options,
                             std::string_view fileName) {
    const FormatChoice choice = ChooseFormat(file, fileName, options.format);
    if (!choice.ok) {
        FirmwareImage image;
        image.format = choice.named;
        image.error = choice.error;
        return image;
    }
    switch (choice.format) {
        case FirmwareFormat::Hex:
            return image_detail::DecodeHex(file, options.base);
        case FirmwareFormat::Srec:
            return image_detail::DecodeSrec(file, options.base);
        case FirmwareFormat::Elf:
            return image_detail::DecodeElf(file, options.base);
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
