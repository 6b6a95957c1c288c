#pragma once
// An image as the loader takes it: 60-byte blocks at their offsets, erased blocks left out, and
// the four-byte signature the device reports once the image is burned.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "device/loader_report.h"

namespace vantor {

// True when every byte of the block is 0xFF: the device's flash already holds that after an erase,
// so the block is never sent.
bool IsErasedBlock(std::span<const std::uint8_t, kBlockSize> block);

// What the device answers for the image once it is burned: bytes 0..3, most significant first.
// Bytes beyond the end of a shorter image count as erased.
std::uint32_t ImageSignature(std::span<const std::uint8_t> image);

// False for an image the device can't take as it is: longer than the 24-bit address space, where
// addresses would wrap round and overwrite the start of the flash. A quick check on the length
// alone, for before the image is read.
bool ImageFitsDevice(std::size_t length);

// The whole check, once the image is read: its length fits, and no block that is written reaches
// past the end of the address space. 2^24 is no multiple of 60, so the block at 0xFFFFF0 of an
// image longer than 0xFFFFF0 bytes would carry 44 bytes beyond the end, which a device wraps onto
// the start of its flash; such a block is refused unless it is erased (and so never sent).
bool ImageFitsDevice(std::span<const std::uint8_t> image);

// The image's bytes in the blocks that are written (every block not erased): what a job's progress
// counts up to. A padded last block adds only the image's own bytes, not its padding.
std::uint64_t ImageBytesToWrite(std::span<const std::uint8_t> image);

// One block of an image.
struct ImageBlock {
    std::size_t index;
    std::uint32_t address;  // its offset in the image, which is its address in the device
    // 60 bytes. The last block of an image whose length is no multiple of 60 is padded with
    // erased bytes; its bytes then live in the ImageBlocks it came from.
    std::span<const std::uint8_t, kBlockSize> bytes;
    bool erased;
};

// The blocks of an image in address order. The image is never read past its end. Neither the
// image nor this object may go away while a block from it is in use.
//
//     for (const ImageBlock& block : ImageBlocks(image)) { ... }
class ImageBlocks {
public:
    explicit ImageBlocks(std::span<const std::uint8_t> image);
    ImageBlocks(const ImageBlocks&) = delete;
    ImageBlocks& operator=(const ImageBlocks&) = delete;

    std::size_t Count() const { return count_; }
    // index < Count().
    ImageBlock At(std::size_t index) const;

    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = ImageBlock;
        using difference_type = std::ptrdiff_t;

        Iterator(const ImageBlocks& blocks, std::size_t index) : blocks_(&blocks), index_(index) {}
        ImageBlock operator*() const { return blocks_->At(index_); }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

    private:
        const ImageBlocks* blocks_;
        std::size_t index_;
    };
    Iterator begin() const { return Iterator(*this, 0); }
    Iterator end() const { return Iterator(*this, count_); }

private:
    std::span<const std::uint8_t> image_;
    std::size_t count_;
    std::array<std::uint8_t, kBlockSize> tail_;  // the padded last block, when there is one
};

}  // namespace vantor
