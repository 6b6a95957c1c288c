#pragma once
// The three readers behind DecodeFirmware, one file each. They share only the lead-in of a text
// file (record_lines.h) and the one checked way to place bytes in the image (image_builder.h).

#include <cstdint>
#include <span>

#include "image/firmware_file.h"

namespace vantor::image_detail {

FirmwareImage DecodeHex(std::span<const std::uint8_t> file, std::uint32_t base);
FirmwareImage DecodeSrec(std::span<const std::uint8_t> file, std::uint32_t base);
FirmwareImage DecodeElf(std::span<const std::uint8_t> file, std::uint32_t base);

}  // namespace vantor::image_detail
