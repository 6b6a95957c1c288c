#pragma once
// The HID services of the system the program runs on.

#include <memory>

#include "device/hid_host.h"

namespace vantor {

// SetupAPI and HID.DLL on Windows, hidraw on Linux.
std::unique_ptr<HidHost> MakeSystemHidHost();

}  // namespace vantor
