// The main dialog's state display, device changes and Close, driven with real messages.

#include <gtest/gtest.h>

#include <windows.h>
#include <dbt.h>

#include <atomic>
#include <thread>

#include "tests/ui/ui_test_support.h"

namespace vantor::uitest {
namespace {

using namespace std::chrono_literals;

// Sends the main dialog state, device-change and closing messages, then reads its controls, flags
// and modal result back. No real job runs here: the tests plant the image, its length and the
// running flag themselves, and one uses a thread in the worker's place. The order of planting
// matters, because the progress range is taken from the image length when the state code changes.
// Most checks first put a control into a state the dialog would not leave it in, so that a message
// that did nothing can be told from one that worked.
constexpr std::int32_t kImageLength = 600;

struct StateCase {
    const char* name;
    bool downloadingFirst;  // a (STATE_DOWNLOADING, 120) first, so "unchanged" can be seen
    // Unsigned, as it arrives in the message, so -1 becomes the largest value and must be treated
    // as a code above 8.
    WPARAM code;
    LPARAM argument;
    const wchar_t* text;
    int high;  // range is always from 0
    int position;
};

// Burning carries both numbers in its argument: (5 << 8) | 0x10 is 0x510, whose low byte gives the
// range 16 and whose upper part gives the position 5. Rows that keep the range expect the 600 set
// by the downloading message sent first. Code 4 must look the same as idle.
const StateCase kStateCases[] = {
    {"idle", true, STATE_IDLE, 0, L"Idle", 1, 0},
    {"downloading", false, STATE_DOWNLOADING, 180, L"Downloading...", kImageLength, 180},
    {"burning packs range and position", false, STATE_BURNING, (5 << 8) | 0x10, L"Burning...", 16,
     5},
    {"burning with 0", true, STATE_BURNING, 0, L"Burning...", 0, 0},
    {"verifying keeps the range", true, STATE_VERIFYING, 77, L"Verifying...", kImageLength, 0},
    {"code 4", true, 4, 0, L"Idle", 1, 0},
    {"finished", true, STATE_FINISHED, 0, L"Finished", 1, 1},
    {"comparing", false, STATE_COMPARING, 300, L"Comparing...", kImageLength, 300},
    {"compared ok", true, STATE_COMPARED_OK, 0, L"Compared OK", 1, 1},
    {"compare failed keeps the range", true, STATE_COMPARE_FAILED, 0, L"Comparision failed",
     kImageLength, 0},
    {"code 9", true, 9, 50, L"", kImageLength, 0},
    {"all bits set is above 8, not negative", true, static_cast<WPARAM>(-1), 50, L"", kImageLength,
     0},
};

TEST(MainDialogState, EachCodeSetsTextRangeAndPosition) {
    for (const auto& c : kStateCases) {
        SCOPED_TRACE(c.name);
        // A new dialog for each row, so no earlier row's code can make this one count as a repeat.
        DialogRig rig;
        ASSERT_TRUE(rig.Open());
        // Must come before the first state message, which reads the length for the range.
        Peer::ImageLength(*rig.dialog) = kImageLength;
        if (c.downloadingFirst) {
            rig.State(STATE_DOWNLOADING, 120);
            // Fatal, since a bar that did not move to 120 could not show later that the position
            // was reset.
            ASSERT_EQ(Progress(rig.hwnd).position, 120);
        }
        EXPECT_EQ(rig.State(c.code, c.argument), 0);
        EXPECT_EQ(ItemText(rig.hwnd, IDC_STATUS), c.text);
        const auto progress = Progress(rig.hwnd);
        EXPECT_EQ(progress.low, 0);
        EXPECT_EQ(progress.high, c.high);
        EXPECT_EQ(progress.position, c.position);
    }
}

// A repeated code moves the bar but leaves text and range alone.
TEST(MainDialogState, SameCodeAgainOnlyMovesThePosition) {
    DialogRig rig;
    ASSERT_TRUE(rig.Open());
    Peer::ImageLength(*rig.dialog) = kImageLength;
    rig.State(STATE_DOWNLOADING, 0);
    // Anything a repeated code would redo shows up: another length, another text.
    Peer::ImageLength(*rig.dialog) = 1200;
    ::SetDlgItemTextW(rig.hwnd, IDC_STATUS, L"marker");
    rig.State(STATE_DOWNLOADING, 540);
    EXPECT_EQ(ItemText(rig.hwnd, IDC_STATUS), L"marker");
    const auto progress = Progress(rig.hwnd);
    // Still 600 although the length is now 1200: the range was not worked out again.
    EXPECT_EQ(progress.high, kImageLength);
    EXPECT_EQ(progress.position, 540);
}

// Codes above 8 clear the text and the position when they arrive as a change. Unlike a repeated
// downloading code, a repeat of one does not even move the bar.
TEST(MainDialogState, CodeNineActsOnlyOnce) {
    DialogRig rig;
    ASSERT_TRUE(rig.Open());
    rig.State(9, 0);
    EXPECT_EQ(ItemText(rig.hwnd, IDC_STATUS), L"");
    ::SetDlgItemTextW(rig.hwnd, IDC_STATUS, L"marker");
    ::SendDlgItemMessageW(rig.hwnd, IDC_PROGRESS, PBM_SETRANGE32, 0, 100);
    ::SendDlgItemMessageW(rig.hwnd, IDC_PROGRESS, PBM_SETPOS, 40, 0);
    rig.State(9, 0);
    rig.State(12, 0);  // another code above 8 is a change
    EXPECT_EQ(ItemText(rig.hwnd, IDC_STATUS), L"");
    EXPECT_EQ(Progress(rig.hwnd).position, 0);
    ::SetDlgItemTextW(rig.hwnd, IDC_STATUS, L"marker");
    ::SendDlgItemMessageW(rig.hwnd, IDC_PROGRESS, PBM_SETPOS, 40, 0);
    // A repeat of 12, so the planted marker and position 40 must both survive.
    rig.State(12, 0);
    EXPECT_EQ(ItemText(rig.hwnd, IDC_STATUS), L"marker");
    EXPECT_EQ(Progress(rig.hwnd).position, 40);
}

// Browse is enabled exactly when connected and not running. Upgrade is disabled in the other
// cases, but a state message does not enable it again; it keeps what it had. Browse starts as the
// opposite of the expected result, so the message itself has to set it.
TEST(MainDialogState, ButtonRule) {
    struct Case {
        const char* name;
        bool running;
        bool connected;
        // Varied only in the idle and connected rows, where the result must equal it.
        bool upgradeBefore;
        bool browseAfter;
        bool upgradeAfter;
    };
    const Case cases[] = {
        {"running", true, true, true, false, false},
        {"not connected", false, false, true, false, false},
        {"idle and connected keeps Upgrade enabled", false, true, true, true, true},
        {"idle and connected keeps Upgrade disabled", false, true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DialogRig rig;
        ASSERT_TRUE(rig.Open());
        ::EnableWindow(::GetDlgItem(rig.hwnd, IDC_BROWSE), !c.browseAfter);
        ::EnableWindow(::GetDlgItem(rig.hwnd, IDC_UPGRADE), c.upgradeBefore);
        // Set after Open, whose own scan decides the connected flag.
        rig.Flags().running = c.running;
        rig.Flags().connected = c.connected;
        // The same code on every row: the rule applies on every message, change or not.
        rig.State(STATE_DOWNLOADING, 0);
        rig.State(STATE_DOWNLOADING, 60);
        EXPECT_EQ(ItemEnabled(rig.hwnd, IDC_BROWSE), c.browseAfter);
        EXPECT_EQ(ItemEnabled(rig.hwnd, IDC_UPGRADE), c.upgradeAfter);
        // The rig waits for a running job when it is destroyed and fails the test if the flag
        // stays set.
        rig.Flags().running = false;
    }
}

TEST(MainDialogState, ProgressBarKeepsItsDefaultsUntilTheFirstState) {
    DialogRig rig;
    ASSERT_TRUE(rig.Open());
    const auto progress = Progress(rig.hwnd);
    EXPECT_EQ(progress.low, 0);
    // 100 is the progress control's own default, so start-up has not touched the range.
    EXPECT_EQ(progress.high, 100);
    EXPECT_EQ(progress.position, 0);
}

TEST(MainDialogConnection, StartUpShowsTheScanResult) {
    struct Case {
        const char* name;
        bool loader;
        bool fetchesFail;
        const wchar_t* status;
        const wchar_t* version;
        bool browse, upgrade, progress;
    };
    // A loader that answers no version query still counts as connected: the status is ready, the
    // controls are enabled and only the version box stays empty.
    const Case cases[] = {
        {"connected", true, false, L"Ready.", L"LOADER V1.05", true, true, true},
        {"version query fails", true, true, L"Ready.", L"", true, true, true},
        {"no loader", false, false, L"Not Connected!", L"", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DialogRig rig(c.loader);
        if (c.loader) {
            // Set before Open, because the version is queried while the dialog starts.
            rig.loader->FailFetches(c.fetchesFail);
        }
        ASSERT_TRUE(rig.Open());
        EXPECT_EQ(ItemText(rig.hwnd, IDC_STATUS), c.status);
        EXPECT_EQ(ItemText(rig.hwnd, IDC_CURRENT_VERSION), c.version);
        EXPECT_EQ(ItemText(rig.hwnd, IDC_UPGRADE_VERSION), L"");
        EXPECT_EQ(ItemEnabled(rig.hwnd, IDC_BROWSE), c.browse);
        EXPECT_EQ(ItemEnabled(rig.hwnd, IDC_UPGRADE), c.upgrade);
        EXPECT_EQ(ItemEnabled(rig.hwnd, IDC_PROGRESS), c.progress);
        EXPECT_EQ(rig.Flags().connected.load(), c.loader);
    }
}

TEST(MainDialogConnection, OtherDeviceEventsChangeNothing) {
    DialogRig rig;
    ASSERT_TRUE(rig.Open());
    // The device goes without any notice, so a handler that scanned on one of the events below
    // would find it missing and change the display.
    rig.host.Remove(kLoaderPath);
    const unsigned scans = rig.host.InterfaceSetsTaken();
    // The last value has the right low 16 bits but a higher bit set, so the event must be compared
    // in full width.
    for (WPARAM event : {WPARAM{DBT_DEVICEARRIVAL}, WPARAM{DBT_DEVICEREMOVECOMPLETE}, WPARAM{0},
                         WPARAM{DBT_DEVNODES_CHANGED + 0x10000}}) {
        EXPECT_EQ(rig.DeviceChange(event), TRUE) << event;
    }
    EXPECT_EQ(rig.host.InterfaceSetsTaken(), scans);
    EXPECT_EQ(ItemText(rig.hwnd, IDC_STATUS), L"Ready.");
    // Still connected although the device is gone, which shows that no scan took place.
    EXPECT_TRUE(rig.Flags().connected);
}

TEST(MainDialogConnection, UnchangedScanRefreshesNothing) {
    DialogRig rig;
    ASSERT_TRUE(rig.Open());
    // Counted after Open, so the start-up query is not mistaken for one caused by the rescan.
    const auto queries = rig.loader->CommandCount(CMD_READ_VERSION);
    ::SetDlgItemTextW(rig.hwnd, IDC_STATUS, L"Downloading...");
    ::SetDlgItemTextW(rig.hwnd, IDC_CURRENT_VERSION, L"marker");
    EXPECT_EQ(rig.DeviceChange(DBT_DEVNODES_CHANGED), TRUE);
    EXPECT_GT(rig.host.InterfaceSetsTaken(), 0u);
    // A rescan during a job must not put a version query between the job's reports.
    EXPECT_EQ(rig.loader->CommandCount(CMD_READ_VERSION), queries);
    EXPECT_EQ(ItemText(rig.hwnd, IDC_STATUS), L"Downloading...");
    EXPECT_EQ(ItemText(rig.hwnd, IDC_CURRENT_VERSION), L"marker");
}

// Unplug and Replug only change the simulated device; the dialog learns of it from the
// device-change message that follows each.
TEST(MainDialogConnection, DisconnectAndReconnect) {
    DialogRig rig;
    ASSERT_TRUE(rig.Open());
    ::EnableWindow(::GetDlgItem(rig.hwnd, IDC_UPGRADE), TRUE);

    rig.loader->Unplug();
    EXPECT_EQ(rig.DeviceChange(DBT_DEVNODES_CHANGED), TRUE);
    EXPECT_FALSE(rig.Flags().connected);
    EXPECT_EQ(ItemText(rig.hwnd, IDC_STATUS), L"Not Connected!");
    EXPECT_EQ(ItemText(rig.hwnd, IDC_CURRENT_VERSION), L"");
    EXPECT_FALSE(ItemEnabled(rig.hwnd, IDC_BROWSE));
    EXPECT_FALSE(ItemEnabled(rig.hwnd, IDC_UPGRADE));
    EXPECT_FALSE(ItemEnabled(rig.hwnd, IDC_PROGRESS));

    rig.loader->Replug();
    // A different version, so text left over from before the disconnect can't pass.
    rig.loader->SetVersion("LOADER V2.00");
    const auto queries = rig.loader->CommandCount(CMD_READ_VERSION);
    EXPECT_EQ(rig.DeviceChange(DBT_DEVNODES_CHANGED), TRUE);
    EXPECT_TRUE(rig.Flags().connected);
    // Exactly one query for a reconnection, in contrast to none for an unchanged scan.
    EXPECT_EQ(rig.loader->CommandCount(CMD_READ_VERSION), queries + 1);
    EXPECT_EQ(ItemText(rig.hwnd, IDC_STATUS), L"Ready.");
    EXPECT_EQ(ItemText(rig.hwnd, IDC_CURRENT_VERSION), L"LOADER V2.00");
    EXPECT_TRUE(ItemEnabled(rig.hwnd, IDC_BROWSE));
    EXPECT_TRUE(ItemEnabled(rig.hwnd, IDC_PROGRESS));
    // Upgrade keeps the state the disconnect left it in.
    EXPECT_FALSE(ItemEnabled(rig.hwnd, IDC_UPGRADE));
}

// Each way out must end the dialog with IDCANCEL, destroy its window and free the image.
TEST(MainDialogClose, EveryWayOutEndsAtOnceWithoutAJob) {
    struct Case {
        const char* name;
        std::function<void(HWND)> act;
    };
    const Case cases[] = {
        {"Close button", [](HWND d) { ::SendDlgItemMessageW(d, IDCANCEL, BM_CLICK, 0, 0); }},
        {"Escape",
         [](HWND d) {
             ::SetFocus(::GetDlgItem(d, IDC_CURRENT_VERSION));
             ::PostMessageW(::GetDlgItem(d, IDC_CURRENT_VERSION), WM_KEYDOWN, VK_ESCAPE, 0);
             // The key was posted, so it is handled only once messages are pumped. The cases that
             // use SendMessage need no pump here.
             Pump(d);
         }},
        // Focus moved by the dialog manager, which makes the focused push button the default.
        // (Windows does that for the initial focus too, so Enter right after opening is Close
        // there; Wine sets the initial focus without it.)
        {"Enter with the focus on Close",
         [](HWND d) {
             HWND close = ::GetDlgItem(d, IDCANCEL);
             ::SendMessageW(d, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(close), TRUE);
             ::PostMessageW(close, WM_KEYDOWN, VK_RETURN, 0);
             Pump(d);
         }},
        {"close command", [](HWND d) { ::SendMessageW(d, WM_SYSCOMMAND, SC_CLOSE, 0); }},
        {"WM_CLOSE", [](HWND d) { ::SendMessageW(d, WM_CLOSE, 0, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DialogRig rig;
        ASSERT_TRUE(rig.Open());
        // Planted so that its release can be seen afterwards.
        Peer::Image(*rig.dialog) = std::make_unique<std::uint8_t[]>(60);
        c.act(rig.hwnd);
        EXPECT_TRUE(PumpUntil(
            rig.hwnd, [&] { return rig.dialog->HasEnded(); }, 2000ms));
        EXPECT_EQ(rig.dialog->ModalResult(), IDCANCEL);
        EXPECT_EQ(Peer::Image(*rig.dialog), nullptr);
        EXPECT_FALSE(::IsWindow(rig.hwnd));
        // With no job running, Close has nothing to stop and must leave the flag clear.
        EXPECT_FALSE(rig.Flags().cancel);
    }
}

TEST(MainDialogClose, EnterAndOkChangeNothing) {
    DialogRig rig;
    ASSERT_TRUE(rig.Open());
    ::SendMessageW(rig.hwnd, WM_COMMAND, IDOK, 0);
    // Enter in a version box: no default push button, so nothing happens.
    ::SetFocus(::GetDlgItem(rig.hwnd, IDC_CURRENT_VERSION));
    ::PostMessageW(::GetDlgItem(rig.hwnd, IDC_CURRENT_VERSION), WM_KEYDOWN, VK_RETURN, 0);
    // Gives the posted key time to be handled; without it the checks below would pass before Enter
    // was seen.
    Pump(rig.hwnd, 50ms);
    EXPECT_FALSE(rig.dialog->HasEnded());
    EXPECT_TRUE(::IsWindow(rig.hwnd));
    EXPECT_EQ(ItemText(rig.hwnd, IDC_STATUS), L"Ready.");
}

// Close must set cancel, wait until running clears, and only then free the image and end the
// dialog.
TEST(MainDialogClose, DuringAJobAsksItToStopWaitsAndThenFreesTheImage) {
    DialogRig rig;
    ASSERT_TRUE(rig.Open());
    Peer::Image(*rig.dialog) = std::make_unique<std::uint8_t[]>(600);
    Peer::ImageLength(*rig.dialog) = 600;
    rig.Flags().running = true;

    // Stands in for the worker: it sees the cancel, takes a while to wind down, and checks that
    // the image is still there until it says it is done.
    std::atomic<bool> sawCancel{false};
    std::atomic<bool> imageHeldToTheEnd{false};
    std::thread worker([&] {
        // The limit keeps the thread from waiting forever if Close does not set cancel; sawCancel
        // then stays false and the test fails.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!rig.Flags().cancel && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        sawCancel = rig.Flags().cancel.load();
        // Long enough for an image freed too early to be noticed, and it gives the wait measured
        // below a lower bound.
        std::this_thread::sleep_for(100ms);
        // Must be read before running is cleared, since Close may free the image from that moment
        // on.
        imageHeldToTheEnd = Peer::Image(*rig.dialog) != nullptr;
        rig.Flags().running = false;
    });

    const auto start = std::chrono::steady_clock::now();
    ::SendDlgItemMessageW(rig.hwnd, IDCANCEL, BM_CLICK, 0, 0);
    // The click is sent, not posted, so the call returns only after Close has finished and the
    // difference includes its whole wait.
    const auto waited = std::chrono::steady_clock::now() - start;
    // Joined before the results are read, and before the locals the thread refers to go out of
    // scope.
    worker.join();

    EXPECT_TRUE(sawCancel);
    EXPECT_TRUE(imageHeldToTheEnd);
    // Cancel is set only after the clock starts and the worker then sleeps 100 ms, so a shorter
    // time means Close did not wait.
    EXPECT_GE(waited, 100ms);
    EXPECT_TRUE(rig.dialog->HasEnded());
    EXPECT_EQ(rig.dialog->ModalResult(), IDCANCEL);
    EXPECT_EQ(Peer::Image(*rig.dialog), nullptr);
}

}  // namespace
}  // namespace vantor::uitest
