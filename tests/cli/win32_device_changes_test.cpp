// vantor-cli on Windows, told of device changes by the system's notification: with the rescan and
// the safety net an hour long, only a WM_DEVICECHANGE delivered to the source's window (as the
// system delivers it) can bring a waiting or watching command to a loader just plugged in.

#include <windows.h>
#include <dbt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/frame/cli.h"
#include "cli/frame/image_file.h"
#include "device/win32/device_notification.h"
#include "tests/cli/cli_rig.h"

namespace vantor {
namespace {

using testing::CliRig;
using namespace std::chrono_literals;

// Only ends a hang: nothing here waits on a timer.
constexpr auto kHang = 120s;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

template <typename F>
bool WaitFor(F condition) {
    const auto end = std::chrono::steady_clock::now() + kHang;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The simulated loaders stand in for the system's HID services (CliRig's makeSystemHost), and the
// commands open the real Windows source of changes, woken on Ctrl-C by an event as the console's
// handler would set it.
struct WindowsChangesRig : CliRig {
    WindowsChangesRig() {
        context.rescanInterval = 1h;
        context.safetyNetInterval = 1h;
        // As the program's main gives it: the source, named for the --log file.
        context.openDeviceChanges = [this](std::string& why) {
            listingsBeforeSource = host->InterfaceSetsTaken();
            auto source = OpenWindowsDeviceChanges(why, interruptEvent);
            if (source) {
                why = "the system's notification (WM_DEVICECHANGE)";
            }
            {
                std::lock_guard lock(mutex);
                opened = source != nullptr;
                if (!source) {
                    failure = why;
                }
            }
            wake.notify_all();
            return source;
        };
    }
    // A command still running (a test that failed half-way) is stopped first.
    ~WindowsChangesRig() {
        if (command_.valid()) {
            Stop();
        }
        CloseHandle(interruptEvent);
    }

    // Waits until the command has opened the source.
    bool AwaitSource() {
        std::unique_lock lock(mutex);
        return wake.wait_for(lock, kHang, [&] { return opened; });
    }

    // What the system sends when an HID interface arrives, to the window of the command's source;
    // returns once the window has handled it.
    static bool AnnounceArrival() {
        const HWND window =
            FindWindowExW(HWND_MESSAGE, nullptr, kDeviceChangesWindowClass, nullptr);
        if (!window) {
            return false;
        }
        DEV_BROADCAST_DEVICEINTERFACE_W record{};
        record.dbcc_size = sizeof record;
        record.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        record.dbcc_classguid = {
            0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
        DWORD_PTR result = 0;
        return SendMessageTimeoutW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                                   reinterpret_cast<LPARAM>(&record), SMTO_NORMAL,
                                   static_cast<UINT>(std::chrono::milliseconds(kHang).count()),
                                   &result) != 0;
    }

    // Ctrl-C as the program takes it: the flag, then the wake-up.
    void PressCtrlC() {
        interrupted.store(true);
        SetEvent(interruptEvent);
    }

    // Runs a command on a thread of its own.
    void Start(std::vector<std::string> args) {
        command_ = std::async(std::launch::async, [this, args] { return Run(args); });
    }

    // The command's exit code once it has ended; a command still running at the hang bound is
    // stopped (so the test can end) and counts as failed.
    int Finish() {
        if (command_.wait_for(kHang) != std::future_status::ready) {
            ADD_FAILURE() << "the command did not end";
            Stop();
        }
        return command_.get();
    }

    // Ends a command that did not end by itself: Ctrl-C, woken by the event and by a change too,
    // should one of the two not reach it.
    void Stop() {
        PressCtrlC();
        AnnounceArrival();
        command_.wait();
    }

    std::string failure;  // why the source could not be opened
    std::atomic<unsigned> listingsBeforeSource{0};
    HANDLE interruptEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool opened = false;
    std::future<int> command_;
};

std::string ReadFile(const std::string& name) {
    std::ifstream in(name);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Win32DeviceChangesTest, AWaitingCommandTakesTheLoaderTheSystemAnnounces) {
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"version", {"version", "--wait", "600"}},
        {"flash", {"flash", "IMAGE", "--wait", "600", "--log", "LOG"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowsChangesRig rig;
        ASSERT_NE(rig.interruptEvent, nullptr);
        const auto image = cli::MakeSampleImage(3000, 7);
        const std::string log = rig.Scratch("run.log");
        std::vector<std::string> args = c.args;
        for (auto& arg : args) {
            arg = arg == "IMAGE" ? rig.WriteFile("i.rom", image) : arg == "LOG" ? log : arg;
        }
        rig.Start(args);
        ASSERT_TRUE(rig.AwaitSource()) << rig.failure;
        // Plugged in once the command has listed the devices with its source open: only the
        // announcement can bring it to the loader now.
        ASSERT_TRUE(WaitFor(
            [&] { return rig.host->InterfaceSetsTaken() > rig.listingsBeforeSource.load(); }));
        auto loader = rig.host->AddLoader(0x0547, 0x6686, "sim:late");
        loader->SetVersion("LATE 1.0");
        EXPECT_TRUE(WindowsChangesRig::AnnounceArrival());
        EXPECT_EQ(rig.Finish(), cli::kExitOk) << rig.err();
        if (c.args[0] == std::string("version")) {
            EXPECT_TRUE(Contains(rig.out(), "LATE 1.0\n")) << rig.out();
        } else {
            EXPECT_EQ(loader->Burns(), 1u);
            EXPECT_EQ(loader->Flash(0, image.size()), image);
            EXPECT_TRUE(Contains(ReadFile(log),
                                 "\n# device changes: the system's notification "
                                 "(WM_DEVICECHANGE)\n"));
        }
        EXPECT_TRUE(rig.err().empty()) << rig.err();
    }
}

// watch flashes a loader plugged in once the system has told of it, and Ctrl-C's wake-up stops
// the idle line.
TEST(Win32DeviceChangesTest, WatchFlashesALoaderTheSystemAnnouncesAndStopsAtCtrlC) {
    WindowsChangesRig rig;
    ASSERT_NE(rig.interruptEvent, nullptr);
    rig.host->AddLoader(0x0547, 0x6686, "sim:first");
    rig.Start({"watch", rig.WriteFile("i.rom", cli::MakeSampleImage(3000, 7))});
    ASSERT_TRUE(rig.AwaitSource()) << rig.failure;
    ASSERT_TRUE(WaitFor([&] { return Contains(rig.out(), "Tally: done 1, failed 0"); }))
        << rig.out();
    auto second = rig.host->AddLoader(0x0547, 0x6686, "sim:second");
    EXPECT_TRUE(WindowsChangesRig::AnnounceArrival());
    EXPECT_TRUE(WaitFor([&] { return Contains(rig.out(), "Tally: done 2, failed 0"); }))
        << rig.out();
    rig.PressCtrlC();
    EXPECT_EQ(rig.Finish(), cli::kExitOk) << rig.err();
    EXPECT_TRUE(Contains(rig.out(), "Done: 2 loaders flashed and confirmed.")) << rig.out();
    EXPECT_EQ(second->Burns(), 1u);
}

}  // namespace
}  // namespace vantor
