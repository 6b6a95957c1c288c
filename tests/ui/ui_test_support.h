#pragma once
// Driving real dialogs in-process: bounded message pumping, captured message boxes, reading
// controls back, and screenshots written as PNG artefacts.

#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/hooks.h"
#include "download/win32/window_events.h"
#include "sim/sim_host.h"
#include "ui/vantor_dlg.h"

namespace vantor {

// Reaches the dialog's members the way its own handlers do.
struct CVantorDlgTestPeer {
    static JobFlags& Flags(CVantorDlg& d) { return d.m_flags; }
    static std::unique_ptr<std::uint8_t[]>& Image(CVantorDlg& d) { return d.m_imageBuffer; }
    static std::int32_t& ImageLength(CVantorDlg& d) { return d.m_imageLength; }
    static HICON Icon(CVantorDlg& d) { return d.m_hIcon; }
};

namespace uitest {

using Peer = CVantorDlgTestPeer;
inline constexpr const char* kLoaderPath = "sim:loader";

// Handles one waiting message for dialog, as a modeless dialog would be driven; false when none
// is waiting.
inline bool DispatchOne(HWND dialog) {
    MSG msg;
    if (!::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        return false;
    }
    if (dialog == nullptr || !::IsWindow(dialog) || !::IsDialogMessageW(dialog, &msg)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return true;
}

// Sleeps until a new message arrives, at most a few milliseconds or until the deadline: what a
// pump waits for may be another thread's doing. (Only new input wakes it: input that is queued
// but not retrievable would otherwise make the pump spin on the Wine server.)
inline void AwaitMessage(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const auto wait = std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 5);
    ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(wait), QS_ALLINPUT, 0);
}

// Pumps until the condition holds or the time is up; returns the condition. Both are checked after
// every message, never only once the queue is empty: a worker can post faster than a slow window
// thread (32-bit Wine in an emulated machine) handles its messages, and then the queue stays full
// until the job is over.
inline bool PumpUntil(HWND dialog, const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        if (!DispatchOne(dialog)) {
            AwaitMessage(deadline);
        }
    }
    return true;
}

// The longest a pump with no duration keeps handling messages: a busy worker can keep the queue
// from ever emptying.
inline constexpr std::chrono::milliseconds kDrainLimit{2000};

// Handles the messages that arrive within the given time; with none, the messages waiting now
// (for at most kDrainLimit).
inline void Pump(HWND dialog, std::chrono::milliseconds duration = std::chrono::milliseconds(0)) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + duration;
    const auto limit = start + std::max(duration, kDrainLimit);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= limit) {
            return;
        }
        if (!DispatchOne(dialog)) {
            if (now >= deadline) {
                return;
            }
            AwaitMessage(deadline);
        }
    }
}

struct ShownBox {
    HWND owner;
    std::wstring text;
    std::wstring caption;
    UINT type;
};

// Every message box the framework would show, captured instead of waiting for a click.
class BoxRecorder {
public:
    BoxRecorder() {
        previous_ = fw::SetMessageBoxHandler(
            [this](HWND owner, const std::wstring& text, const std::wstring& caption, UINT type) {
                boxes.push_back({owner, text, caption, type});
                return IDOK;
            });
    }
    ~BoxRecorder() { fw::SetMessageBoxHandler(std::move(previous_)); }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    std::vector<ShownBox> boxes;

private:
    fw::MessageBoxHandler previous_;
};

inline std::wstring Text(HWND window) {
    wchar_t buffer[512] = {};
    ::GetWindowTextW(window, buffer, 512);
    return buffer;
}
inline std::wstring ItemText(HWND dialog, int id) {
    return Text(::GetDlgItem(dialog, id));
}
inline bool ItemEnabled(HWND dialog, int id) {
    return ::IsWindowEnabled(::GetDlgItem(dialog, id)) != FALSE;
}

struct ProgressState {
    int low;
    int high;
    int position;
};
inline ProgressState Progress(HWND dialog) {
    HWND bar = ::GetDlgItem(dialog, IDC_PROGRESS);
    PBRANGE range{};
    ::SendMessageW(bar, PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range));
    return {range.iLow, range.iHigh, static_cast<int>(::SendMessageW(bar, PBM_GETPOS, 0, 0))};
}

