// vantor-cli's list, version and flash over the Linux hidraw host, against hidraw nodes emulated
// by umockdev: sysfs entries, and ioctl handlers that answer HIDIOCGRAWINFO, HIDIOCSOUTPUT(65)
// and HIDIOCGINPUT(65) with a simulated loader. umockdev works through its preload library, so
// the program runs itself again with it when started without.

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <sstream>

#include "cli/cli.h"
#include "cli/image_file.h"
#include "device/system_hid_host.h"
#include "sim/sim_loader.h"

namespace vantor {
namespace {

struct Node {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::shared_ptr<sim::SimLoader> loader;  // null: not a loader
};

gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer userData) {
    auto& node = *static_cast<Node*>(userData);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    long result = -1;
    int error = EIO;
    if (request == HIDIOCGRAWINFO) {
        if (UMockdevIoctlData* data =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_devinfo), nullptr)) {
            hidraw_devinfo info{};
            info.bustype = 3;
            info.vendor = static_cast<__s16>(node.vendorId);
            info.product = static_cast<__s16>(node.productId);
            std::memcpy(data->data, &info, sizeof info);
            g_object_unref(data);
            result = 0;
        }
    } else if (request == HIDIOCSOUTPUT(65) || request == HIDIOCGINPUT(65)) {
        if (UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, 65, nullptr)) {
            const std::span<std::uint8_t> report(data->data, 65);
            const bool ok =
                node.loader && (request == HIDIOCSOUTPUT(65) ? node.loader->HandleOutput(report)
                                                             : node.loader->HandleInput(report));
            result = ok ? 65 : -1;
            error = EPIPE;  // a stalled control transfer
            g_object_unref(data);
        }
    } else {
        return FALSE;
    }
    umockdev_ioctl_client_complete(client, result, result < 0 ? error : 0);
    return TRUE;
}

class CliHidrawTest : public ::testing::Test {
protected:
    void SetUp() override {
        testbed_ = umockdev_testbed_new();
        if (!umockdev_in_mock_environment()) {
            GTEST_SKIP() << "umockdev's preload library is not active in this environment";
        }
        gchar* root = umockdev_testbed_get_root_dir(testbed_);
        root_ = root;
        g_free(root);
        context_.out = &out_;
        context_.err = &err_;
        context_.makeSystemHost = [] { return std::shared_ptr<HidHost>(MakeSystemHidHost()); };
        context_.rescanInterval = std::chrono::milliseconds(20);
    }
    void TearDown() override {
        if (testbed_) {
            g_object_unref(testbed_);
        }
        for (auto* handler : handlers_) {
            g_object_unref(handler);
        }
    }

    // /dev/hidrawN under a HID parent whose uevent names the pair; answered by a model unless
    // answer is false (then a plain file, whose permissions bind an ordinary user).
    Node& AddNode(unsigned number, std::uint16_t vid, std::uint16_t pid, bool loader = true,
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
        EXPECT_EQ(::symlink("..", (root_ + raw + "/device").c_str()), 0) << std::strerror(errno);
        const int fd = ::open((root_ + devName).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0660);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
        g_free(parent);
        g_free(raw);
        if (answer) {
            UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
            handlers_.push_back(handler);
            g_signal_connect(handler, "handle-ioctl", G_CALLBACK(OnIoctl), &node);
            GError* error = nullptr;
            EXPECT_TRUE(umockdev_testbed_attach_ioctl(testbed_, devName, handler, &error))
                << (error ? error->message : "");
            if (error) {
                g_error_free(error);
            }
        }
        return node;
    }

    int Run(std::vector<std::string> args) {
        out_.str({});
        err_.str({});
        return cli::RunCli(args, context_);
    }

    UMockdevTestbed* testbed_ = nullptr;
    std::string root_;
    std::list<Node> nodes_;
    std::vector<UMockdevIoctlBase*> handlers_;
    std::ostringstream out_, err_;
    cli::CliContext context_;
};

TEST_F(CliHidrawTest, ListVersionAndFlashOverHidraw) {
    AddNode(0, 0x046D, 0xC31C, false);  // a keyboard
    auto& row3 = AddNode(2, 0x152A, 0x85D5);
    auto& row1 = AddNode(10, 0x0547, 0x6686);
    row3.loader->SetVersion("THREE 1.2");
    row1.loader->SetVersion("ONE 4.2");

    EXPECT_EQ(Run({"list"}), 0) << err_.str();
    EXPECT_EQ(out_.str(),
              "ROW  VID:PID    PATH  FIRMWARE VERSION\n"
              "3    152A:85D5  /dev/hidraw2  \"THREE 1.2\"\n"
              "1    0547:6686  /dev/hidraw10  \"ONE 4.2\"\n");
    EXPECT_EQ(Run({"version"}), 0);
    EXPECT_EQ(out_.str(), "ONE 4.2\n");
    EXPECT_EQ(Run({"version", "--device", "/dev/hidraw2"}), 0);
    EXPECT_EQ(out_.str(), "THREE 1.2\n");
    EXPECT_EQ(Run({"version", "--device", "/dev/hidraw0"}), cli::kExitNoDevice)
        << "a present interface that is no loader is not one to talk to";

    const std::string image = root_ + "/image.rom";
    const auto bytes = cli::MakeSampleImage(5000, 9);
    std::string error;
    ASSERT_TRUE(cli::WriteImageFile(image, bytes, true, error)) << error;
    EXPECT_EQ(Run({"flash", image}), 0) << out_.str() << err_.str();
    EXPECT_EQ(row1.loader->Flash(0, bytes.size()), bytes);
    EXPECT_TRUE(row1.loader->ProtocolErrors().empty());
    EXPECT_EQ(row3.loader->Burns(), 0u);
}

TEST_F(CliHidrawTest, ALoaderThisUserMayNotOpenIsNamedWithTheFix) {
    AddNode(5, 0x0547, 0x6686, true, false);
    ASSERT_EQ(::chmod((root_ + "/dev/hidraw5").c_str(), 0600), 0);
    // Another user must reach the testbed's sysfs and umockdev's ioctl socket.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((root_ + "/ioctl/_default").c_str(), 0777), 0);

    // Permissions bind only an ordinary user: a child drops to one when run as root.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(100);
        }
        if (::geteuid() != 0) {
            ::chmod((root_ + "/dev/hidraw5").c_str(), 0);
        }
        context_.permissionHint = cli::DefaultPermissionHint();
        for (const char* command : {"version", "list"}) {
            const int code = Run({command});
            const std::string text = err_.str();
            if (code != cli::kExitNoPermission ||
                text.find("The loader at /dev/hidraw5 (0547:6686) is present, but this user may "
                          "not open it (/dev/hidraw5: Permission denied).\n") ==
                    std::string::npos ||
                text.find("70-vantor-loader.rules") == std::string::npos) {
                ::_exit(101);
            }
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "100: can't drop root; 101: not named as such";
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
        // AddressSanitizer wants its runtime first; the preload only wraps system calls.
        std::string asan = "verify_asan_link_order=0";
        if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old) {
            asan = std::string(old) + ":" + asan;
        }
        ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
        ::execv("/proc/self/exe", argv);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
