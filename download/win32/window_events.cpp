#include "download/win32/window_events.h"

namespace vantor {

void WindowDownloadEvents::Advanced(unsigned code, std::int32_t argument) {
    (void)services_.postMessage(window_, WM_DOWNLOAD_STATE, static_cast<WPARAM>(code),
                                static_cast<LPARAM>(argument));
}

void WindowDownloadEvents::Ended(unsigned code, std::int32_t argument) {
    while (!services_.postMessage(window_, WM_DOWNLOAD_STATE, static_cast<WPARAM>(code),
                                  static_cast<LPARAM>(argument))) {
        // A full queue drains as the window thread runs; a destroyed window never takes it.
        if (!services_.isWindow(window_)) {
            return;
        }
        services_.sleep(1);
    }
}

void WindowDownloadEvents::AbortedWhileConnected() {
    (void)services_.messageBox(nullptr, L"Downloading terminted.", L"Note", MB_OK);
}

bool StartDownloadThread(LPTHREAD_START_ROUTINE proc, void* param) {
    DWORD id = 0;
    const HANDLE thread = ::CreateThread(nullptr, 0, proc, param, 0, &id);
    if (thread == nullptr) {
        return false;
    }
    // Detached: nobody waits on the handle, so let it go now.
    ::CloseHandle(thread);
    return true;
}

}  // namespace vantor
