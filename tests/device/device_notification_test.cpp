// The Windows source of device changes against the system's own window manager (Wine's, on the
// test machines): a WM_DEVICECHANGE delivered to its window as the system delivers it reaches the
// listeners, and the source ends cleanly while changes keep coming.

#include "device/win32/device_notification.h"

#include <windows.h>
#include <dbt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantor {
namespace {

using namespace std::chrono_literals;

// Only ends a hang: nothing here waits on a timer.
constexpr auto kHang = 60s;

// A count that a test can wait on.
struct Counter {
    void Add() {
        {
            std::lock_guard lock(mutex);
            ++count;
        }
        changed.notify_all();
    }
    unsigned Get() {
        std::lock_guard lock(mutex);
        return count;
    }
    bool AwaitAtLeast(unsigned n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kHang, [&] { return count >= n; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    unsigned count = 0;
};

// The windows of the sources open now.
std::vector<HWND> SourceWindows() {
    std::vector<HWND> windows;
    HWND after = nullptr;
    while ((after = FindWindowExW(HWND_MESSAGE, after, kDeviceChangesWindowClass, nullptr))) {
        windows.push_back(after);
    }
    return windows;
}

HWND SourceWindow() {
    const auto windows = SourceWindows();
    return windows.size() == 1 ? windows.front() : nullptr;
}

// Sends what the system sends for an HID interface (its record on the sender's stack, as the
// system's is for the call), and returns once the window has handled it; false when the window
// is gone.
bool Deliver(HWND window, WPARAM event) {
    DEV_BROADCAST_DEVICEINTERFACE_W record{};
    record.dbcc_size = sizeof record;
    record.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    record.dbcc_classguid = {
        0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
    const LPARAM data = event == DBT_DEVNODES_CHANGED ? 0 : reinterpret_cast<LPARAM>(&record);
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(window, WM_DEVICECHANGE, event, data, SMTO_NORMAL,
                               static_cast<UINT>(std::chrono::milliseconds(kHang).count()),
                               &result) != 0;
}

TEST(DeviceNotificationTest, TheSystemsWordAndTheInterruptReachTheListener) {
    const HANDLE interrupt = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(interrupt, nullptr);
    {
        std::string why;
        auto source = OpenWindowsDeviceChanges(why, interrupt);
        ASSERT_NE(source, nullptr) << why;
        EXPECT_TRUE(why.empty()) << why;
        const HWND window = SourceWindow();
        ASSERT_NE(window, nullptr);
        Counter calls;
        auto subscription = source->Listen([&] { calls.Add(); });

        const struct {
            const char* name;
            WPARAM event;
            bool tells;
        } cases[] = {
            {"an HID interface arrived", DBT_DEVICEARRIVAL, true},
            {"an HID interface removed", DBT_DEVICEREMOVECOMPLETE, true},
            {"some device node changed", DBT_DEVNODES_CHANGED, true},
            {"asked whether it may go", DBT_DEVICEQUERYREMOVE, false},
            {"about to go", DBT_DEVICEREMOVEPENDING, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const unsigned before = calls.Get();
            ASSERT_TRUE(Deliver(window, c.event));
            if (c.tells) {
                EXPECT_TRUE(calls.AwaitAtLeast(before + 1));
            }
            // The send returned once the window had handled it: the count is final.
            EXPECT_EQ(calls.Get(), before + (c.tells ? 1 : 0));
        }

        // Interrupted: the loops are woken to look at their flag.
        const unsigned before = calls.Get();
        ASSERT_TRUE(SetEvent(interrupt));
        EXPECT_TRUE(calls.AwaitAtLeast(before + 1));
    }
    EXPECT_TRUE(SourceWindows().empty()) << "the window goes with the source";
    CloseHandle(interrupt);
}

// Opened and closed again and again (as each command does), with changes arriving all the while:
// once a listener's subscription is reset nothing calls it, the source ends without waiting for
// the sender, and it leaves no window behind.
TEST(DeviceNotificationTest, EndsCleanlyWhileChangesArrive) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::string why;
        auto source = OpenWindowsDeviceChanges(why);
        ASSERT_NE(source, nullptr) << why;
        const HWND window = SourceWindow();
        ASSERT_NE(window, nullptr);
        Counter calls, delivered;
        auto subscription = source->Listen([&] { calls.Add(); });
        // Sends until the window is gone.
        std::thread sender([&] {
            while (Deliver(window, round % 2 ? DBT_DEVICEARRIVAL : DBT_DEVNODES_CHANGED)) {
                delivered.Add();
            }
        });
        EXPECT_TRUE(calls.AwaitAtLeast(3));
        subscription.Reset();
        const unsigned told = calls.Get();
        // The second delivery counted from here was sent after Reset had returned.
        EXPECT_TRUE(delivered.AwaitAtLeast(delivered.Get() + 2));
        EXPECT_EQ(calls.Get(), told) << "called after its subscription was reset";
        source.reset();
        sender.join();
        EXPECT_TRUE(SourceWindows().empty());
    }
}

// Two at once (a command's and a test's, or two threads of one program) share the window class
// and each hears what its own window is sent.
TEST(DeviceNotificationTest, TwoSourcesAtOnceEachHearTheirOwnWindow) {
    std::string why;
    auto first = OpenWindowsDeviceChanges(why);
    ASSERT_NE(first, nullptr) << why;
    const HWND firstWindow = SourceWindow();
    ASSERT_NE(firstWindow, nullptr);
    auto second = OpenWindowsDeviceChanges(why);
    ASSERT_NE(second, nullptr) << why;
    auto windows = SourceWindows();
    ASSERT_EQ(windows.size(), 2u);
    const HWND secondWindow = windows[0] == firstWindow ? windows[1] : windows[0];
    ASSERT_NE(secondWindow, firstWindow);
    Counter firstCalls, secondCalls;
    auto firstSubscription = first->Listen([&] { firstCalls.Add(); });
    auto secondSubscription = second->Listen([&] { secondCalls.Add(); });
    ASSERT_TRUE(Deliver(secondWindow, DBT_DEVICEARRIVAL));
    EXPECT_TRUE(secondCalls.AwaitAtLeast(1));
    EXPECT_EQ(firstCalls.Get(), 0u);
}

}  // namespace
}  // namespace vantor
