#include "device/win32/device_notification.h"

#include <windows.h>
#include <dbt.h>

#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/system_error.h"
#include "platform/win32/system_error.h"
#include "platform/win32/unique.h"

// RegisterDeviceNotificationW rather than CM_Register_Notification: the programs run from
// Windows 7 on (the manifests' supported systems), CM_Register_Notification came with Windows 8,
// and Wine 8's cfgmgr32 lacks it while its user32 has RegisterDeviceNotificationW. A message-only
// window gets no broadcasts, but what it registered for is sent to it all the same.

namespace vantor {
namespace {

// GUID_DEVINTERFACE_HID, spelled out: hidclass.h defines it only under INITGUID, and
// HidD_GetHidGuid would mean loading HID.DLL for a constant.
constexpr GUID kHidInterfaceClass = {
    0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

struct EventTraits {
    using Value = HANDLE;
    static Value Invalid() { return nullptr; }
    static void Close(Value value) { CloseHandle(value); }
};

// Closed on the thread that made the window, as DestroyWindow requires.
struct WindowTraits {
    using Value = HWND;
    static Value Invalid() { return nullptr; }
    static void Close(Value value) { DestroyWindow(value); }
};

struct NotificationTraits {
    using Value = HDEVNOTIFY;
    static Value Invalid() { return nullptr; }
    static void Close(Value value) { UnregisterDeviceNotification(value); }
};

std::string Failed(const char* what) {
    return std::string(what) + ": " + platform::SystemErrorText(platform::LastWin32Error());
}

class WindowsDeviceChanges : public DeviceChanges {
public:
    explicit WindowsDeviceChanges(HANDLE interrupt)
        : stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), interrupt_(interrupt) {}

    // Stops the thread, which unregisters and destroys its window on its way out. By an event
    // rather than a message posted to the window: setting it can't fail, as a post to a full
    // queue can. The base's listeners are still there until the thread has ended, so a change
    // being told completes.
    ~WindowsDeviceChanges() override {
        if (thread_.joinable()) {
            SetEvent(stop_.get());
            thread_.join();
        }
    }

    // Starts the thread and waits until its window is registered; false, with why, when it can't.
    bool Start(std::string& why) {
        if (!stop_) {
            why = Failed("the device-change watcher's stop event can't be made");
            return false;
        }
        // The promise lives in the thread, so nothing of it is touched once Start has returned.
        std::promise<std::string> ready;
        std::future<std::string> result = ready.get_future();
        try {
            thread_ = std::thread([this, ready = std::move(ready)]() mutable { Run(ready); });
        } catch (const std::system_error& e) {
            why = "the device-change watcher can't be started: " + e.code().message();
            return false;
        }
        why = result.get();
        if (!why.empty()) {
            thread_.join();  // it has returned already
            return false;
        }
        return true;
    }

private:
    void Run(std::promise<std::string>& ready);
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    Unique<EventTraits> stop_;
    HANDLE interrupt_;  // the thread's own once it runs
    std::thread thread_;
};

void WindowsDeviceChanges::Run(std::promise<std::string>& ready) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kDeviceChangesWindowClass;
    // Registered once for the process; a source opened later (or at the same time) finds it.
    if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        ready.set_value(Failed("the device-change window's class can't be registered"));
        return;
    }
    Unique<WindowTraits> window(CreateWindowExW(0, kDeviceChangesWindowClass, L"", 0, 0, 0, 0, 0,
                                                HWND_MESSAGE, nullptr, instance, this));
    if (!window) {
        ready.set_value(Failed("the device-change window can't be made"));
        return;
    }
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kHidInterfaceClass;
    // Declared after the window, so unregistered before it is destroyed.
    const Unique<NotificationTraits> registration(
        RegisterDeviceNotificationW(window.get(), &filter, DEVICE_NOTIFY_WINDOW_HANDLE));
    if (!registration) {
        ready.set_value(Failed("device notifications can't be registered"));
        return;
    }
    ready.set_value({});

    HANDLE waitFor[2] = {stop_.get(), interrupt_};
    DWORD count = interrupt_ ? 2 : 1;
    while (true) {
        // The system's notifications are sent messages, handled inside PeekMessageW; the queue
        // is emptied before each wait, so whatever comes after wakes it.
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&message);
        }
        const DWORD woke =
            MsgWaitForMultipleObjectsEx(count, waitFor, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (woke == WAIT_OBJECT_0) {
            return;
        }
        if (count == 2 && woke == WAIT_OBJECT_0 + 1) {
            Tell();  // interrupted: the loops look at their flag
        } else if (woke == WAIT_FAILED) {
            if (count == 1) {
                return;  // can't happen with our own event; the loops' timers remain
            }
            count = 1;  // an interrupt event no longer valid tells nothing more
        }
    }
}

LRESULT CALLBACK WindowsDeviceChanges::WindowProc(HWND window, UINT message, WPARAM wParam,
                                                  LPARAM lParam) {
    switch (message) {
        case WM_NCCREATE: {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
            break;
        }
        case WM_DEVICECHANGE: {
            // Which interface came or went is not read: the loops list the devices anyway, and a
            // listing too many costs little.
            auto* source =
                reinterpret_cast<WindowsDeviceChanges*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            if (source && (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE ||
                           wParam == DBT_DEVNODES_CHANGED)) {
                // An exception must not unwind through the system's frames; a listener only
                // notes the change, and the loops list on their safety net regardless.
                try {
                    source->Tell();
                } catch (...) {
                }
            }
            return TRUE;  // grants a query to remove, which this window never holds up
        }
        case WM_CLOSE:
            return 0;  // only the source ends its window, on its own thread
        default:
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

std::unique_ptr<DeviceChanges> OpenWindowsDeviceChanges(std::string& why, void* interruptEvent) {
    auto source = std::make_unique<WindowsDeviceChanges>(static_cast<HANDLE>(interruptEvent));
    if (!source->Start(why)) {
        return nullptr;
    }
    return source;
}

}  // namespace vantor
