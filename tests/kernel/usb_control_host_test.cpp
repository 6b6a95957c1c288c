// The control-pipe backend's paths: what an operator may pass to --device must name exactly one
// interface, and a path the backend makes must read back as the same interface. The transfers
// themselves are tested against a real USB stack in the kernel tests' control scenario.

#include "device/linux/usb_control_host.h"

#include <gtest/gtest.h>

namespace vantor {
namespace {

using Location = UsbControlHost::Location;

struct PathCase {
    const char* path;
    bool valid;
    Location location;
};

TEST(UsbControlHostPath, ReadsSysfsStyleNamesAndRefusesTheRest) {
    const PathCase cases[] = {
        {"usb:1-1:1.0", true, {1, {1}, 1, 0}},
        {"usb:3-1.4.2:1.2", true, {3, {1, 4, 2}, 1, 2}},
        {"usb:255-7.7.7.7.7.7.7:255.255", true, {255, {7, 7, 7, 7, 7, 7, 7}, 255, 255}},
        {"usb:1-1.2.3.4.5.6.7.8:1.0", false, {}},  // deeper than USB allows
        {"usb:256-1:1.0", false, {}},
        {"usb:1-1:1.256", false, {}},
        {"usb:1-1", false, {}},
        {"usb:1-1:1", false, {}},
        {"usb:1-:1.0", false, {}},
        {"usb:1-1.:1.0", false, {}},
        {"usb:1-1:1.0x", false, {}},
        {"usb:1-1:1.0/../..", false, {}},
        {"usb:-1-1:1.0", false, {}},
        {"usb:+1-1:1.0", false, {}},
        {"usb:", false, {}},
        {"/dev/hidraw0", false, {}},
        {"1-1:1.0", false, {}},
        {"", false, {}},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        const auto location = UsbControlHost::ParsePath(c.path);
        ASSERT_EQ(location.has_value(), c.valid);
        if (!c.valid) {
            continue;
        }
        EXPECT_EQ(location->bus, c.location.bus);
        EXPECT_EQ(location->ports, c.location.ports);
        EXPECT_EQ(location->configuration, c.location.configuration);
        EXPECT_EQ(location->interface, c.location.interface);
        EXPECT_EQ(UsbControlHost::MakePath(*location), c.path);
    }
}

// Whether or not this machine lets libusb start, opening something that is not there fails with a
// reason and is never taken for a permission problem.
TEST(UsbControlHostOpen, AnAbsentOrForeignPathFailsWithAReason) {
    UsbControlHost host;
    for (const char* path : {"usb:250-7.7:1.0", "/dev/hidraw0"}) {
        SCOPED_TRACE(path);
        for (const HidAccess access : {HidAccess::Probe, HidAccess::Write, HidAccess::Read}) {
            const HidOpenResult opened = host.Open(path, access);
            EXPECT_EQ(opened.handle, nullptr);
            EXPECT_FALSE(opened.error.message.empty());
            EXPECT_FALSE(opened.error.permissionDenied);
        }
    }
}

}  // namespace
}  // namespace vantor
