#include "image/patched_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "image/sha256.h"

namespace vantor {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Serial {
    std::size_t offset;
    Bytes bytes;
};

// Data everywhere, no byte 0xFF, so a block's bytes show where they came from.
Bytes DataImage(std::size_t length) {
    Bytes image(length);
    for (std::size_t i = 0; i < length; ++i) {
        image[i] = static_cast<std::uint8_t>(i % 251);
    }
    return image;
}

// What the overlay must stand for: a plain copy of the image, patched by hand.
Bytes PatchedCopy(Bytes image, const std::vector<Serial>& serials) {
    for (const Serial& s : serials) {
        std::copy(s.bytes.begin(), s.bytes.end(),
                  image.begin() + static_cast<std::ptrdiff_t>(s.offset));
    }
    return image;
}

// Block index of the copy, padded with 0xFF past its end as ImageBlocks pads it.
std::array<std::uint8_t, kBlockSize> BlockOf(const Bytes& image, std::size_t index) {
    std::array<std::uint8_t, kBlockSize> block;
    block.fill(kErasedByte);
    for (std::size_t i = 0; i < kBlockSize && index * kBlockSize + i < image.size(); ++i) {
        block[i] = image[index * kBlockSize + i];
    }
    return block;
}

TEST(PatchedBlocksTest, EachTouchedBlockIsACopyOfTheImageWithTheBytesLaidOver) {
    struct Case {
        const char* name;
        std::size_t length;
        std::vector<Serial> serials;
        std::vector<std::size_t> touched;
    };
    const Case cases[] = {
        {"inside one block", 180, {{70, {1, 2, 3, 4}}}, {1}},
        {"across two blocks", 180, {{58, {1, 2, 3, 4}}}, {0, 1}},
        {"across three blocks", 180, {{59, Bytes(62, 0x07)}}, {0, 1, 2}},
        {"the whole image", 60, {{0, Bytes(60, 0x07)}}, {0}},
        {"the last short block, up to the image's end", 130, {{125, {1, 2, 3, 4, 5}}}, {2}},
        {"an image shorter than a block", 3, {{1, {0xAA}}}, {0}},
        {"two in one block, the second over two bytes of the first",
         180,
         {{10, {1, 2, 3, 4}}, {12, {9, 9, 9}}},
         {0}},
        {"two blocks apart", 300, {{0, {1, 2}}, {250, {3, 4}}}, {0, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes image = DataImage(c.length);
        PatchedBlocks patches;
        for (const Serial& s : c.serials) {
            ASSERT_TRUE(patches.Patch(image, s.offset, s.bytes));
        }
        EXPECT_FALSE(patches.Empty());
        EXPECT_EQ(image, DataImage(c.length)) << "the image itself is never written";
        const Bytes expected = PatchedCopy(image, c.serials);
        for (std::size_t index = 0; index * kBlockSize < c.length + kBlockSize; ++index) {
            SCOPED_TRACE(testing::Message() << "block " << index);
            const auto* block = patches.Find(index);
            const bool touched =
                std::find(c.touched.begin(), c.touched.end(), index) != c.touched.end();
            ASSERT_EQ(block != nullptr, touched);
            if (block) {
                EXPECT_EQ(*block, BlockOf(expected, index));
            }
        }
    }
}

// A refused patch leaves the overlay as it was: a fresh one stays empty, and one that holds a
// copy of block 0 keeps it unchanged, even when the refused bytes would start inside that block.
TEST(PatchedBlocksTest, BytesThatWouldNotLieWhollyInsideTheImageAreRefused) {
    struct Case {
        const char* name;
        std::size_t offset;
        Bytes bytes;
    };
    const Case cases[] = {
        {"nothing to lay", 10, {}},
        {"one byte past the end", 50, Bytes(11, 0x07)},
        {"starting at the end", 60, {0x07}},
        {"starting past the end", 1000, {0x07}},
        {"an offset whose sum with the size wraps", SIZE_MAX, {0x07, 0x07}},
    };
    const Bytes image = DataImage(60);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatchedBlocks fresh;
        EXPECT_FALSE(fresh.Patch(image, c.offset, c.bytes));
        EXPECT_TRUE(fresh.Empty());
        EXPECT_EQ(fresh.Find(0), nullptr);

        PatchedBlocks held;
        ASSERT_TRUE(held.Patch(image, 0, Bytes{1, 2}));
        EXPECT_FALSE(held.Patch(image, c.offset, c.bytes));
        ASSERT_NE(held.Find(0), nullptr);
        EXPECT_EQ(*held.Find(0), BlockOf(PatchedCopy(image, {{0, {1, 2}}}), 0));
        EXPECT_EQ(held.Find(1), nullptr);
    }
}

// The signature, the progress total and the hash are those of the image as patched, checked
// against a plain copy patched by hand.
TEST(PatchedImageTest, SignatureBytesToWriteAndSha256AreThoseOfAPatchedCopy) {
    Bytes gaps = DataImage(250);  // blocks 1 and 3 erased; block 4 is 10 bytes long
    std::fill(gaps.begin() + 60, gaps.begin() + 120, kErasedByte);
    std::fill(gaps.begin() + 180, gaps.begin() + 240, kErasedByte);
    struct Case {
        const char* name;
        Bytes image;
        std::vector<Serial> serials;
    };
    const Case cases[] = {
        {"no patch", gaps, {}},
        {"into the first four bytes", gaps, {{2, {0x12, 0x34, 0x56, 0x78}}}},
        {"into an erased block", gaps, {{70, {0x12, 0x34}}}},
        {"a data block made all 0xFF", gaps, {{120, Bytes(60, kErasedByte)}}},
        {"the short last block made all 0xFF", gaps, {{240, Bytes(10, kErasedByte)}}},
        {"across an erased and a data block, and the end",
         gaps,
         {{178, {1, 2, 3, 4}}, {249, {0x00}}}},
        {"an image of three bytes", DataImage(3), {{1, {0xFF, 0xFF}}}},
        {"an erased image given a serial at its start",
         Bytes(130, kErasedByte),
         {{0, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatchedBlocks patches;
        for (const Serial& s : c.serials) {
            ASSERT_TRUE(patches.Patch(c.image, s.offset, s.bytes));
        }
        const Bytes copy = PatchedCopy(c.image, c.serials);
        EXPECT_EQ(ImageSignature(c.image, patches), ImageSignature(copy));
        EXPECT_EQ(ImageBytesToWrite(c.image, patches), ImageBytesToWrite(copy));
        EXPECT_EQ(Sha256Hex(c.image, patches), Sha256Hex(copy));
        EXPECT_EQ(ImageFitsDevice(c.image, patches), ImageFitsDevice(copy));
    }
}

// 2^24 is no multiple of 60: a serial laid into the erased block at 0xFFFFF0 of a 16 MiB image
// makes a block that would wrap onto the start of the flash, and one that erases it lets the
// image through.
TEST(PatchedImageTest, TheBlockAt0xFFFFF0IsJudgedAsPatched) {
    constexpr std::size_t kLastWholeEnd = 0xFFFFF0;
    Bytes image(kAddressSpace, 0x00);
    std::fill(image.begin() + kLastWholeEnd, image.end(), kErasedByte);
    ASSERT_TRUE(ImageFitsDevice(image));

    PatchedBlocks serialInTail;
    ASSERT_TRUE(serialInTail.Patch(image, kLastWholeEnd + 4, Bytes{0x12, 0x34}));
    EXPECT_FALSE(ImageFitsDevice(image, serialInTail));

    PatchedBlocks serialBefore;
    ASSERT_TRUE(serialBefore.Patch(image, kLastWholeEnd - 4, Bytes{0x12, 0x34}));
    EXPECT_TRUE(ImageFitsDevice(image, serialBefore));

    image[kAddressSpace - 1] = 0x00;
    ASSERT_FALSE(ImageFitsDevice(image));
    PatchedBlocks erasingTail;
    ASSERT_TRUE(erasingTail.Patch(image, kAddressSpace - 1, Bytes{kErasedByte}));
    EXPECT_TRUE(ImageFitsDevice(image, erasingTail));
}

}  // namespace
}  // namespace vantor
