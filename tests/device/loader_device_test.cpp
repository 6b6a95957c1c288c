/*
 * Checks the exchanges with one loader: reading the version, writing blocks, burning and reading
 * the signature. A SimRig supplies a simulated loader and a device record already connected to it,
 * and a fresh rig per test or case keeps faults and logs apart. The tests compare the return
 * value, the commands that reached the loader, and the flash after a burn. WriteBlock and the
 * record share expectedAddress, which decides whether a set-address command precedes a block.
 */
#include "device/loader_device.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/sim_rig.h"

namespace vantor {
namespace {

using testing::SimRig;
using Block = std::array<std::uint8_t, kBlockSize>;

Block Filled(std::uint8_t value) {
    Block b;
    b.fill(value);
    return b;
}

TEST(ReadFirmwareVersionTest, DecodesTheAnswer) {
    struct Case {
        const char* name;
        std::string text;
        bool terminated;
        std::optional<std::wstring> expected;
    };
    // The answer has 64 bytes for text after the report ID, so this text fills it and leaves no
    // room for a zero byte. Decoding has to stop at the end of the report.
    const std::string sixtyFour(64, 'V');
    const Case cases[] = {
        {"terminated text", "LDR 2.31", true, L"LDR 2.31"},
        {"no zero byte: all 64 bytes", sixtyFour, false, std::wstring(64, L'V')},
        {"byte 1 zero: empty text is a success", "", true, std::wstring()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimRig rig;
        rig.loader->SetVersion(c.text, c.terminated);
        EXPECT_EQ(ReadFirmwareVersion(rig.device), c.expected);
    }
}

TEST(ReadFirmwareVersionTest, NoneWhenAReportFails) {
    struct Case {
        const char* name;
        std::function<void(SimRig&)> fault;
        // Only a failing fetch gets as far as being counted. A failed send or a missing handle
        // ends the exchange before any fetch.
        std::uint64_t fetches;
    };
    const Case cases[] = {
        {"send fails", [](SimRig& r) { r.loader->FailEverySend(true); }, 0},
        {"fetch fails", [](SimRig& r) { r.loader->FailFetches(true); }, 1},
        {"no write handle", [](SimRig& r) { r.device.writeHandle.store(nullptr); }, 0},
        {"no read handle", [](SimRig& r) { r.device.readHandle.store(nullptr); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimRig rig;
        c.fault(rig);
        EXPECT_EQ(ReadFirmwareVersion(rig.device), std::nullopt);
        EXPECT_EQ(rig.loader->Fetches(), c.fetches) << "no fetch after a failed send";
    }
}

// A block needs a set-address only if its address differs from the expected one, and a successful
// write moves that on by 60. After the block at 60 it is 120, so 180 needs a command; after that
// it is 240, so 180 needs another. The first block needs one too, because a new record expects no
// address.
TEST(WriteBlockTest, ExpectedAddressRule) {
    SimRig rig;
    const Block b = Filled(0x5A);
    EXPECT_TRUE(WriteBlock(rig.device, 0, b));
    EXPECT_TRUE(WriteBlock(rig.device, 60, b));   // consecutive: no set-address
    EXPECT_TRUE(WriteBlock(rig.device, 180, b));  // a gap costs one
    EXPECT_TRUE(WriteBlock(rig.device, 180, b));  // same address again: the device moved on
    EXPECT_EQ(rig.device.expectedAddress.load(), 240);
    const std::vector<std::string> expected = {"set 0",     "write 0", "write 60", "set 180",
                                               "write 180", "set 180", "write 180"};
    EXPECT_EQ(rig.Commands(), expected);
    EXPECT_TRUE(rig.loader->ProtocolErrors().empty());
}

TEST(WriteBlockTest, FailedSendKeepsTheAddressSoTheRetrySendsNoSetAddress) {
    SimRig rig;
    // The next two block writes fail; the set-address command before them goes through.
    rig.loader->FailCommand(CMD_WRITE_BLOCK, 2);
    const Block b = Filled(0x11);
    EXPECT_FALSE(WriteBlock(rig.device, 120, b));
    EXPECT_EQ(rig.device.expectedAddress.load(), 120);
    // The expected address is already 120 from the first attempt, so this retry and the next send
    // the block alone. The command log leaves out the failed sends.
    EXPECT_FALSE(WriteBlock(rig.device, 120, b));
    EXPECT_TRUE(WriteBlock(rig.device, 120, b));
    EXPECT_EQ(rig.device.expectedAddress.load(), 180);
    EXPECT_EQ(rig.Commands(), (std::vector<std::string>{"set 120", "write 120"}));
    EXPECT_EQ(rig.loader->CommandCount(CMD_SET_ADDRESS), 1u);
}

TEST(WriteBlockTest, FailsWithoutAWriteHandle) {
    SimRig rig;
    rig.device.writeHandle.store(nullptr);
    EXPECT_FALSE(WriteBlock(rig.device, 0, Filled(0)));
    EXPECT_EQ(rig.device.expectedAddress.load(), kNoExpectedAddress);
    EXPECT_EQ(rig.loader->Sends(), 0u);
}

// A block sent after a lost CMD_SET_ADDRESS would land at the device's old write pointer: here
// at 60, after the block at 0, instead of at 180. The block waits until the address went through.
TEST(WriteBlockTest, AFailedSetAddressSendsNoBlockAndIsAskedForAgain) {
    SimRig rig;
    ASSERT_TRUE(WriteBlock(rig.device, 0, Filled(0x01)));
    // Two failures cover the first two attempts, so the third sends both the address and the
    // block. Had the first failure advanced the expected address, the second call would have sent
    // its block without asking again.
    rig.loader->FailCommand(CMD_SET_ADDRESS, 2);
    EXPECT_FALSE(WriteBlock(rig.device, 180, Filled(0x02)));
    EXPECT_EQ(rig.device.expectedAddress.load(), 60) << "still where the device's pointer is";
    EXPECT_FALSE(WriteBlock(rig.device, 180, Filled(0x02)));
    EXPECT_TRUE(WriteBlock(rig.device, 180, Filled(0x02)));
    EXPECT_EQ(rig.Commands(),
              (std::vector<std::string>{"set 0", "write 0", "set 180", "write 180"}));
    SendBurnCommand(rig.device);
    // Still erased: no block went to the old write pointer while the address command was failing.
    EXPECT_EQ(rig.loader->Flash(60, 60), std::vector<std::uint8_t>(60, 0xFF));
    EXPECT_EQ(rig.loader->Flash(180, 60), std::vector<std::uint8_t>(60, 0x02));
    EXPECT_TRUE(rig.loader->ProtocolErrors().empty());
}

TEST(ReadSignatureTest, MostSignificantByteFirst) {
    SimRig rig;
    Block b = Filled(0x00);
    // Four different bytes make any other byte order visible; reading them in reverse would give
    // 0x78563412.
    b[0] = 0x12, b[1] = 0x34, b[2] = 0x56, b[3] = 0x78;
    ASSERT_TRUE(WriteBlock(rig.device, 0, b));
    // The signature comes from flash, so without the burn the answer would still be the erased
    // value.
    SendBurnCommand(rig.device);
    EXPECT_EQ(ReadSignature(rig.device), 0x12345678u);
}

// ReadSignature folds a failed fetch into 0xFFFFFFFF, the same value an erased loader gives.
// Callers that must tell the two apart need FetchSignature.
TEST(ReadSignatureTest, FailedFetchReadsAsErased) {
    SimRig rig;
    rig.loader->FailFetches(true);
    EXPECT_EQ(ReadSignature(rig.device), 0xFFFFFFFFu);
    EXPECT_EQ(rig.Commands(), std::vector<std::string>{"signature"});
}

TEST(ReadSignatureTest, FetchSignatureTellsASilentDeviceFromAnErasedAnswer) {
    SimRig rig;  // nothing burned: the device answers its erased flash, FF FF FF FF
    EXPECT_EQ(FetchSignature(rig.device), std::optional<std::uint32_t>(0xFFFFFFFFu));
    rig.loader->FailFetches(true);
    EXPECT_EQ(FetchSignature(rig.device), std::nullopt);
}

// Unlike the version read, which makes no fetch after a failed send, the signature read goes on to
// fetch.
TEST(ReadSignatureTest, FailedSendIsIgnoredAndTheFetchStillHappens) {
    SimRig rig;
    rig.loader->FailEverySend(true);
    (void)ReadSignature(rig.device);
    EXPECT_EQ(rig.loader->Fetches(), 1u);
}

// Blocks written through WriteBlock land at their addresses once burned, and only then.
TEST(WriteBlockTest, BlocksLandInFlashAfterTheBurn) {
    SimRig rig;
    // The fixed seed gives the same image on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<std::uint8_t> image(60 * 40);
    for (auto& byte : image) {
        byte = static_cast<std::uint8_t>(random());
    }
    // Writes 20 of the 40 blocks. Each one leaves a 60-byte gap behind it, so every write needs
    // its own set-address command.
    for (std::size_t offset = 0; offset < image.size(); offset += 120) {  // every other block
        ASSERT_TRUE(WriteBlock(rig.device, static_cast<std::int32_t>(offset),
                               std::span<const std::uint8_t, kBlockSize>(&image[offset], 60)));
    }
    EXPECT_EQ(rig.loader->Flash(0, 60), std::vector<std::uint8_t>(60, 0xFF)) << "not yet burned";
    SendBurnCommand(rig.device);
    const auto flash = rig.loader->Flash(0, image.size());
    for (std::size_t offset = 0; offset < image.size(); offset += 60) {
        SCOPED_TRACE(offset);
        // Offsets 0, 120, 240 and so on were written, while 60, 180 and the other gaps must still
        // read as 0xFF. A block that landed one place too far would fail at two offsets.
        const bool written = offset % 120 == 0;
        const std::vector<std::uint8_t> expected =
            written ? std::vector<std::uint8_t>(image.begin() + static_cast<long>(offset),
                                                image.begin() + static_cast<long>(offset) + 60)
                    : std::vector<std::uint8_t>(60, 0xFF);
        EXPECT_EQ(std::vector<std::uint8_t>(flash.begin() + static_cast<long>(offset),
                                            flash.begin() + static_cast<long>(offset) + 60),
                  expected);
    }
    EXPECT_TRUE(rig.loader->ProtocolErrors().empty());
}

}  // namespace
}  // namespace vantor
