#pragma once
// The HID services of Linux: hidraw nodes found through sysfs, their identifiers read with
// HIDIOCGRAWINFO, and Set_Report / Get_Report with HIDIOCSOUTPUT / HIDIOCGINPUT.

#include <string>

#include "device/hid_host.h"

namespace vantor {

class HidrawHost : public HidHost {
public:
    // classDir: where sysfs lists the hidraw nodes.
    explicit HidrawHost(std::string classDir = "/sys/class/hidraw");

    std::unique_ptr<HidInterfaceSet> PresentInterfaces() override;
    HidOpenResult Open(const HidPath& path, HidAccess access) override;

private:
    std::string classDir_;
};

}  // namespace vantor
