// vantor.exe talks to the loader through the system's HID services.

#include "app/vantor_app.h"
#include "device/system_hid_host.h"

namespace vantor {

std::unique_ptr<HidHost> MakeAppHidHost() {
    return MakeSystemHidHost();
}

}  // namespace vantor
