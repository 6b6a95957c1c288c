// A file with its format told by content, as the command line and the dialog read it, and under a
// name that promises a format (which one follows from the input's length, leaving its bytes
// alone).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tests/fuzz/firmware_checks.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vantor::FirmwareFormat;
    const std::span<const std::uint8_t> file(data, size);
    const FirmwareFormat detected = vantor::DetectFormat(file);
    // Only the first bytes tell: what follows them never changes the verdict.
    FUZZ_CHECK(vantor::DetectFormat(file.first(std::min(size, vantor::kFormatProbeBytes))) ==
               detected);

    const auto image = vantor::fuzz::DecodeAndCheck(data, size, std::nullopt);
    if (detected == FirmwareFormat::Raw) {
        // Anything not recognised is flashed exactly as it is.
        FUZZ_CHECK(image && image->format == FirmwareFormat::Raw);
        FUZZ_CHECK(std::equal(image->bytes.begin(), image->bytes.end(), file.begin(), file.end()));
    } else if (image) {
        FUZZ_CHECK(image->format == detected);
    }

    // A name's promise: kept, the file reads as it would without the name; broken, it is refused.
    struct Name {
        std::string_view name;
        FirmwareFormat promised;
    };
    static constexpr Name kNames[] = {{"firmware.HEX", FirmwareFormat::Hex},
                                      {"firmware.s19", FirmwareFormat::Srec},
                                      {"firmware.elf", FirmwareFormat::Elf}};
    const Name& named = kNames[size % std::size(kNames)];
    const vantor::FirmwareImage promised =
        vantor::DecodeFirmware(std::vector<std::uint8_t>(file.begin(), file.end()), {}, named.name);
    if (image && image->format == named.promised) {
        FUZZ_CHECK(promised.ok && promised.bytes == image->bytes);
    } else {
        FUZZ_CHECK(!promised.ok && !promised.error.empty());
    }
    return 0;
}
