#pragma once
// What every decoded firmware image must satisfy, whatever the file held; shared by the targets of
// the three readers and of detection by content, and built once for all of them.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "image/firmware_file.h"

namespace vantor::fuzz {

// Decodes the file as format (none: by content) and checks the outcome: a refusal says why; a good
// image has the format asked for and, unless raw, ranges in order and apart inside the address
// space, the image ending where the last one ends, every byte no range covers erased. A good image
// is read again with its lowest address as the base: the same bytes must come out moved down to
// address 0, and one byte more of base must leave data below it, which is refused. Aborts on a
// broken rule.
std::optional<FirmwareImage> DecodeAndCheck(const std::uint8_t* data, std::size_t size,
                                            std::optional<FirmwareFormat> format);

}  // namespace vantor::fuzz
