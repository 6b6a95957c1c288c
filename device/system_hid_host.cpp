#include "device/system_hid_host.h"

#if defined(_WIN32)
#include "device/win32/win32_hid_host.h"
#else
#include "device/linux/hidraw_host.h"
#endif

namespace vantor {

std::unique_ptr<HidHost> MakeSystemHidHost() {
#if defined(_WIN32)
    return std::make_unique<Win32HidHost>();
#else
    return std::make_unique<HidrawHost>();
#endif
}

}  // namespace vantor
