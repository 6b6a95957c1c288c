#include "image/image.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantor
