/*
 * Packs a command, an address and a payload into a fixed-size report, and reads the address back
 * from the same three bytes.
 */
#include "device/loader_report.h"

#include <algorithm>

namespace vantor {

LoaderReport LoaderReport::Make(std::uint8_t command, std::int32_t address,
                                std::span<const std::uint8_t> payload) {
    LoaderReport report;
    const auto a = static_cast<std::uint32_t>(address);
    report.bytes[kReportIdOffset] = 0x00;
    report.bytes[kCommandOffset] = command;
    // 0x012345 goes out as 01 23 45. Bits 24 to 31 are dropped, so 0x1000000 would travel as 0.
    report.bytes[kAddressOffset + 0] = static_cast<std::uint8_t>(a >> 16);
    report.bytes[kAddressOffset + 1] = static_cast<std::uint8_t>(a >> 8);
    report.bytes[kAddressOffset + 2] = static_cast<std::uint8_t>(a);
    // A longer payload is cut without notice.
    const std::size_t n = std::min(payload.size(), kPayloadSize);
    std::copy_n(payload.begin(), n, report.bytes.begin() + kPayloadOffset);
    return report;
}

std::uint32_t LoaderReport::address() const {
    return (std::uint32_t{bytes[kAddressOffset]} << 16) |
           (std::uint32_t{bytes[kAddressOffset + 1]} << 8) | bytes[kAddressOffset + 2];
}

}  // namespace vantor
