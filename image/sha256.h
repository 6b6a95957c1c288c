#pragma once
// SHA-256 (FIPS 180-4), for naming an image and the file it came from: in info and in the
// records of the production line.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vantor {

class Sha256 {
public:
    Sha256();
    void Update(std::span<const std::uint8_t> bytes);
    // The digest of everything given so far. The object is spent afterwards.
    std::array<std::uint8_t, 32> Final();

private:
    void Block(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;  // bytes
};

// The digest as 64 lowercase hex digits.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);
// A digest as lower-case hex.
std::string HexDigest(const std::array<std::uint8_t, 32>& digest);

}  // namespace vantor
