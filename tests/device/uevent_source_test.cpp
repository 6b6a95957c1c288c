#include "device/linux/uevent_source.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

namespace vantor {
namespace {

using namespace std::chrono_literals;

std::string Kernel(const std::string& action, const std::string& subsystem) {
    using namespace std::string_literals;
    return action + "@/devices/pci0000:00/usb1/1-1\0ACTION="s + action +
           "\0DEVPATH=/devices/pci0000:00/usb1/1-1\0SUBSYSTEM="s + subsystem + "\0SEQNUM=7\0"s;
}

// udev's form: its header (the texts' offset and length at bytes 16 and 20), then the texts.
std::string Udev(const std::string& texts, std::uint32_t offset = 40,
                 std::uint32_t length = UINT32_MAX) {
    std::string message("libudev\0", 8);
    message.append(32, '\0');
    const std::uint32_t fields[] = {0xcafefeed, 40, offset,
                                    length == UINT32_MAX ? std::uint32_t(texts.size()) : length};
    std::memcpy(message.data() + 8, fields, sizeof fields);
    return message + texts;
}

TEST(UeventSourceTest, OnlyHidrawAndUsbDevicesComingAndGoingCount) {
    using namespace std::string_literals;
    const struct {
        std::string datagram;
        bool change;
    } cases[] = {
        {Kernel("add", "hidraw"), true},
        {Kernel("remove", "hidraw"), true},
        {Kernel("bind", "usb"), true},
        {Kernel("unbind", "usb"), true},
        {Kernel("change", "usb"), true},
        {Kernel("add", "input"), false},
        {Kernel("add", "usbmisc"), false},
        {Kernel("move", "hidraw"), false},
        {Kernel("online", "usb"), false},
        {Udev("ACTION=remove\0SUBSYSTEM=hidraw\0"s), true},
        {Udev("ACTION=add\0SUBSYSTEM=net\0"s), false},
        {Udev("ACTION=add\0SUBSYSTEM=hidraw\0"s, 4000), false},  // texts past the end
        {Udev("ACTION=add\0SUBSYSTEM=hidraw\0"s, 40, 4000), false},
        {Udev("ACTION=add\0SUBSYSTEM=hidraw\0"s, 8), false},  // texts inside the header
        {"libudev\0"s, false},
        {"ACTION=add\0SUBSYSTEM=hidraw\0"s, false},        // no "ACTION@DEVPATH" first
        {"add@/x\0ACTION=add\0SUBSYSTEM=hidraw"s, false},  // the last text cut short
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.datagram));
        EXPECT_EQ(IsDeviceChange(c.datagram), c.change);
    }
}

std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// Counts the listener's calls and waits for them.
struct Calls {
    std::mutex mutex;
    std::condition_variable more;
    unsigned count = 0;

    void Add() {
        {
            std::lock_guard lock(mutex);
            ++count;
        }
        more.notify_all();
    }
    bool AwaitAtLeast(unsigned n) {
        std::unique_lock lock(mutex);
        return more.wait_for(lock, 60s, [&] { return count >= n; });
    }
};

// A thousand changes through the source's socket path (a local socket pair standing in for the
// kernel's netlink socket, which only the kernel may write to), the interrupt wake-up, and the
// source's end: every descriptor it opened is closed again, and the listener is called for each
// change, never for the messages that tell of other devices.
TEST(UeventSourceTest, AThousandChangesLeakNoDescriptor) {
    const std::size_t before = OpenDescriptors();
    {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
        UniqueFd sender(pair[1]);
        int pipeEnds[2];
        ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK), 0);
        UniqueFd wakeRead(pipeEnds[0]), wakeWrite(pipeEnds[1]);
        Calls calls;
        UeventSource source{UniqueFd(pair[0]), wakeRead.get(), false};
        auto subscription = source.Listen([&] { calls.Add(); });
        const auto send = [&](const std::string& datagram) {
            ASSERT_EQ(write(sender.get(), datagram.data(), datagram.size()),
                      static_cast<ssize_t>(datagram.size()));
        };
        for (unsigned n = 1; n <= 1000; ++n) {
            send(Kernel("add", "input"));
            send(Kernel(n % 2 ? "add" : "remove", n % 3 ? "hidraw" : "usb"));
            ASSERT_TRUE(calls.AwaitAtLeast(n)) << n;
        }
        ASSERT_EQ(write(wakeWrite.get(), "x", 1), 1);
        ASSERT_TRUE(calls.AwaitAtLeast(1001));
        std::lock_guard lock(calls.mutex);
        EXPECT_EQ(calls.count, 1001u);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

// Anyone may send to a uevent socket: only the kernel's own messages and udev's from root count.
TEST(UeventSourceTest, OnlyTheKernelAndRootsUdevAreBelieved) {
    const ucred root{100, 0, 0}, user{100, 1000, 1000};
    const struct {
        const char* name;
        std::uint32_t groups, port;
        const ucred* credentials;
        bool believed;
    } cases[] = {
        {"the kernel", 1, 0, &root, true},
        {"the kernel, no credentials", 1, 0, nullptr, true},
        {"another process on the kernel's group", 1, 4242, &root, false},
        {"root's udev", 2, 4242, &root, true},
        {"a user's process on udev's group", 2, 4242, &user, false},
        {"udev's group, no credentials", 2, 4242, nullptr, false},
        {"udev's group, port 0", 2, 0, &root, false},
        {"sent to this socket alone", 0, 4242, &root, false},
        {"sent to this socket alone by the kernel", 0, 0, &root, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sockaddr_nl from{};
        from.nl_family = AF_NETLINK;
        from.nl_groups = c.groups;
        from.nl_pid = c.port;
        EXPECT_EQ(Believed(from, c.credentials), c.believed);
    }
}

// The kernel's own socket, where the system lets it be opened: opened and closed again and again
// (as each command does), nothing is left behind. Where it can't be, the reason is told.
TEST(UeventSourceTest, TheKernelSocketClosesCleanly) {
    const std::size_t before = OpenDescriptors();
    for (int i = 0; i < 50; ++i) {
        std::string why;
        auto source = UeventSource::Open(-1, why);
        if (!source) {
            EXPECT_FALSE(why.empty());
            GTEST_SKIP() << "no uevent socket here: " << why;
        }
        auto subscription = source->Listen([] {});
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace vantor
