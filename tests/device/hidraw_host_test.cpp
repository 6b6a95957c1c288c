// The Linux host against hidraw nodes emulated by umockdev: sysfs entries for the nodes and their
// HID parents, and an ioctl handler per node that answers HIDIOCGRAWINFO, HIDIOCSOUTPUT(65) and
// HIDIOCGINPUT(65) with a simulated loader. umockdev works through its preload library, so the
// program re-runs itself with it when started without.

#include "device/linux/hidraw_host.h"

#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "device/discovery.h"
#include "tests/support/umockdev_hidraw.h"

namespace vantor {
namespace {

using HidrawHostTest = testing::UmockdevHidrawTest;

TEST_F(HidrawHostTest, FindsTheTablesChoiceAndExchangesReportsThroughIt) {
    AddNode(0, 0x046D, 0xC31C, false);          // a keyboard
    AddNode(1, 0x0547, 0x85D5);                 // pairs match whole: no row
    auto& broken = AddNode(3, 0x0547, 0x6686);  // row 1, but its identifiers can't be read
    broken.infoFails = true;
    auto& row3 = AddNode(2, 0x152A, 0x85D5);   // row 3
    auto& row1 = AddNode(10, 0x0547, 0x6686);  // row 1, enumerated last (10 after 2)
    row1.loader->SetVersion("LDR 4.2");

    HidrawHost host;
    LoaderDevice device(host);
    ASSERT_TRUE(FindLoaderDevice(device));
    EXPECT_EQ(ReadFirmwareVersion(device), std::optional<std::wstring>(L"LDR 4.2"));

    std::array<std::uint8_t, kBlockSize> block;
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    device.expectedAddress.store(kNoExpectedAddress);
    ASSERT_TRUE(WriteBlock(device, 0, block));
    SendBurnCommand(device);
    EXPECT_EQ(ReadSignature(device), 0xA0A1A2A3u);
    EXPECT_EQ(row1.loader->Flash(0, kBlockSize),
              std::vector<std::uint8_t>(block.begin(), block.end()));
    EXPECT_TRUE(row1.loader->ProtocolErrors().empty());

    // The whole report crossed, report ID first: the version query is 00 11 and 63 zeros.
    const auto log = row1.loader->Log();
    ASSERT_FALSE(log.empty());
    std::array<std::uint8_t, kReportSize> versionQuery{};
    versionQuery[1] = CMD_READ_VERSION;
    EXPECT_EQ(log.front().bytes, versionQuery);

    EXPECT_EQ(row3.loader->Sends(), 0u) << "row 1 beats row 3";
    std::lock_guard lock(broken.mutex);
    EXPECT_EQ(broken.requests,
              std::vector<unsigned long>{static_cast<unsigned long>(HIDIOCGRAWINFO)})
        << "probed, then skipped";
}

TEST_F(HidrawHostTest, ListsEveryLoaderWithItsPath) {
    AddNode(0, 0x046D, 0xC31C, false);
    AddNode(4, 0x292B, 0xC4B3);
    AddNode(7, 0x0486, 0x6686);
    HidrawHost host;
    const auto list = ListLoaderInterfaces(host);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].path, "/dev/hidraw4");
    EXPECT_EQ(list[0].row, 4u);
    EXPECT_EQ(list[1].path, "/dev/hidraw7");
    EXPECT_EQ(list[1].row, 2u);
    EXPECT_TRUE(list[0].accessible && list[1].accessible);
}

TEST_F(HidrawHostTest, NoHidrawClassMeansNoInterfaces) {
    HidrawHost host;
    const auto set = host.PresentInterfaces();
    ASSERT_NE(set, nullptr);
    bool end = false;
    EXPECT_EQ(set->Path(0, end), std::nullopt);
    EXPECT_TRUE(end);
    LoaderDevice device(host);
    EXPECT_FALSE(FindLoaderDevice(device));
}

TEST_F(HidrawHostTest, ALoaderThisUserMayNotOpenIsNamedAsSuch) {
    AddNode(5, 0x0547, 0x6686, true, false);
    ASSERT_NO_FATAL_FAILURE(LockNodeToOwner(5));

    const int status = ExitStatusAsOrdinaryUser(5, [] {
        HidrawHost host;
        LoaderDevice device(host);
        if (FindLoaderDevice(device)) {
            return 11;
        }
        const auto list = ListLoaderInterfaces(host);
        if (list.size() != 1 || list[0].accessible || list[0].row != 1 ||
            !list[0].openError.permissionDenied ||
            list[0].openError.message != "/dev/hidraw5: Permission denied") {
            return 12;
        }
        return 0;
    });
    EXPECT_EQ(status, 0) << "100: can't drop root, 11: found, 12: not named";
}

// The udev rule shipped for Linux must grant access to every pair of the table: the hidraw nodes
// as the kernel names HID devices (upper-case hex), and the USB device nodes the control pipe
// opens, as their descriptors' attributes read (lower-case hex).
TEST(UdevRuleTest, CoversEveryTableRow) {
    std::ifstream in(VANTOR_SOURCE_DIR "/packaging/linux/70-vantor-loader.rules");
    ASSERT_TRUE(in);
    const std::string rules((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const LoaderId& id : kLoaderIds) {
        char pattern[128];
        std::snprintf(pattern, sizeof pattern,
                      "SUBSYSTEM==\"hidraw\", KERNELS==\"*:%04X:%04X.*\", MODE=\"0660\", "
                      "TAG+=\"uaccess\"",
                      id.vendorId, id.productId);
        EXPECT_NE(rules.find(pattern), std::string::npos) << pattern;
        std::snprintf(pattern, sizeof pattern,
                      "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"%04x\", "
                      "ATTR{idProduct}==\"%04x\", MODE=\"0660\", TAG+=\"uaccess\"",
                      id.vendorId, id.productId);
        EXPECT_NE(rules.find(pattern), std::string::npos) << pattern;
    }
}

}  // namespace
}  // namespace vantor

int main(int argc, char** argv) {
    return vantor::testing::RunTestsWithUmockdevPreload(argc, argv);
}
