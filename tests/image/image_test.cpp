#include "image/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vantor {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ImageSignatureTest, FirstFourBytesMostSignificantFirstWithErasedBytesPastTheEnd) {
    struct Case {
        Bytes image;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {{}, 0xFFFFFFFF},
        {{0x12}, 0x12FFFFFF},
        {{0x12, 0x34, 0x56}, 0x123456FF},
        {{0x12, 0x34, 0x56, 0x78, 0x9A}, 0x12345678},
        {{0x00, 0x00, 0x00, 0x00}, 0x00000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.image.size() << " bytes");
        EXPECT_EQ(ImageSignature(c.image), c.expected);
    }
}

// The test reads eight bytes at a time and the last four one by one: a byte anywhere, the tail
// included, must count.
TEST(IsErasedBlockTest, OneNonErasedByteAnywhereMakesTheBlockData) {
    std::array<std::uint8_t, kBlockSize> block;
    block.fill(kErasedByte);
    EXPECT_TRUE(IsErasedBlock(block));
    for (std::size_t at = 0; at < kBlockSize; ++at) {
        SCOPED_TRACE(at);
        block[at] = 0xFE;
        EXPECT_FALSE(IsErasedBlock(block));
        block[at] = kErasedByte;
    }
}

struct Walked {
    std::size_t index;
    std::uint32_t address;
    Bytes bytes;
    bool erased;
};

std::vector<Walked> Walk(const Bytes& image) {
    std::vector<Walked> walked;
    ImageBlocks blocks(image);
    for (const ImageBlock& block : blocks) {
        walked.push_back({block.index, block.address, Bytes(block.bytes.begin(), block.bytes.end()),
                          block.erased});
    }
    EXPECT_EQ(walked.size(), blocks.Count());
    return walked;
}

TEST(ImageBlocksTest, EveryBlockAtItsOffsetWithTheLastPaddedWithErasedBytes) {
    // Each image is a vector of exactly its length, so a read past its end shows under ASan.
    struct Case {
        const char* name;
        std::size_t length;
        std::size_t blocks;
    };
    const Case cases[] = {
        {"empty", 0, 0},     {"one byte", 1, 1},           {"one block", 60, 1},
        {"one over", 61, 2}, {"one short of two", 119, 2}, {"two blocks", 120, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image(c.length);
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<std::uint8_t>(i % 251);
        }
        const auto walked = Walk(image);
        ASSERT_EQ(walked.size(), c.blocks);
        for (std::size_t b = 0; b < walked.size(); ++b) {
            EXPECT_EQ(walked[b].index, b);
            EXPECT_EQ(walked[b].address, b * kBlockSize);
            EXPECT_FALSE(walked[b].erased);
            for (std::size_t i = 0; i < kBlockSize; ++i) {
                const std::size_t at = b * kBlockSize + i;
                EXPECT_EQ(walked[b].bytes[i], at < image.size() ? image[at] : kErasedByte)
                    << "block " << b << " byte " << i;
            }
        }
    }
}

TEST(ImageBlocksTest, ErasedBlocksAreMarkedAndAShortErasedTailCountsAsErased) {
    Bytes image(150, kErasedByte);  // blocks 0 and 2 erased (2 only 30 bytes long)
    image[60 + 59] = 0x00;          // block 1 data through its very last byte
    const auto walked = Walk(image);
    ASSERT_EQ(walked.size(), 3u);
    EXPECT_TRUE(walked[0].erased);
    EXPECT_FALSE(walked[1].erased);
    EXPECT_TRUE(walked[2].erased);
}

// 2^24 is no multiple of 60: the block at 0xFFFFF0 would reach 44 bytes past the end of the
// address space and wrap onto the start of the flash, unless it is erased and so never sent.
TEST(ImageFitsDeviceTest, NoWrittenBlockReachesPastTheAddressSpace) {
    EXPECT_TRUE(ImageFitsDevice(0));
    EXPECT_TRUE(ImageFitsDevice(0x1000000));
    EXPECT_FALSE(ImageFitsDevice(0x1000001));

    struct Case {
        const char* name;
        std::size_t length;
        bool erasedTail;  // the bytes from 0xFFFFF0 on are 0xFF
        bool fits;
    };
    const Case cases[] = {
        {"last whole block ends at 0xFFFFF0", 0xFFFFF0, false, true},
        {"one data byte past 0xFFFFF0", 0xFFFFF1, false, false},
        {"exactly 16 MiB with data at the end", 0x1000000, false, false},
        {"exactly 16 MiB, erased past 0xFFFFF0", 0x1000000, true, true},
        {"one byte past 16 MiB, erased past 0xFFFFF0", 0x1000001, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image(c.length, 0x00);
        if (c.erasedTail) {
            std::fill(image.begin() + 0xFFFFF0, image.end(), kErasedByte);
        }
        EXPECT_EQ(ImageFitsDevice(image), c.fits);
    }
}

// What progress counts up to: the image's own bytes in the blocks that are sent, never the
// padding of a short last block, never an erased block.
TEST(ImageBytesToWriteTest, ImageBytesInBlocksThatAreNotErased) {
    struct Case {
        const char* name;
        Bytes image;
        std::uint64_t bytes;
    };
    Bytes middleOnly(150, kErasedByte);  // blocks 0 and 2 erased, 2 only 30 bytes long
    middleOnly[70] = 0x00;
    Bytes shortTail(150, kErasedByte);  // only the 30-byte last block has data
    shortTail[149] = 0x00;
    const Case cases[] = {
        {"empty", {}, 0},
        {"all erased", Bytes(130, kErasedByte), 0},
        {"one byte", {0x00}, 1},
        {"one block and one byte", Bytes(61, 0x00), 61},
        {"data in the middle block only", middleOnly, 60},
        {"data in the short last block only", shortTail, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ImageBytesToWrite(c.image), c.bytes);
    }
}

}  // namespace
}  // namespace vantor
