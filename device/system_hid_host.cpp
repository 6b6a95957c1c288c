/*
 * Chooses the HID host at compile time; outside Windows, one TransportHost receives both back ends
 * and the requested transport.
 */
#include "device/system_hid_host.h"

#if defined(_WIN32)
#include "device/win32/win32_hid_host.h"
#else
#include "device/linux/hidraw_host.h"
#include "device/linux/transport_host.h"
#include "device/linux/usb_control_host.h"
#endif

namespace vantor {

// The Windows branch never reads transport, hence maybe_unused.
std::unique_ptr<HidHost> MakeSystemHidHost([[maybe_unused]] HidTransport transport) {
#if defined(_WIN32)
    return std::make_unique<Win32HidHost>();
#else
    return std::make_unique<TransportHost>(std::make_shared<UsbControlHost>(),
                                           std::make_shared<HidrawHost>(), transport,
                                           TransportHost::SysfsUsbPathOf());
#endif
}

}  // namespace vantor
