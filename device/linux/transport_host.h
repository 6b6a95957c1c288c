#pragma once
// The loader's two ways in on Linux, behind one host. usb (UsbControlHost) speaks on the control
// pipe as Windows' HID driver does; hidraw (HidrawHost) lets usbhid choose the pipe, which is the
// interrupt OUT endpoint whenever the device has one. Auto takes usb for every USB HID interface
// this user can open and falls back to the interface's hidraw node otherwise (and for HID devices
// that aren't on USB at all); the other choices use one transport only.
//
// Paths keep their transport's form ("usb:1-1:1.0", "/dev/hidraw0"), so an open goes to the
// transport that made the path.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "device/hid_host.h"
#include "device/system_hid_host.h"

namespace vantor {

class TransportHost : public HidHost {
public:
    // The USB interface path ("usb:...") that a hidraw path belongs to; none for a HID device that
    // isn't on USB.
    using UsbPathOf = std::function<std::optional<HidPath>(const HidPath& hidrawPath)>;

    TransportHost(std::shared_ptr<HidHost> usb, std::shared_ptr<HidHost> hidraw,
                  HidTransport choice, UsbPathOf usbPathOf);

    std::unique_ptr<HidInterfaceSet> PresentInterfaces() override;
    HidOpenResult Open(const HidPath& path, HidAccess access) override;
    // "usb", "hidraw (usb: permission denied)", "hidraw (not a USB device)", ...: as the last
    // PresentInterfaces found it.
    std::string TransportOf(const HidPath& path) const override;

    // The mapping sysfs gives: a hidraw node's device sits in its USB interface's directory.
    static UsbPathOf SysfsUsbPathOf(std::string classDir = "/sys/class/hidraw");

private:
    HidHost& HostFor(const HidPath& path) const;

    std::shared_ptr<HidHost> usb_;
    std::shared_ptr<HidHost> hidraw_;
    HidTransport choice_;
    UsbPathOf usbPathOf_;
    mutable std::mutex mutex_;              // guards notes_
    std::map<HidPath, std::string> notes_;  // why each listed path has its transport
};

}  // namespace vantor
