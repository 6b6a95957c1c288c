#pragma once
// The job's events as the dialog wants them: WM_DOWNLOAD_STATE posted to its window, the note as a
// message box owned by nobody, and the worker thread that runs it all.
//
// The dialog's worker entry is then a few lines:
//
//     DWORD WINAPI DownloadThreadProc(LPVOID param) {
//         auto& dialog = *static_cast<CVantorDlg*>(param);
//         vantor::WindowDownloadEvents events(dialog.GetSafeHwnd());
//         vantor::RunDownloadJob({dialog.image, dialog.device, dialog.flags, events});
//         return 0;
//     }
//
// and Upgrade starts it with StartDownloadThread(DownloadThreadProc, this), clearing the running
// flag again when that returns false.

#include <windows.h>

#include <functional>

#include "download/download_job.h"

namespace vantor {

// The private window message that carries the job's states: code in wParam, argument in lParam.
inline constexpr UINT WM_DOWNLOAD_STATE = WM_USER + 100;

// The platform calls the adapter makes, replaceable so tests can fill a queue or read the note
// without a blocking box.
struct WindowServices {
    std::function<BOOL(HWND, UINT, WPARAM, LPARAM)> postMessage = ::PostMessageW;
    std::function<BOOL(HWND)> isWindow = ::IsWindow;
    std::function<int(HWND, LPCWSTR, LPCWSTR, UINT)> messageBox = ::MessageBoxW;
    std::function<void(DWORD)> sleep = ::Sleep;
};

class WindowDownloadEvents : public DownloadEvents {
public:
    explicit WindowDownloadEvents(HWND window, WindowServices services = {})
        : window_(window), services_(std::move(services)) {}

    // Progress may be dropped when the window's queue is full (10,000 posted messages): the next
    // block's post carries a later offset anyway, and the worker never waits for the window.
    void Advanced(unsigned code, std::int32_t argument) override;
    // Retried (1 ms apart) until the window's queue takes it; given up only when the window no
    // longer exists. The job's end must never be lost: the window takes it to re-enable Browse.
    void Ended(unsigned code, std::int32_t argument) override;
    // MessageBoxW(NULL, L"Downloading terminted.", L"Note", MB_OK): no owner, modal to the worker.
    void AbortedWhileConnected() override;

private:
    HWND window_;
    WindowServices services_;
};

// Starts proc(param) on a new thread with default security and stack size and lets it run on its
// own: the caller learns of its end through the job's running flag. False when the thread can't
// be started.
bool StartDownloadThread(LPTHREAD_START_ROUTINE proc, void* param);

}  // namespace vantor
