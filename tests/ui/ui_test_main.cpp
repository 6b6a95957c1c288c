#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include "app/vantor_app.h"
#include "sim/sim_host.h"

// The application's HID services, for the tests that construct a CVantorApp.
std::unique_ptr<vantor::HidHost> vantor::MakeAppHidHost() {
    return std::make_unique<sim::SimHost>();
}

int main(int argc, char** argv) {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    ::InitCommonControlsEx(&controls);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
