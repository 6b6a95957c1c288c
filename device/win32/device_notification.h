#pragma once
// Device changes on Windows: the system's WM_DEVICECHANGE for HID interfaces coming and going,
// received by a message-only window on a thread of the source's own.

#include <memory>
#include <string>

#include "device/device_changes.h"

namespace vantor {

// The class of the source's message-only window (a test finds the window by it to deliver a
// message the way the system does).
inline constexpr const wchar_t* kDeviceChangesWindowClass = L"VantorDeviceChanges";

// Opens the source: its window, registered for the HID interface class's arrivals and removals.
// interruptEvent, when not null, is an auto-reset event (a HANDLE) that is set when the program is
// interrupted: the listeners are woken then too. It must outlive the source. Null, with why
// saying what failed, when the window or its registration can't be made.
std::unique_ptr<DeviceChanges> OpenWindowsDeviceChanges(std::string& why,
                                                        void* interruptEvent = nullptr);

}  // namespace vantor