inline std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        out += c < 128 ? static_cast<char>(c) : '?';
    }
    return out;
}

// Template dialog units to pixels in the dialog's client area, as the dialog manager places
// controls.
RECT DialogUnits(HWND dialog, int x, int y, int cx, int cy);

// Writes the screen pixels under the window (or only its client area) to <artefacts>/<name>.png.
// False when it can't.
bool SaveWindowPng(HWND window, const std::string& name, bool clientOnly = false);

// The job's note "Downloading terminted." if one is showing in this process, else null. By class
// and title only: reading a window's text would send it a message, and the window thread may be
// the one waiting for the job.
inline HWND FindNote() {
    for (HWND w = ::FindWindowExW(nullptr, nullptr, L"#32770", L"Note"); w != nullptr;
         w = ::FindWindowExW(nullptr, w, L"#32770", L"Note")) {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(w, &pid);
        if (pid == ::GetCurrentProcessId()) {
            return w;
        }
    }
    return nullptr;
}

// A dialog over a simulated host, created modeless and shown.
struct DialogRig {
    // On the heap, so that a worker that will not stop can be left everything it uses.
    std::unique_ptr<sim::SimHost> ownedHost = std::make_unique<sim::SimHost>();
    sim::SimHost& host = *ownedHost;
    std::shared_ptr<sim::SimLoader> loader;
    std::unique_ptr<CVantorDlg> dialog;
    HWND hwnd = nullptr;
    // How long the rig waits for a job's worker to stop when a test leaves one running.
    std::chrono::milliseconds stopLimit{20000};

    explicit DialogRig(bool withLoader = true, const std::string& version = "LOADER V1.05") {
        if (withLoader) {
            loader = host.AddLoader(0x0547, 0x6686, kLoaderPath);
            loader->SetVersion(version);
        }
    }
    ~DialogRig() { StopWorker(); }
    DialogRig(const DialogRig&) = delete;
    DialogRig& operator=(const DialogRig&) = delete;

    // A job the test left running (it failed or timed out) is asked to stop, and its worker given
    // stopLimit to let go of the dialog (its note answered meanwhile). One that still runs
    // fails the test, and the dialog and the host stay alive for it: freeing them under the
    // worker would crash the whole program instead.
    void StopWorker() {
        if (!dialog || !Flags().running) {
            return;
        }
        Flags().cancel = true;
        auto nextLook = std::chrono::steady_clock::now();
        const bool stopped = PumpUntil(
            hwnd,
            [&] {
                if (std::chrono::steady_clock::now() >= nextLook) {
                    if (HWND note = FindNote()) {
                        ::PostMessageW(note, WM_COMMAND, IDOK, 0);
                    }
                    nextLook = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
                }
                return !Flags().running;
            },
            stopLimit);
        if (!stopped) {
            ADD_FAILURE() << "a job was still running " << stopLimit.count()
                          << " ms after the rig set cancel; its dialog and host are left to it";
            static_cast<void>(dialog.release());
            static_cast<void>(ownedHost.release());
        }
    }

    // A file as if named on the command line, given to the dialog before it is created.
    std::optional<std::wstring> startupImage;

    bool Open() {
        dialog = std::make_unique<CVantorDlg>(host);
        dialog->m_startupImage = startupImage;
        if (!dialog->Create()) {
            return false;
        }
        hwnd = dialog->GetSafeHwnd();
        Pump(hwnd);
        return true;
    }

    LRESULT State(WPARAM code, LPARAM argument) {
        return ::SendMessageW(hwnd, WM_DOWNLOAD_STATE, code, argument);
    }
    LRESULT DeviceChange(WPARAM event) { return ::SendMessageW(hwnd, WM_DEVICECHANGE, event, 0); }
    JobFlags& Flags() { return Peer::Flags(*dialog); }
};

}  // namespace uitest
}  // namespace vantor
