#include "tests/fuzz/firmware_checks.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "device/loader_report.h"
#include "tests/fuzz/fuzz_check.h"

namespace vantor::fuzz {
namespace {

// Compared a block at a time: images run to 16 MiB, and a byte-by-byte look at that much under
// the sanitizers would cost more than the decoding it checks.
bool AllErased(const std::uint8_t* bytes, std::size_t count) {
    static const std::vector<std::uint8_t> erased(64 * 1024, kErasedByte);
    for (std::size_t at = 0; at < count; at += erased.size()) {
        const std::size_t n = std::min(erased.size(), count - at);
        if (std::memcmp(bytes + at, erased.data(), n) != 0) {
            return false;
        }
    }
    return true;
}

// An image a HEX, S-record or ELF file gave: its ranges in order, apart (touching runs are joined),
// inside the address space, the image ending where the last one ends, and every byte no range
// covers erased.
void CheckAddressedImage(const FirmwareImage& image) {
    FUZZ_CHECK(!image.ranges.empty());
    FUZZ_CHECK(image.bytes.size() == image.ranges.back().end);
    FUZZ_CHECK(image.bytes.size() <= kAddressSpace);
    std::size_t covered = 0;
    for (std::size_t i = 0; i < image.ranges.size(); ++i) {
        const AddressRange& r = image.ranges[i];
        FUZZ_CHECK(r.first < r.end);
        FUZZ_CHECK(i == 0 || image.ranges[i - 1].end < r.first);
        FUZZ_CHECK(AllErased(image.bytes.data() + covered, r.first - covered));
        covered = r.end;
    }
}

}  // namespace

std::optional<FirmwareImage> DecodeAndCheck(const std::uint8_t* data, std::size_t size,
                                            std::optional<FirmwareFormat> format) {
    const std::vector<std::uint8_t> file(data, data + size);
    FirmwareImage image = DecodeFirmware(file, FirmwareReadOptions{format, 0});
    if (!image.ok) {
        FUZZ_CHECK(!image.error.empty());
        return std::nullopt;
    }
    if (format) {
        FUZZ_CHECK(image.format == *format);
    }
    if (image.format == FirmwareFormat::Raw) {
        return image;
    }
    CheckAddressedImage(image);

    const std::uint32_t low = image.ranges.front().first;
    if (low > 0) {
        const FirmwareImage moved = DecodeFirmware(file, FirmwareReadOptions{image.format, low});
        FUZZ_CHECK(moved.ok);
        FUZZ_CHECK(moved.bytes.size() == image.bytes.size() - low);
        FUZZ_CHECK(std::equal(moved.bytes.begin(), moved.bytes.end(), image.bytes.begin() + low));
        FUZZ_CHECK(moved.ranges.size() == image.ranges.size());
        for (std::size_t i = 0; i < moved.ranges.size(); ++i) {
            FUZZ_CHECK(moved.ranges[i].first == image.ranges[i].first - low);
            FUZZ_CHECK(moved.ranges[i].end == image.ranges[i].end - low);
        }
    }
    const FirmwareImage below = DecodeFirmware(file, FirmwareReadOptions{image.format, low + 1});
    FUZZ_CHECK(!below.ok);
    return image;
}

}  // namespace vantor::fuzz
