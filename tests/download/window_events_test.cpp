// The dialog's side of the job under Wine: states reach a real window's queue, the final message
// survives a full queue, and the note's exact call.

#include "download/win32/window_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/download/job_rig.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using testing::ImageOfBlocks;

// The WM_APP range keeps this number clear of system messages. Proc counts it apart from the
// states, so a test can stuff the queue without touching the recorded sequence.
constexpr UINT kFiller = WM_APP + 7;

struct Received {
    WPARAM code;
    LPARAM argument;
    bool running;  // the job's running flag when the window handled it
};

// A hidden top-level window that records every WM_DOWNLOAD_STATE it handles.
class StateWindow {
public:
    // The flags pointer is kept, not copied, so the flags must outlive the window. With null,
    // every message is recorded as not running.
    explicit StateWindow(const JobFlags* flags = nullptr) : flags_(flags) {
        // The static initializer registers the class once for the whole process. Registering the
        // same name again would fail and return 0, so later windows reuse the first result.
        static const ATOM cls = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = &StateWindow::Proc;
            wc.hInstance = ::GetModuleHandleW(nullptr);
            wc.lpszClassName = L"VantorJobTestWindow";
            return ::RegisterClassW(&wc);
        }();
        EXPECT_NE(cls, 0);
        // Passing this as the creation parameter is how Proc finds the object. The window belongs
        // to the thread that runs this constructor, and only that thread can dispatch its messages
        // or destroy it.
        hwnd_ = ::CreateWindowExW(0, L"VantorJobTestWindow", L"", WS_OVERLAPPED, 0, 0, 10, 10,
                                  nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
        EXPECT_NE(hwnd_, nullptr);
    }
    ~StateWindow() {
        if (hwnd_) {
            ::DestroyWindow(hwnd_);
        }
    }
    HWND hwnd() const { return hwnd_; }
    void Destroy() {
        ::DestroyWindow(hwnd_);
        // Clearing the handle keeps the destructor from destroying the window a second time.
        hwnd_ = nullptr;
    }

    // Dispatches what is queued until until() holds or the deadline passes.
    template <typename Until>
    bool PumpUntil(Until until, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The condition is tested before the deadline, so one that already holds succeeds without
        // dispatching anything. Each round drains the queue and then waits at most 5 ms for new
        // input, so a condition that another thread changes without posting a message is still
        // noticed.
        while (!until()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            MSG msg;
            // The null window handle takes messages for any window of the calling thread, so this
            // must run on the thread that created the window.
            while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                ::DispatchMessageW(&msg);
            }
            ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        }
        return true;
    }

    std::vector<Received> states;
    unsigned fillers = 0;
    bool finalAfterFillers = false;

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        // WM_NCCREATE brings the object's address, which is stored with the window for later
        // messages. Messages that come before it find a null pointer and get default handling.
        // This message also goes on to DefWindowProcW, whose result lets the creation continue.
        if (msg == WM_NCCREATE) {
            const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
            ::SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                                reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        auto* self = reinterpret_cast<StateWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self && msg == WM_DOWNLOAD_STATE) {
            // The flag is read when the message is handled, not when it was posted.
            self->states.push_back({wp, lp, self->flags_ && self->flags_->running.load()});
            return 0;
        }
        if (self && msg == kFiller) {
            ++self->fillers;
            return 0;
        }
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }

    const JobFlags* flags_;
    HWND hwnd_ = nullptr;
};

// Holds only references and pointers to the test's locals, so the rig, image, window and counter
// must all outlive the worker's use of them.
struct Worker {
    testing::JobRig& rig;
    std::span<const std::uint8_t> image;
    HWND window;
    std::atomic<int>* notes;
};

DWORD WINAPI WorkerProc(LPVOID param) {
    auto& w = *static_cast<Worker*>(param);
    WindowServices services;
    // Stands in for the real message box, which would block the worker until somebody pressed OK.
    // It runs on the worker thread while the test owns the counter, hence the atomic.
    services.messageBox = [&w](HWND, LPCWSTR, LPCWSTR, UINT) {
        ++*w.notes;
        return IDOK;
    };
    WindowDownloadEvents events(w.window, services);
    RunDownloadJob(DownloadJob{w.image, w.rig.device, w.rig.flags, events});
    return 0;
}

