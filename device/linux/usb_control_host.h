#pragma once
// The loader's HID interface driven through libusb on the control pipe, as Windows' HID class
// driver drives it: Set_Report(Output) and Get_Report(Input) as control transfers carrying the 64
// bytes after the report ID. hidraw can't promise that: usbhid sends output reports on the
// interrupt OUT endpoint whenever the device has one, and a loader that listens only on its
// control pipe never sees them.
//
// Paths name a USB interface as sysfs does, behind "usb:": "usb:1-1.4:1.0" is bus 1, ports 1 then
// 4, configuration 1, interface 0. A probe handle only opens the device (telling whether this user
// may); a write or read handle also detaches the kernel's driver from the interface and claims it.
// The write and read handles of one path share that claim, and the driver is attached again when
// the last of them closes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/hid_host.h"

namespace vantor {

class UsbControlHost : public HidHost {
public:
    UsbControlHost();
    ~UsbControlHost() override;
    UsbControlHost(const UsbControlHost&) = delete;
    UsbControlHost& operator=(const UsbControlHost&) = delete;

    // False when libusb could not be started here (no usbfs, say): then there are no interfaces
    // and every open fails. Why, in libusb's words: InitError().
    bool Available() const;
    std::string InitError() const;

    // The HID interfaces (class 3) of the active configuration of every device libusb sees.
    std::unique_ptr<HidInterfaceSet> PresentInterfaces() override;
    HidOpenResult Open(const HidPath& path, HidAccess access) override;

    // The path's parts, or none for a path this host does not make.
    struct Location {
        std::uint8_t bus = 0;
        std::vector<std::uint8_t> ports;
        std::uint8_t configuration = 0;
        std::uint8_t interface = 0;
    };
    static std::optional<Location> ParsePath(const HidPath& path);
    static HidPath MakePath(const Location& location);

    struct State;  // the libusb context and the claims open now

private:
    bool Gone(const HidPath& path) const;

    std::shared_ptr<State> state_;
};

}  // namespace vantor
