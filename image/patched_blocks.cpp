#include "image/patched_blocks.h"

#include <algorithm>

#include "image/sha256.h"

namespace vantor {

bool PatchedBlocks::Patch(std::span<const std::uint8_t> image, std::size_t offset,
                          std::span<const std::uint8_t> bytes) {
    // Written so that neither side can overflow: offset + size might wrap past SIZE_MAX.
    if (bytes.empty() || offset > image.size() || bytes.size() > image.size() - offset) {
        return false;
    }
    const std::size_t end = offset + bytes.size();
    for (std::size_t index = offset / kBlockSize; index <= (end - 1) / kBlockSize; ++index) {
        const std::size_t start = index * kBlockSize;
        auto [entry, added] = blocks_.try_emplace(index);
        auto& block = entry->second;
        if (added) {
            // Padded as ImageBlocks pads the last short block, so a patched block is sent and
            // judged erased exactly as the unpatched one would be.
            block.fill(kErasedByte);
            const auto source = image.subspan(start, std::min(kBlockSize, image.size() - start));
            std::copy(source.begin(), source.end(), block.begin());
        }
        const std::size_t from = std::max(offset, start);
        const std::size_t to = std::min(end, start + kBlockSize);
        std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(from - offset),
                  bytes.begin() + static_cast<std::ptrdiff_t>(to - offset),
                  block.begin() + static_cast<std::ptrdiff_t>(from - start));
    }
    return true;
}

const std::array<std::uint8_t, kBlockSize>* PatchedBlocks::Find(std::size_t index) const {
    const auto found = blocks_.find(index);
    return found == blocks_.end() ? nullptr : &found->second;
}

std::uint32_t ImageSignature(std::span<const std::uint8_t> image, const PatchedBlocks& patches) {
    // The copy's padding is erased bytes, which is what the signature takes past a short end.
    if (const auto* first = patches.Find(0)) {
        return ImageSignature(*first);
    }
    return ImageSignature(image);
}

std::uint64_t ImageBytesToWrite(std::span<const std::uint8_t> image, const PatchedBlocks& patches) {
    // The image's count, corrected for the few blocks a patch changed.
    std::uint64_t bytes = ImageBytesToWrite(image);
    const ImageBlocks blocks(image);
    for (const auto& [index, patched] : patches.blocks_) {
        const std::uint64_t own = std::min(kBlockSize, image.size() - index * kBlockSize);
        if (!blocks.At(index).erased) {
            bytes -= own;
        }
        if (!IsErasedBlock(patched)) {
            bytes += own;
        }
    }
    return bytes;
}

std::string Sha256Hex(std::span<const std::uint8_t> image, const PatchedBlocks& patches) {
    Sha256 hash;
    std::size_t done = 0;
    for (const auto& [index, patched] : patches.blocks_) {
        const std::size_t start = index * kBlockSize;
        hash.Update(image.subspan(done, start - done));
        const std::size_t own = std::min(kBlockSize, image.size() - start);
        hash.Update(std::span<const std::uint8_t>(patched).first(own));  // never the padding
        done = start + own;
    }
    hash.Update(image.subspan(done));
    return HexDigest(hash.Final());
}

bool ImageFitsDevice(std::span<const std::uint8_t> image, const PatchedBlocks& patches) {
    constexpr std::size_t lastWholeEnd = kAddressSpace / kBlockSize * kBlockSize;
    if (image.size() > lastWholeEnd && image.size() <= kAddressSpace) {
        // The block at 0xFFFFF0 is the one that could wrap; its copy, padding included, is erased
        // exactly when the bytes from 0xFFFFF0 on are.
        if (const auto* last = patches.Find(lastWholeEnd / kBlockSize)) {
            return IsErasedBlock(*last);
        }
    }
    return ImageFitsDevice(image);
}

}  // namespace vantor
