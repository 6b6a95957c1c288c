#pragma once
// The HID services of the system the program runs on.

#include <memory>

#include "device/hid_host.h"

namespace vantor {

// How the loader is reached on Linux: usb is the control pipe through libusb (as Windows' HID
// driver does it), hidraw the kernel's usbhid. Auto takes usb where this user can open the device
// and hidraw otherwise. Windows has only its HID driver: there every choice is the same.
enum class HidTransport { Auto, Usb, Hidraw };

// SetupAPI and HID.DLL on Windows; on Linux, libusb's control pipe and hidraw as chosen.
std::unique_ptr<HidHost> MakeSystemHidHost(HidTransport transport = HidTransport::Auto);

}  // namespace vantor
