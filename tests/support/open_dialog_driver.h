#pragma once
// Drives the real open-file dialog from a helper thread: waits for this process's "#32770" window
// titled "Open", then reads it or closes it the way an operator would. The helpers work on another
// process's dialog too (the texts cross with WM_SETTEXT and WM_GETTEXT, which the system carries).

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace vantor::testing {

// Control ids of the file dialogs: the name edit (item dialog and classic dialog's edit), the
// classic Explorer dialog's name combo, and the file-type combo of both.
inline constexpr int kFileNameEdit = 1152;
inline constexpr int kFileNameCombo = 1148;
inline constexpr int kFileTypeCombo = 1136;

struct OpenDialogSearch {
    DWORD pid;
    HWND found;
};

// A named stdcall function: a lambda does not convert to WNDENUMPROC on 32-bit Windows.
inline BOOL CALLBACK FindOpenDialogStep(HWND window, LPARAM param) {
    auto& search = *reinterpret_cast<OpenDialogSearch*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    wchar_t cls[16] = {};
    wchar_t title[16] = {};
    GetClassNameW(window, cls, 16);
    GetWindowTextW(window, title, 16);
    if (pid == search.pid && IsWindowVisible(window) && std::wstring(cls) == L"#32770" &&
        std::wstring(title) == L"Open") {
        search.found = window;
        return FALSE;
    }
    return TRUE;
}

// The open-file dialog of the given process (by default this one), or null.
inline HWND FindOpenDialog(DWORD pid = GetCurrentProcessId()) {
    OpenDialogSearch search{pid, nullptr};
    EnumWindows(FindOpenDialogStep, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

inline std::wstring ControlText(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    if (control == nullptr) {
        return {};
    }
    wchar_t text[512] = {};
    DWORD_PTR length = 0;
    SendMessageTimeoutW(control, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_BLOCK, 5000,
                        &length);
    return text;
}

// The file-type combo's selected entry, e.g. "Ostrel rom file (.rom)".
inline std::wstring FileTypeText(HWND dialog) {
    return ControlText(dialog, kFileTypeCombo);
}

inline void CancelDialog(HWND dialog) {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
}

// Types the path into the name box and presses Open.
inline void ChooseFile(HWND dialog, const std::wstring& path) {
    HWND name = GetDlgItem(dialog, kFileNameEdit);
    if (name == nullptr) {
        name = GetDlgItem(dialog, kFileNameCombo);
    }
    DWORD_PTR result = 0;
    SendMessageTimeoutW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()), SMTO_BLOCK,
                        5000, &result);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
}

class OpenDialogDriver {
public:
    // action runs on the helper thread with the dialog once it shows, within timeout.
    explicit OpenDialogDriver(std::function<void(HWND)> action,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20))
        : thread_([this, action = std::move(action), timeout] {
              const auto deadline = std::chrono::steady_clock::now() + timeout;
              while (std::chrono::steady_clock::now() < deadline) {
                  if (HWND dialog = FindOpenDialog()) {
                      found_ = true;
                      action(dialog);
                      return;
                  }
                  Sleep(20);
              }
          }) {}
    OpenDialogDriver(const OpenDialogDriver&) = delete;
    OpenDialogDriver& operator=(const OpenDialogDriver&) = delete;
    ~OpenDialogDriver() { Join(); }

    void Join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool Found() const { return found_; }

private:
    std::atomic<bool> found_{false};
    std::thread thread_;
};

}  // namespace vantor::testing
