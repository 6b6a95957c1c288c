#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "download/download_job.h"
#include "image/patched_blocks.h"
#include "tests/download/job_rig.h"

namespace vantor {
namespace {

using testing::ImageOfBlocks;
using testing::JobRig;
using Bytes = std::vector<std::uint8_t>;
using Commands = std::vector<std::string>;

// A unit's serial laid over the shared image: the loader's flash ends up holding the image as
// patched, each block judged erased on its patched bytes, and the job polls for the patched
// image's signature (the simulated loader answers with its flash's first four bytes, so a job that
// polled for the unpatched one would miss all three polls).
TEST(PatchedDownloadTest, TheLoaderReceivesTheImageAsPatched) {
    struct Case {
        const char* name;
        Bytes image;
        std::size_t offset;
        Bytes serial;
        Commands commands;
    };
    Bytes shortTail = ImageOfBlocks({true});
    shortTail.resize(67, kErasedByte);  // block 1: 7 erased bytes
    const Case cases[] = {
        {"into an erased block between two written ones",
         ImageOfBlocks({true, false, true}),
         70,
         {0x12, 0x34, 0x56, 0x78},
         {"set 0", "write 0", "write 60", "write 120", "burn", "signature"}},
        {"into the first four bytes of an erased first block",
         ImageOfBlocks({false, true}),
         0,
         {0x12, 0x34, 0x56, 0x78},
         {"set 0", "write 0", "write 60", "burn", "signature"}},
        {"into an erased short last block",
         shortTail,
         63,
         {0x12, 0x34},
         {"set 0", "write 0", "write 60", "burn", "signature"}},
        {"a written block made all 0xFF is skipped",
         ImageOfBlocks({true, true, true}),
         60,
         Bytes(60, kErasedByte),
         {"set 0", "write 0", "set 120", "write 120", "burn", "signature"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatchedBlocks patches;
        ASSERT_TRUE(patches.Patch(c.image, c.offset, c.serial));
        JobRig rig;
        EXPECT_EQ(rig.Run(c.image, &patches), DownloadOutcome::Finished);
        EXPECT_EQ(rig.Commands(), c.commands);
        EXPECT_TRUE(rig.details.signatureMatched);
        EXPECT_EQ(rig.details.signaturePolls, 1u);

        Bytes expected = c.image;
        std::copy(c.serial.begin(), c.serial.end(),
                  expected.begin() + static_cast<std::ptrdiff_t>(c.offset));
        expected.resize((expected.size() + kBlockSize - 1) / kBlockSize * kBlockSize, kErasedByte);
        EXPECT_EQ(rig.loader->Flash(0, expected.size()), expected);
        EXPECT_EQ(rig.loader->ProtocolErrors(), std::vector<std::string>{});
    }
}

// A serial in the erased block at 0xFFFFF0 of a 16 MiB image would wrap onto the start of the
// flash: the image as patched is refused before anything is sent.
TEST(PatchedDownloadTest, ASerialInABlockThatWouldWrapIsRefused) {
    Bytes image(kAddressSpace, 0x00);
    std::fill(image.begin() + 0xFFFFF0, image.end(), kErasedByte);
    PatchedBlocks patches;
    ASSERT_TRUE(patches.Patch(image, 0xFFFFF0, Bytes{0x12, 0x34}));
    JobRig rig;
    EXPECT_EQ(rig.Run(image, &patches), DownloadOutcome::Aborted);
    EXPECT_TRUE(rig.details.imageRefused);
    EXPECT_EQ(rig.loader->Sends(), 0u);
}

}  // namespace
}  // namespace vantor
