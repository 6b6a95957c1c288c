// The Linux host against hidraw nodes emulated by umockdev: sysfs entries for the nodes and their
// HID parents, and an ioctl handler per node that answers HIDIOCGRAWINFO, HIDIOCSOUTPUT(65) and
// HIDIOCGINPUT(65) with a simulated loader. umockdev works through its preload library, so the
// program re-runs itself with it when started without.

#include "device/linux/hidraw_host.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>

#include "device/discovery.h"
#include "sim/sim_loader.h"

namespace vantor {
namespace {

struct NodeModel {
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::shared_ptr<sim::SimLoader> loader;  // null: not a loader; its reports fail
    bool infoFails = false;

    std::mutex mutex;
    std::vector<unsigned long> requests;
};

gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer userData) {
    auto& node = *static_cast<NodeModel*>(userData);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    {
        std::lock_guard lock(node.mutex);
        node.requests.push_back(request);
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    auto resolve = [&](std::size_t length) {
        return umockdev_ioctl_data_resolve(arg, 0, length, nullptr);
    };
    long result = -1;
    int error = 0;
    if (request == HIDIOCGRAWINFO) {
        if (node.infoFails) {
            error = EIO;
        } else if (UMockdevIoctlData* data = resolve(sizeof(hidraw_devinfo))) {
            hidraw_devinfo info{};
            info.bustype = 3;  // BUS_USB
            info.vendor = static_cast<__s16>(node.vendorId);
            info.product = static_cast<__s16>(node.productId);
            std::memcpy(data->data, &info, sizeof info);
            g_object_unref(data);
            result = 0;
        }
    } else if (request == HIDIOCSOUTPUT(65) || request == HIDIOCGINPUT(65)) {
        UMockdevIoctlData* data = resolve(65);
        if (!data) {
            error = EFAULT;
        } else {
            const std::span<std::uint8_t> report(data->data, 65);
            const bool ok =
                node.loader && (request == HIDIOCSOUTPUT(65) ? node.loader->HandleOutput(report)
                                                             : node.loader->HandleInput(report));
            // The kernel answers a stalled control transfer with EPIPE.
            result = ok ? 65 : -1;
            error = ok ? 0 : EPIPE;
            g_object_unref(data);
        }
    } else {
        return FALSE;  // not ours: umockdev answers ENOTTY
    }
    umockdev_ioctl_client_complete(client, result, result < 0 ? error : 0);
    return TRUE;
}

class HidrawHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        testbed_ = umockdev_testbed_new();
        // True only with a testbed in place and the preload library loaded.
        if (!umockdev_in_mock_environment()) {
            GTEST_SKIP() << "umockdev's preload library is not active in this environment";
        }
        gchar* root = umockdev_testbed_get_root_dir(testbed_);
        root_ = root;
        g_free(root);
    }
    void TearDown() override {
        if (testbed_) {
            g_object_unref(testbed_);
        }
        for (auto* handler : handlers_) {
            g_object_unref(handler);
        }
    }