TEST(WindowEventsTest, StatesReachARealWindow) {
    struct Case {
        const char* name;
        bool cancelAtStart;
        // Order and repeats both count: the sequence starts with two identical downloading states,
        // and losing either one fails the comparison.
        std::vector<std::pair<WPARAM, LPARAM>> expected;
        int notes;
    };
    const Case cases[] = {
        {"finished",
         false,
         {{STATE_DOWNLOADING, 0},
          {STATE_DOWNLOADING, 0},
          {STATE_DOWNLOADING, 60},
          {STATE_DOWNLOADING, 180},
          {STATE_BURNING, 0},
          {STATE_FINISHED, 0}},
         0},
        {"cancelled: note, then idle",
         true,
         {{STATE_DOWNLOADING, 0}, {STATE_DOWNLOADING, 0}, {STATE_IDLE, 0}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::JobRig rig;
        // Set before the thread starts, so the job meets the cancel at a fixed point and the
        // expected states don't depend on timing.
        rig.flags.cancel.store(c.cancelAtStart);
        StateWindow window(&rig.flags);
        const auto image = ImageOfBlocks({true, true, false, true});
        std::atomic<int> notes{0};
        Worker worker{rig, image, window.hwnd(), &notes};
        ASSERT_TRUE(StartDownloadThread(&WorkerProc, &worker));
        // The window's messages are handled here, on the test's own thread, while the job runs on
        // the other one.
        ASSERT_TRUE(window.PumpUntil([&] { return !rig.flags.running.load(); }));
        // The final message is posted after running clears: one more round of the queue.
        ASSERT_TRUE(window.PumpUntil([&] { return window.states.size() == c.expected.size(); }));
        std::vector<std::pair<WPARAM, LPARAM>> got;
        for (const auto& s : window.states) {
            got.emplace_back(s.code, s.argument);
        }
        EXPECT_EQ(got, c.expected);
        // Proc saved the flag on handling the last state, so this checks what a dialog would see
        // at that moment, not the flag's value now.
        EXPECT_FALSE(window.states.back().running) << "final message handled while running";
        EXPECT_EQ(notes.load(), c.notes);
    }
}

TEST(WindowEventsTest, NegativeArgumentKeepsItsSign) {
    StateWindow window;
    WindowDownloadEvents events(window.hwnd());
    // A detour through an unsigned 32-bit value would arrive as 4294967040 in a 64-bit LPARAM
    // instead of -256.
    events.Advanced(STATE_BURNING, -256);
    ASSERT_TRUE(window.PumpUntil([&] { return !window.states.empty(); }));
    EXPECT_EQ(window.states[0].argument, LPARAM{-256});
}

TEST(WindowEventsTest, FinalMessageArrivesAfterAFullQueue) {
    StateWindow window;
    // Windows takes at most 10,000 posted messages per queue; fill it to the brim.
    unsigned posted = 0;
    // The loop also ends at the first refused post, so the later check uses the count really
    // accepted and not a fixed 10,000.
    while (posted < 10'000 && ::PostMessageW(window.hwnd(), kFiller, 0, 0)) {
        ++posted;
    }
    std::printf("filler posts accepted: %u\n", posted);

    std::atomic<bool> done{false};
    // Ended needs its own thread here: it may have to wait for room in the queue, and only the
    // test's thread can make that room by pumping.
    std::thread worker([&] {
        WindowDownloadEvents events(window.hwnd());
        events.Advanced(STATE_DOWNLOADING, 60);  // may be dropped while the queue is full
        events.Ended(STATE_FINISHED, 0);
        done.store(true);
    });
    std::this_thread::sleep_for(50ms);  // let the worker meet the full queue
    // The states need no lock, because Proc fills them on this same thread during the pump.
    // Waiting for done as well means Ended has returned, not just that its message came through.
    ASSERT_TRUE(window.PumpUntil([&] {
        return done.load() && !window.states.empty() && window.states.back().code == STATE_FINISHED;
    }));
    worker.join();
    // Every filler the queue accepted was handled, so the final message pushed none of them out.
    EXPECT_EQ(window.fillers, posted);
    EXPECT_EQ(window.states.back().argument, 0);
}

// The retry and the give-up, independent of the queue limit of the system underneath.
TEST(WindowEventsTest, FinalMessageIsRetriedUntilPostedOrTheWindowIsGone) {
    struct Case {
        const char* name;
        int failures;       // posts that fail before one succeeds (-1: never)
        bool windowExists;  // while they fail
        // A successful run takes one call more than its failures: 50 refusals and then the
        // accepted post make 51. With the window gone, the first refusal is also the last call.
        int expectedCalls;
        bool posted;
    };
    const Case cases[] = {
        {"posted at once", 0, true, 1, true},
        {"queue full for 50 tries", 50, true, 51, true},
        {"window gone: give up", -1, false, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        bool posted = false;
        WindowServices services;
        services.postMessage = [&](HWND, UINT msg, WPARAM code, LPARAM) {
            ++calls;
            EXPECT_EQ(msg, WM_DOWNLOAD_STATE);
            EXPECT_EQ(code, WPARAM{STATE_IDLE});
            // The call is already counted here, so with 50 failures calls 1 to 50 are refused and
            // call 51 succeeds. The value -1 never succeeds.
            posted = c.failures >= 0 && calls > c.failures;
            return posted ? TRUE : FALSE;
        };
        services.isWindow = [&](HWND) { return c.windowExists ? TRUE : FALSE; };
        // Doing nothing instead of sleeping lets the 50 retries run without real delay.
        services.sleep = [](DWORD) {};
        // No such window exists; the replaced post and window check ignore the handle they are
        // given.
        WindowDownloadEvents events(reinterpret_cast<HWND>(0x1234), services);
        events.Ended(STATE_IDLE, 0);
        EXPECT_EQ(calls, c.expectedCalls);
        EXPECT_EQ(posted, c.posted);
    }
}

TEST(WindowEventsTest, ProgressIsNotRetried) {
    int calls = 0;
    WindowServices services;
    // Every post is refused, so a retry of a progress message would show up as a second call.
    services.postMessage = [&](HWND, UINT, WPARAM, LPARAM) {
        ++calls;
        return FALSE;
    };
    WindowDownloadEvents events(reinterpret_cast<HWND>(0x1234), services);
    events.Advanced(STATE_DOWNLOADING, 120);
    EXPECT_EQ(calls, 1);
}

TEST(WindowEventsTest, NoteIsAnOwnerlessBoxWithTheToolsText) {
    int calls = 0;
    WindowServices services;
    services.messageBox = [&](HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
        ++calls;
        // A null owner means the box disables no other window while it is open. The text and
        // caption below are compared by content, character for character.
        EXPECT_EQ(owner, nullptr);
        EXPECT_STREQ(text, L"Downloading terminted.");
        EXPECT_STREQ(caption, L"Note");
        EXPECT_EQ(type, UINT{MB_OK});
        return IDOK;
    };
    WindowDownloadEvents(reinterpret_cast<HWND>(0x1234), services).AbortedWhileConnected();
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vantor
