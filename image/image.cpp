/*
 * Views an image as fixed-size blocks and answers from them what has to be sent, whether it fits
 * and which signature to expect. ImageBlocks pads a short last block once, in its constructor; At
 * then returns spans into the image or into that padded copy.
 */
#include "image/image.h"

#include <algorithm>
#include <cstring>

namespace vantor {

bool IsErasedBlock(std::span<const std::uint8_t, kBlockSize> block) {
    // Eight bytes at a time: a 16 MiB image is mostly this test.
    for (std::size_t i = 0; i + 8 <= kBlockSize; i += 8) {
        std::uint64_t word;
        // memcpy because a block may start at an address not aligned for a 64-bit read.
        std::memcpy(&word, block.data() + i, sizeof word);
        if (word != ~std::uint64_t{0}) {
            return false;
        }
    }
    // With 60-byte blocks the words cover bytes 0 to 55, and this loop takes 56 to 59.
    for (std::size_t i = kBlockSize - kBlockSize % 8; i < kBlockSize; ++i) {
        if (block[i] != kErasedByte) {
            return false;
        }
    }
    return true;
}

// An image holding just 12 34 gives 0x1234FFFF.
std::uint32_t ImageSignature(std::span<const std::uint8_t> image) {
    std::uint32_t signature = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        signature = (signature << 8) | (i < image.size() ? image[i] : kErasedByte);
    }
    return signature;
}

// The count rounds up: 61 bytes make two blocks, and tail_ holds byte 60 followed by 59 erased
// bytes.
ImageBlocks::ImageBlocks(std::span<const std::uint8_t> image)
    : image_(image), count_((image.size() + kBlockSize - 1) / kBlockSize) {
    tail_.fill(kErasedByte);
    const std::size_t whole = image.size() / kBlockSize * kBlockSize;
    std::copy(image.begin() + static_cast<std::ptrdiff_t>(whole), image.end(), tail_.begin());
}

// An index beyond the last block could make the size subtraction wrap and select bytes outside the
// image.
ImageBlock ImageBlocks::At(std::size_t index) const {
    const std::size_t offset = index * kBlockSize;
    const std::span<const std::uint8_t, kBlockSize> bytes =
        image_.size() - offset >= kBlockSize ? image_.subspan(offset).first<kBlockSize>()
                                             : std::span<const std::uint8_t, kBlockSize>(tail_);
    // An image the device can take stays below 2^24, well inside 32 bits; larger ones are refused
    // before any block is sent.
    return ImageBlock{index, static_cast<std::uint32_t>(offset), bytes, IsErasedBlock(bytes)};
}

bool ImageFitsDevice(std::size_t length) {
    return length <= kAddressSpace;
}

bool ImageFitsDevice(std::span<const std::uint8_t> image) {
    if (!ImageFitsDevice(image.size())) {
        return false;
    }
    constexpr std::size_t lastWholeEnd = kAddressSpace / kBlockSize * kBlockSize;  // 0xFFFFF0
    if (image.size() <= lastWholeEnd) {
        return true;
    }
    // At most 16 bytes, from 0xFFFFF0 up to 2^24.
    const auto tail = image.subspan(lastWholeEnd);
    return std::all_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b == kErasedByte; });
}

std::uint64_t ImageBytesToWrite(std::span<const std::uint8_t> image) {
    std::uint64_t bytes = 0;
    for (const ImageBlock& block : ImageBlocks(image)) {
        if (!block.erased) {
            // For 61 bytes with neither block erased this adds 60 and then 1.
            bytes += std::min<std::uint64_t>(kBlockSize, image.size() - block.address);
        }
    }
    return bytes;
}

}  // namespace vantor
