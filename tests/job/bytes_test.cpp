/*
 * Checks how byte counts are put into text and how a running account splits an image into written
 * and skipped bytes. The account learns only the offset of each written block and infers the
 * erased ones from the gaps, so the calls go in rising offset order and Burning comes last to
 * settle the tail.
 */
#include "job/bytes.h"

#include <gtest/gtest.h>

#include <vector>

#include "image/image.h"
#include "line/production_line.h"

namespace vantor::job {
namespace {

// The unit is picked before rounding: 1048575 is still below one MiB, so it reads 1024.0 KiB and
// not 1.00 MiB.
TEST(BytesTest, CountsReadTheSameForWholeAndFractionalBytes) {
    const struct {
        double bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {512.6, "513 B"},
        {1024, "1.0 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.00 MiB"},
        {16777216, "16.00 MiB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
    }
}

// Three blocks and a short last one; the second and the last are erased.
TEST(BytesTest, AccountCountsWrittenBlocksAndLeavesTheErasedOnesOut) {
    std::vector<std::uint8_t> image(3 * kBlockSize + 10, kErasedByte);
    image[0] = 1;
    image[2 * kBlockSize] = 2;
    EXPECT_EQ(ImageBytesToWrite(image), 2 * kBlockSize);

    ByteAccount account(image.size());
    account.Written(0);
    EXPECT_EQ(account.written(), kBlockSize);
    EXPECT_EQ(account.skipped(), 0u);
    // Jumping from offset 0 to 120 passes over block 1, whose 60 bytes now count as skipped.
    account.Written(2 * kBlockSize);
    EXPECT_EQ(account.written(), 2 * kBlockSize);
    EXPECT_EQ(account.skipped(), kBlockSize);
    EXPECT_DOUBLE_EQ(account.Percent(), 100.0 * 3 * kBlockSize / double(image.size()));
    account.Burning();
    EXPECT_EQ(account.skipped(), kBlockSize + 10);
    EXPECT_DOUBLE_EQ(account.Percent(), 100.0);

    // A padded last block counts only the image's own bytes.
    std::vector<std::uint8_t> shortTail(kBlockSize + 7, 0);
    EXPECT_EQ(ImageBytesToWrite(shortTail), kBlockSize + 7);
    ByteAccount tail(shortTail.size());
    tail.Written(0);
    tail.Written(kBlockSize);
    EXPECT_EQ(tail.written(), kBlockSize + 7);
    EXPECT_EQ(tail.skipped(), 0u);

    // An empty image has nothing left to do, so it reads as complete instead of dividing zero by
    // zero.
    EXPECT_DOUBLE_EQ(ByteAccount(0).Percent(), 100.0);
}

}  // namespace
}  // namespace vantor::job
