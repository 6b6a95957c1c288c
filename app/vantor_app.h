#pragma once
// The application: starts the common controls and runs the main dialog until it closes.

#include <memory>

#include "device/hid_host.h"
#include "framework/message_map.h"
#include "framework/win_app.h"

namespace vantor {

class CVantorApp : public fw::CWinApp {
public:
    BOOL InitInstance() override;
    bool OnCmdMsg(UINT id) override;

private:
    static const fw::MessageMapEntry<CVantorApp> kMessageMap[];
};

// The HID services the main dialog talks through. Each executable supplies its own: the system's
// (vantor.exe) or a simulated loader (vantor-demo.exe).
std::unique_ptr<HidHost> MakeAppHidHost();

}  // namespace vantor
