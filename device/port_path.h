#pragma once
// A loader's USB port path ("1-1.3": bus 1, port 1 of the root hub, port 3 of the hub behind it),
// read from what the system names it by. Loaders carry no serial number: the port is what tells
// two of them apart on a production line, and it stays the same when a board is replugged.

#include <optional>
#include <string>
#include <string_view>

namespace vantor {

// Whether name is a USB device's sysfs name: BUS-PORT[.PORT...], numbers only.
bool IsUsbPortName(std::string_view name);

// The port of the USB device that a sysfs device path lies under: the last component that names a
// USB device, e.g. "1-1.3" in ".../usb1/1-1/1-1.3/1-1.3:1.0/0003:0547:6686.0001". None for a
// device on no USB (uhid's lie under /sys/devices/virtual).
std::optional<std::string> UsbPortOfSysfsPath(std::string_view path);

// The port in a control-pipe path "usb:1-1.3:1.0" (the interface 0 of configuration 1 of the
// device on port 1-1.3).
std::optional<std::string> UsbPortOfInterfacePath(std::string_view path);

}  // namespace vantor
