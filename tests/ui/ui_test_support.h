#pragma once
// Driving real dialogs in-process: bounded message pumping, captured message boxes, reading
// controls back, and screenshots written as PNG artefacts.

#include <windows.h>
#include <commctrl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/hooks.h"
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

// Handles the messages that arrive within the given time (at least one round), for dialog as a
// modeless dialog would be driven.
inline void Pump(HWND dialog, std::chrono::milliseconds duration = std::chrono::milliseconds(0)) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    do {
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (dialog == nullptr || !::IsWindow(dialog) || !::IsDialogMessageW(dialog, &msg)) {
                ::TranslateMessage(&msg);
                ::DispatchMessageW(&msg);
            }
        }
        if (duration.count() > 0) {
            ::Sleep(5);
        }
    } while (std::chrono::steady_clock::now() < deadline);
}

// Pumps until the condition holds or the time is up; returns the condition.
inline bool PumpUntil(HWND dialog, const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        Pump(dialog, std::chrono::milliseconds(10));
    }
    return true;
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

// Writes the screen pixels under the window to <artefacts>/<name>.png. False when it can't.
bool SaveWindowPng(HWND window, const std::string& name);

// A dialog over a simulated host, created modeless and shown.
struct DialogRig {
    sim::SimHost host;
    std::shared_ptr<sim::SimLoader> loader;
    std::unique_ptr<CVantorDlg> dialog;
    HWND hwnd = nullptr;

    explicit DialogRig(bool withLoader = true, const std::string& version = "LOADER V1.05") {
        if (withLoader) {
            loader = host.AddLoader(0x0547, 0x6686, kLoaderPath);
            loader->SetVersion(version);
        }
    }
    ~DialogRig() {
        // A test that left a job's flag set must not leave the next one waiting.
        if (dialog) {
            Peer::Flags(*dialog).running = false;
        }
    }

    bool Open() {
        dialog = std::make_unique<CVantorDlg>(host);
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
