// The Intel HEX reader, forced, over any bytes.

#include <cstddef>
#include <cstdint>

#include "tests/fuzz/firmware_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vantor::fuzz::DecodeAndCheck(data, size, vantor::FirmwareFormat::Hex);
    return 0;
}
