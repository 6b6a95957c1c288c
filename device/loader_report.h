#pragma once
// The loader's 65-byte HID report and its five commands.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vantor {

inline constexpr std::size_t kReportSize = 65;  // report ID + 64 bytes, both directions
inline constexpr std::size_t kBlockSize = 60;   // image bytes carried by one CMD_WRITE_BLOCK
inline constexpr std::uint8_t kErasedByte = 0xFF;

// Only 24 address bits travel, so the device can take images up to 16 MiB; anything beyond would
// wrap round and overwrite the start of the flash.
inline constexpr std::size_t kAddressSpace = 0x1000000;

inline constexpr std::size_t kReportIdOffset = 0;
inline constexpr std::size_t kCommandOffset = 1;
inline constexpr std::size_t kAddressOffset = 2;
inline constexpr std::size_t kPayloadOffset = 5;
inline constexpr std::size_t kPayloadSize = kReportSize - kPayloadOffset;  // 60

inline constexpr std::uint8_t CMD_SET_ADDRESS = 0x09;
inline constexpr std::uint8_t CMD_WRITE_BLOCK = 0x0B;
inline constexpr std::uint8_t CMD_BURN = 0x0D;
inline constexpr std::uint8_t CMD_READ_SIGNATURE = 0x0F;
inline constexpr std::uint8_t CMD_READ_VERSION = 0x11;

// Fixed parameters of CMD_BURN (payload bytes 0..7, report bytes 5..12). The device expects exactly
// these; nothing about the image changes them.
inline constexpr std::array<std::uint8_t, 8> kBurnParameters = {0x00, 0x18, 0x00, 0x00,
                                                                0x00, 0x04, 0x00, 0x00};

struct LoaderReport {
    std::array<std::uint8_t, kReportSize> bytes{};

    // An output report: report ID 0, the command, the low 24 bits of the address most significant
    // byte first, and up to 60 payload bytes; every other byte stays 0x00.
    static LoaderReport Make(std::uint8_t command, std::int32_t address = 0,
                             std::span<const std::uint8_t> payload = {});

    std::uint8_t command() const { return bytes[kCommandOffset]; }
    std::uint32_t address() const;
    std::span<const std::uint8_t> payload() const {
        return std::span<const std::uint8_t>(bytes).subspan(kPayloadOffset);
    }
    // Bytes 1..64 of an input report: the device's response.
    std::span<const std::uint8_t> response() const {
        return std::span<const std::uint8_t>(bytes).subspan(1);
    }
};

}  // namespace vantor
