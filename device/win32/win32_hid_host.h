#pragma once
// The HID services of Windows: the device installation services (SETUPAPI) enumerate the HID
// interfaces, CreateFileW opens them, and HID.DLL reads attributes and carries Set_Report /
// Get_Report.

#include <memory>

#include "device/hid_host.h"

namespace vantor {

struct HidDll;  // HID.DLL, loaded from the system directory

class Win32HidHost : public HidHost {
public:
    Win32HidHost();
    ~Win32HidHost() override;

    // False when HID.DLL could not be loaded from the system directory; every scan then fails.
    bool Available() const;

    std::unique_ptr<HidInterfaceSet> PresentInterfaces() override;
    HidOpenResult Open(const HidPath& path, HidAccess access) override;

private:
    // Shared with every open handle, so HID.DLL stays loaded while one is alive.
    std::shared_ptr<const HidDll> hid_;
};

}  // namespace vantor