    // /sys/class/hidraw/hidrawN under a HID parent whose uevent names the pair, and /dev/hidrawN
    // answered by a model of the device.
    // Without answer, the node is a plain file: umockdev's ioctl routing ignores the file's
    // permissions, so a node meant to refuse an open must not be routed.
    NodeModel& AddNode(unsigned number, std::uint16_t vid, std::uint16_t pid, bool loader = true,
                       bool answer = true) {
        auto& node = nodes_.emplace_back();
        node.vendorId = vid;
        node.productId = pid;
        if (loader) {
            node.loader = std::make_shared<sim::SimLoader>();
        }
        char parentName[64], hidId[64], name[32], devNumber[32], devName[48];
        std::snprintf(parentName, sizeof parentName, "0003:%04X:%04X.%04X", vid, pid, number);
        std::snprintf(hidId, sizeof hidId, "0003:%08X:%08X", vid, pid);
        std::snprintf(name, sizeof name, "hidraw%u", number);
        std::snprintf(devNumber, sizeof devNumber, "241:%u", number);
        std::snprintf(devName, sizeof devName, "/dev/hidraw%u", number);
        gchar* parent = umockdev_testbed_add_device(testbed_, "hid", parentName, nullptr, nullptr,
                                                    "HID_ID", hidId, nullptr);
        gchar* raw = umockdev_testbed_add_device(testbed_, "hidraw", name, parent, "dev", devNumber,
                                                 nullptr, "DEVNAME", devName, nullptr);
        EXPECT_TRUE(parent && raw);
        // The kernel links each hidraw node to its HID device; umockdev leaves that to us.
        const std::string rawDir = root_ + raw;
        EXPECT_EQ(::symlink("..", (rawDir + "/device").c_str()), 0) << std::strerror(errno);
        // The node must exist as a file for the preload to route its ioctls.
        const std::string nodeFile = root_ + devName;
        const int fd = ::open(nodeFile.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0660);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
        g_free(parent);
        g_free(raw);
        if (!answer) {
            return node;
        }

        UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
        handlers_.push_back(handler);
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(OnIoctl), &node);
        GError* error = nullptr;
        EXPECT_TRUE(umockdev_testbed_attach_ioctl(testbed_, devName, handler, &error))
            << (error ? error->message : "");
        if (error) {
            g_error_free(error);
        }
        return node;
    }

    UMockdevTestbed* testbed_ = nullptr;
    std::string root_;
    std::list<NodeModel> nodes_;
    std::vector<UMockdevIoctlBase*> handlers_;
};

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
    const auto set = host.presentInterfaces();
    ASSERT_NE(set, nullptr);
    bool end = false;
    EXPECT_EQ(set->path(0, end), std::nullopt);
    EXPECT_TRUE(end);
    LoaderDevice device(host);
    EXPECT_FALSE(FindLoaderDevice(device));
}

TEST_F(HidrawHostTest, ALoaderThisUserMayNotOpenIsNamedAsSuch) {
    AddNode(5, 0x0547, 0x6686, true, false);
    ASSERT_EQ(::chmod((root_ + "/dev/hidraw5").c_str(), 0600), 0);
    // The testbed is private to its owner; another user must be able to reach sysfs in it.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    // umockdev routes every node through its default ioctl socket; let that user connect to it.
    ASSERT_EQ(::chmod((root_ + "/ioctl/_default").c_str(), 0777), 0);

    // Permissions bind only an ordinary user: a child process drops to one (when run as root) and
    // reports back through its exit status.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(10);
        }
        if (::geteuid() != 0) {
            ::chmod((root_ + "/dev/hidraw5").c_str(), 0);  // our own node: take our access away
        }
        HidrawHost host;
        LoaderDevice device(host);
        if (FindLoaderDevice(device)) {
            ::_exit(11);
        }
        const auto list = ListLoaderInterfaces(host);
        if (list.size() != 1 || list[0].accessible || list[0].row != 1 ||
            !list[0].openError.permissionDenied ||
            list[0].openError.message != "/dev/hidraw5: Permission denied") {
            ::_exit(12);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: can't drop root, 11: found, 12: not named";
}

// The udev rule shipped for Linux must grant access to every pair of the table, as the kernel
// names HID devices (upper-case hex).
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
    }
}

}  // namespace
}  // namespace vantor

int main(int argc, char** argv) {
    // umockdev needs its preload library from the start of the process; run again with it.
    if (!std::getenv("VANTOR_UMOCKDEV_RERUN")) {
        ::setenv("VANTOR_UMOCKDEV_RERUN", "1", 1);
        std::string preload = "libumockdev-preload.so.0";
        if (const char* old = std::getenv("LD_PRELOAD"); old && *old) {
            preload += std::string(":") + old;
        }
        ::setenv("LD_PRELOAD", preload.c_str(), 1);
        // AddressSanitizer wants its runtime first among the loaded libraries; the preload
        // library only wraps system calls, so the order does not matter here.
        std::string asan = "verify_asan_link_order=0";
        if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old) {
            asan = std::string(old) + ":" + asan;
        }
        ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
        ::execv("/proc/self/exe", argv);
        // Could not run again: the tests skip.
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
