/*
 * Builds fake hidraw devices in a umockdev testbed and passes their report ioctls to a simulated
 * loader. The program first restarts itself with the preload library; then each test's SetUp makes
 * a testbed, and AddNode fills in sysfs, the device file and the ioctl handler. The handler gets a
 * pointer to its HidrawNode and runs on umockdev's thread, so the node must outlive it. For
 * permission tests, LockNodeToOwner comes after AddNode and before the child process that tries
 * the node.
 */
#include "tests/support/umockdev_hidraw.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace vantor::testing {
namespace {

// Returning TRUE means the request was completed here; FALSE leaves the client to umockdev, so
// that path must not call complete.
gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer userData) {
    auto& node = *static_cast<HidrawNode*>(userData);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    {
        // Held just for the append, so the loader runs without this lock.
        std::lock_guard lock(node.mutex);
        node.requests.push_back(request);
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // Fetches the caller's buffer behind the ioctl argument. Null means it could not be reached
    // and becomes EFAULT; otherwise the branch using it must drop the reference.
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
            // The kernel struct has signed 16-bit ids, so 0xC251 is stored as -15791 with the same
            // bits; a reader must cast back to unsigned.
            info.vendor = static_cast<__s16>(node.vendorId);
            info.product = static_cast<__s16>(node.productId);
            std::memcpy(data->data, &info, sizeof info);
            g_object_unref(data);
            result = 0;
        } else {
            error = EFAULT;
        }
    } else if (request == HIDIOCSOUTPUT(65) || request == HIDIOCGINPUT(65)) {
        // The length is encoded in the request number, so a report of another size matches neither
        // macro and ends in the FALSE branch.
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

}  // namespace

void UmockdevHidrawTest::SetUp() {
    // A skip in SetUp leaves root_ empty and bypasses the test body, but TearDown still runs and
    // releases this testbed.
    testbed_ = umockdev_testbed_new();
    // True only with a testbed in place and the preload library loaded.
    if (!umockdev_in_mock_environment()) {
        GTEST_SKIP() << "umockdev's preload library is not active in this environment";
    }
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root;
    g_free(root);
}

void UmockdevHidrawTest::TearDown() {
    // The testbed goes before the fixture's own handler references. The nodes the handlers point
    // at are destroyed later still, with the fixture.
    if (testbed_) {
        g_object_unref(testbed_);
    }
    for (auto* handler : handlers_) {
        g_object_unref(handler);
    }
}

HidrawNode& UmockdevHidrawTest::AddNode(unsigned number, std::uint16_t vid, std::uint16_t pid,
                                        bool loader, bool answer) {
    auto& node = nodes_.emplace_back();
    node.vendorId = vid;
    node.productId = pid;
    if (loader) {
        node.loader = std::make_shared<sim::SimLoader>();
    }
    // For number 12 and the pair 0547:6686 these become 0003:0547:6686.000C,
    // 0003:00000547:00006686, hidraw12, 241:12 and /dev/hidraw12. The number is hexadecimal in the
    // parent's name and decimal elsewhere.
    char parentName[64], hidId[64], name[32], devNumber[32], devName[48];
    std::snprintf(parentName, sizeof parentName, "0003:%04X:%04X.%04X", vid, pid, number);
    std::snprintf(hidId, sizeof hidId, "0003:%08X:%08X", vid, pid);
    std::snprintf(name, sizeof name, "hidraw%u", number);
    std::snprintf(devNumber, sizeof devNumber, "241:%u", number);
    std::snprintf(devName, sizeof devName, "/dev/hidraw%u", number);
    // After the parent come two null-terminated lists of name and value pairs, first sysfs
    // attributes, then uevent properties. The HID device has no parent and no attributes, hence
    // the two nulls in a row.
    gchar* parent = umockdev_testbed_add_device(testbed_, "hid", parentName, nullptr, nullptr,
                                                "HID_ID", hidId, nullptr);
    gchar* raw = umockdev_testbed_add_device(testbed_, "hidraw", name, parent, "dev", devNumber,
                                             nullptr, "DEVNAME", devName, nullptr);
    EXPECT_TRUE(parent && raw);
    // The kernel links each hidraw node to its HID device; umockdev leaves that to us.
    const std::string rawDir = root_ + (raw ? raw : "");
    // A relative target is resolved from the directory holding the link, so this names the parent
    // of the hidraw entry.
    EXPECT_EQ(::symlink("..", (rawDir + "/device").c_str()), 0) << std::strerror(errno);
    // The node must exist as a file for the preload to route its ioctls.
    const std::string nodeFile = root_ + devName;
    const int fd = ::open(nodeFile.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0660);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) {
        ::close(fd);
    }
    g_free(parent);
    g_free(raw);
    // Such a node has no handler, so its requests list stays empty.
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

void UmockdevHidrawTest::LockNodeToOwner(unsigned number) {
    const std::string node = root_ + "/dev/hidraw" + std::to_string(number);
    ASSERT_EQ(::chmod(node.c_str(), 0600), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0) << std::strerror(errno);
    // umockdev routes every node through its default ioctl socket.
    ASSERT_EQ(::chmod((root_ + "/ioctl/_default").c_str(), 0777), 0) << std::strerror(errno);
}

int UmockdevHidrawTest::ExitStatusAsOrdinaryUser(unsigned number,
                                                 const std::function<int()>& body) {
    // The child leaves through _exit, so it does not run the parent's exit handlers or tear down
    // the shared testbed. An exit status keeps eight bits: body should return 0 to 255, and not
    // kCannotDropRoot, which would be ambiguous.
    const pid_t child = ::fork();
    EXPECT_GE(child, 0) << std::strerror(errno);
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(kCannotDropRoot);
        }
        // This also runs after a drop from root, but the node then belongs to root and the chmod
        // is refused; the mode from LockNodeToOwner does the work there.
        if (::geteuid() != 0) {
            // Our own node: take our access away.
            ::chmod((root_ + "/dev/hidraw" + std::to_string(number)).c_str(), 0);
        }
        ::_exit(body());
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child) << std::strerror(errno);
    EXPECT_TRUE(WIFEXITED(status));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The variable marks the second start, so a missing library cannot cause an endless restart. The
// restart precedes InitGoogleTest, which removes its own flags from argv, so the new process sees
// the full command line.
int RunTestsWithUmockdevPreload(int argc, char** argv) {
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
        // Later options override earlier ones, so ours goes last.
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

}  // namespace vantor::testing
