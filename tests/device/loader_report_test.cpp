/*
 * Pins the byte layout of loader reports from two sides. One test runs device calls against a
 * simulated rig and compares the complete list of reports it accepted; the other builds reports
 * directly and looks only at the first five bytes. Both expect zero at byte 0, the command at byte
 * 1 and a block address high byte first in bytes 2 to 4.
 */
#include "device/loader_report.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "device/loader_device.h"
#include "tests/support/sim_rig.h"

namespace vantor {
namespace {

std::vector<std::uint8_t> Bytes(std::initializer_list<std::uint8_t> head) {
    std::vector<std::uint8_t> out(head);
    // Zero-fills to the full report size, so the comparison also catches stray bytes in the unused
    // tail.
    out.resize(kReportSize, 0x00);
    return out;
}

// Every report the tool can send, byte for byte as it crossed the wire to the simulated device.
TEST(LoaderReportTest, WholeReportsOnTheWire) {
    std::array<std::uint8_t, kBlockSize> block{};
    std::iota(block.begin(), block.end(), std::uint8_t{1});
    // Address 180 is 0xB4, so bytes 2 to 4 hold 00 00 B4 and the block's data starts at byte 5.
    std::vector<std::uint8_t> writeReport = Bytes({0x00, 0x0B, 0x00, 0x00, 0xB4});
    std::copy(block.begin(), block.end(), writeReport.begin() + 5);

    struct Case {
        const char* name;
        std::function<void(LoaderDevice&)> act;
        std::vector<std::vector<std::uint8_t>> expected;
    };
    const std::vector<Case> cases = {
        {"version query",
         [](LoaderDevice& d) { (void)ReadFirmwareVersion(d); },
         {Bytes({0x00, 0x11})}},
        {"signature query", [](LoaderDevice& d) { (void)ReadSignature(d); }, {Bytes({0x00, 0x0F})}},
        {"burn",
         [](LoaderDevice& d) { SendBurnCommand(d); },
         {Bytes({0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00})}},
        {"set-address and write at 180",
         [&](LoaderDevice& d) { EXPECT_TRUE(WriteBlock(d, 180, block)); },
         {Bytes({0x00, 0x09, 0x00, 0x00, 0xB4}), writeReport}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig per case keeps earlier reports out of the list compared below.
        testing::SimRig rig;
        c.act(rig.device);
        EXPECT_EQ(rig.Accepted(), c.expected);
        EXPECT_TRUE(rig.loader->ProtocolErrors().empty());
    }
}

TEST(LoaderReportTest, OnlyTheLow24AddressBitsTravel) {
    struct Case {
        std::int32_t address;
        std::array<std::uint8_t, 3> wire;
    };
    // 0x01000000 has only bit 24 set, so it travels as zero; -1 has all bits set and travels as FF
    // FF FF.
    const Case cases[] = {
        {0x3C, {0x00, 0x00, 0x3C}},
        {0x01000000, {0x00, 0x00, 0x00}},
        {0x00ABCDEF, {0xAB, 0xCD, 0xEF}},
        {-1, {0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto report = LoaderReport::Make(CMD_WRITE_BLOCK, c.address);
        EXPECT_EQ(report.bytes[2], c.wire[0]);
        EXPECT_EQ(report.bytes[3], c.wire[1]);
        EXPECT_EQ(report.bytes[4], c.wire[2]);
        EXPECT_EQ(report.bytes[0], 0x00);
        EXPECT_EQ(report.bytes[1], CMD_WRITE_BLOCK);
    }
}

}  // namespace
}  // namespace vantor
