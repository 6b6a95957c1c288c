// The simulated loader is the judge of every job and command-line test: these prove that it
// catches what the host can do wrong, so "no protocol error" in those tests means something.

#include "sim/sim_loader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vantor::sim {
namespace {

std::array<std::uint8_t, kBlockSize> Filled(std::uint8_t value) {
    std::array<std::uint8_t, kBlockSize> block;
    block.fill(value);
    return block;
}

// The cases below drop this result and judge the loader by ProtocolErrors or Flash instead.
bool Out(SimLoader& loader, const LoaderReport& report) {
    return loader.HandleOutput(report.bytes);
}

bool SetAddress(SimLoader& l, std::int32_t address) {
    return Out(l, LoaderReport::Make(CMD_SET_ADDRESS, address));
}
// The address only travels in the report. It does not move the loader's write pointer, which
// SetAddress places and each block advances by 60, so a test can make the two disagree.
bool Write(SimLoader& l, std::int32_t address, std::uint8_t value) {
    return Out(l, LoaderReport::Make(CMD_WRITE_BLOCK, address, Filled(value)));
}
bool Burn(SimLoader& l) {
    return Out(l, LoaderReport::Make(CMD_BURN, 0, kBurnParameters));
}

// Each case drives a fresh loader, then its whole error list is compared, so an extra, repeated or
// missing error fails the case as much as a wrong text.
TEST(SimLoaderTest, RecordsEveryProtocolError) {
    struct Case {
        const char* name;
        std::function<void(SimLoader&)> host;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"a clean download: none",
         [](SimLoader& l) {
             SetAddress(l, 0);
             Write(l, 0, 1);
             Write(l, 60, 2);
             // After two blocks the pointer stands at 120, so skipping to 180 needs a new
             // set-address; the block at 60 needed none.
             SetAddress(l, 180);
             Write(l, 180, 3);
             Burn(l);
         },
         {}},
        {"block at the wrong address",
         [](SimLoader& l) {
             SetAddress(l, 0);
             Write(l, 60, 1);
         },
         {"block for 0x00003C while the write pointer is at 0x000000"}},
        {"block after a lost set-address",
         [](SimLoader& l) {
             SetAddress(l, 0);
             Write(l, 0, 1);
             // The first block moved the pointer from 0 to 60 (0x3C), and no set-address came
             // before this one for 180 (0xB4).
             Write(l, 180, 2);
         },
         {"block for 0x0000B4 while the write pointer is at 0x00003C"}},
        {"burn with other parameter bytes",
         [](SimLoader& l) {
             auto params = kBurnParameters;
             params[5] = 0x08;
             Out(l, LoaderReport::Make(CMD_BURN, 0, params));
         },
         {"burn with unexpected parameters"}},
        {"burn with an address",
         [](SimLoader& l) { Out(l, LoaderReport::Make(CMD_BURN, 60, kBurnParameters)); },
         {"burn with unexpected parameters"}},
        {"version query with a non-zero payload",
         [](SimLoader& l) {
             // Only the last byte is non-zero, so a check that stopped at the first payload byte
             // would miss it.
             const std::uint8_t payload[] = {0, 0, 1};
             Out(l, LoaderReport::Make(CMD_READ_VERSION, 0, payload));
         },
         {"query with non-zero address or payload"}},
        {"signature query with an address",
         [](SimLoader& l) { Out(l, LoaderReport::Make(CMD_READ_SIGNATURE, 0x3C)); },
         {"query with non-zero address or payload"}},
        {"set-address with a payload",
         [](SimLoader& l) { Out(l, LoaderReport::Make(CMD_SET_ADDRESS, 0, Filled(7))); },
         {"set-address with a non-zero payload"}},
        {"output report with report ID 1",
         [](SimLoader& l) {
             auto report = LoaderReport::Make(CMD_READ_VERSION);
             // The first byte of a report is its ID. The length stays right here, so the ID alone
             // causes the error.
             report.bytes[0] = 0x01;
             Out(l, report);
         },
         {"output report of 65 bytes or with a report ID other than 0"}},
        {"input report asked with report ID 2",
         [](SimLoader& l) {
             std::array<std::uint8_t, kReportSize> in{};
             in[0] = 0x02;
             l.HandleInput(in);
         },
         {"input report of 65 bytes or for a report ID other than 0"}},
        {"a short output report",
         [](SimLoader& l) {
             // Here the ID is right and the length wrong: the same message covers both faults and
             // gives the length received.
             const std::uint8_t report[] = {0x00, CMD_READ_VERSION};
             l.HandleOutput(report);
         },
         {"output report of 2 bytes or with a report ID other than 0"}},
        {"unknown command",
         [](SimLoader& l) { Out(l, LoaderReport::Make(0x42)); },
         {"unknown command 0x000042"}},
        {"staged blocks lost by a replug, then burned with the later ones",
         [](SimLoader& l) {
             SetAddress(l, 0);
             Write(l, 0, 1);
             Write(l, 60, 2);
             l.Unplug();
             l.Replug();
             // The blocks at 0 and 60 went with the replug, so this burn would commit only the one
             // at 180 and leave a hole in the image. The error names the address where the lost
             // blocks began.
             SetAddress(l, 180);
             Write(l, 180, 3);
             Burn(l);
         },
         {"burn after a replug lost the blocks staged from 0x000000"}},
        {"a replug, then the whole image written again: none",
         [](SimLoader& l) {
             SetAddress(l, 60);
             Write(l, 60, 1);
             l.Unplug();
             l.Replug();
             // Writing the lost address again makes up for the loss, so the burn that follows is
             // accepted.
             SetAddress(l, 60);
             Write(l, 60, 1);
             Burn(l);
         },
         {}},
        {"a replug with nothing staged: none",
         [](SimLoader& l) {
             SetAddress(l, 0);
             Write(l, 0, 1);
             // The burn empties the staging area, so the replug loses nothing and the later block
             // and burn are in order.
             Burn(l);
             l.Unplug();
             l.Replug();
             SetAddress(l, 60);
             Write(l, 60, 2);
             Burn(l);
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimLoader loader;
        c.host(loader);
        EXPECT_EQ(loader.ProtocolErrors(), c.errors);
    }
}

// Only what was staged before the replug is lost; the flash keeps what was burned.
TEST(SimLoaderTest, AReplugLosesTheStagedBlocksOnly) {
    SimLoader loader;
    SetAddress(loader, 0);
    Write(loader, 0, 0x11);
    Burn(loader);
    // Staged but not burned before the replug. The second burn must not bring it back: address 60
    // still reads 0xFF, as erased flash does, while the burned block at 0 keeps 0x11.
    Write(loader, 60, 0x22);
    loader.Unplug();
    loader.Replug();
    Burn(loader);
    EXPECT_EQ(loader.Flash(0, 60), std::vector<std::uint8_t>(60, 0x11));
    EXPECT_EQ(loader.Flash(60, 60), std::vector<std::uint8_t>(60, 0xFF));
}

// Blocks that straddle the simulator's internal pages, and one at the top of the 24-bit space,
// whose last 44 bytes wrap round to address 0 as on the device.
TEST(SimLoaderTest, BlocksLandAcrossPagesAndWrapAtTheTop) {
    SimLoader loader;
    // The block covers 4080 to 4139 and so crosses 4096.
    SetAddress(loader, 4080);
    Write(loader, 4080, 0x33);
    // Sixteen bytes fit below 0x1000000; the other 44 land at addresses 0 to 43.
    SetAddress(loader, 0xFFFFF0);
    Write(loader, 0xFFFFF0, 0x44);
    EXPECT_EQ(loader.Flash(4080, 60), std::vector<std::uint8_t>(60, 0xFF)) << "not yet burned";
    Burn(loader);
    // Reads 4079 to 4140, one byte more on each side of the block, to show that the burn did not
    // spill over its edges.
    EXPECT_EQ(loader.Flash(4079, 62), [] {
        std::vector<std::uint8_t> v(62, 0x33);
        v.front() = v.back() = 0xFF;
        return v;
    }());
    // Unlike a block write, a read does not wrap: 100 bytes are asked for and only the 16 up to
    // the top come back.
    EXPECT_EQ(loader.Flash(0xFFFFF0, 100), std::vector<std::uint8_t>(16, 0x44)) << "cut at the end";
    // The 44 wrapped bytes, then address 44, which must still be erased.
    EXPECT_EQ(loader.Flash(0, 45), [] {
        std::vector<std::uint8_t> v(45, 0x44);
        v.back() = 0xFF;
        return v;
    }());
    // Neither crossing a page nor wrapping at the top counts as a protocol error.
    EXPECT_TRUE(loader.ProtocolErrors().empty());
}

}  // namespace
}  // namespace vantor::sim
