#pragma once
// An image with a few bytes laid over it, such as a unit's serial number, without copying the
// image: the production line flashes one image of up to 16 MiB into many loaders, each with its
// own serial, and only the blocks a serial touches differ from unit to unit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "image/image.h"

namespace vantor {

// An image with a few bytes laid over it (a unit's serial number) without copying the image: each
// block the bytes touch is copied from the image once and changed in the copy. Every Patch and
// every function below must be given the same image; nothing of it is kept but the copied blocks.
class PatchedBlocks {
public:
    // Lays bytes over the image at offset. False, with nothing changed, when they would not lie
    // wholly inside the image (offset + size > image.size(), overflow-safe) or bytes is empty.
    // A later patch over the same bytes wins.
    bool Patch(std::span<const std::uint8_t> image, std::size_t offset,
               std::span<const std::uint8_t> bytes);
    bool Empty() const { return blocks_.empty(); }
    // The block at index as patched (60 bytes; the image's last short block padded with 0xFF as
    // ImageBlocks pads it), or null when no patch touches it. The pointer stays valid through
    // later patches.
    const std::array<std::uint8_t, kBlockSize>* Find(std::size_t index) const;

private:
    friend std::uint64_t ImageBytesToWrite(std::span<const std::uint8_t> image,
                                           const PatchedBlocks& patches);
    friend std::string Sha256Hex(std::span<const std::uint8_t> image, const PatchedBlocks& patches);

    // By block index. Typically one or two entries; a map keeps them in address order for the
    // hash and keeps Find's pointers stable.
    std::map<std::size_t, std::array<std::uint8_t, kBlockSize>> blocks_;
};

// The image as patched: its signature (as ImageSignature), its bytes in blocks not erased (as
// ImageBytesToWrite), and the SHA-256 hex of its bytes (image.size() bytes, streamed with the
// Sha256 class in image/sha256.h, never copying the image).
std::uint32_t ImageSignature(std::span<const std::uint8_t> image, const PatchedBlocks& patches);
std::uint64_t ImageBytesToWrite(std::span<const std::uint8_t> image, const PatchedBlocks& patches);
std::string Sha256Hex(std::span<const std::uint8_t> image, const PatchedBlocks& patches);

// ImageFitsDevice for the image as patched: a serial laid into an erased block at 0xFFFFF0 makes
// it a block that is written, and one that would wrap onto the start of the flash.
bool ImageFitsDevice(std::span<const std::uint8_t> image, const PatchedBlocks& patches);

}  // namespace vantor
