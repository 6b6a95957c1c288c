#include "device/port_path.h"

#include <gtest/gtest.h>

#include "device/discovery.h"
#include "sim/sim_host.h"

namespace vantor {
namespace {

TEST(PortPathTest, FromSysfsPath) {
    const struct {
        const char* path;
        std::optional<std::string> port;
    } cases[] = {
        {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1.3/1-1.3:1.0/0003:0547:6686.0001/hidraw/"
         "hidraw2",
         "1-1.3"},
        {"/sys/devices/platform/dummy_hcd.2/usb3/3-1/3-1:1.0/0003:0547:6686.0004", "3-1"},
        {"/sys/devices/pci0000:00/0000:00:14.0/usb2/2-4/2-4.1/2-4.1.2/2-4.1.2:1.0/x", "2-4.1.2"},
        // uhid: no USB anywhere above it.
        {"/sys/devices/virtual/misc/uhid/0003:0547:6686.0003/hidraw/hidraw0", std::nullopt},
        // Names that only look like ports: an interface, a bus, a PCI function.
        {"/sys/devices/a/usb1/1-1:1.0/b", std::nullopt},
        {"/sys/devices/a/1-/b/-1/1-1./1-.1/x-1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UsbPortOfSysfsPath(c.path), c.port) << c.path;
    }
}

TEST(PortPathTest, FromControlPipePath) {
    EXPECT_EQ(UsbPortOfInterfacePath("usb:1-1.3:1.0"), "1-1.3");
    EXPECT_EQ(UsbPortOfInterfacePath("usb:2-1:1.0"), "2-1");
    EXPECT_EQ(UsbPortOfInterfacePath("/dev/hidraw0"), std::nullopt);
    EXPECT_EQ(UsbPortOfInterfacePath("usb:1-1"), std::nullopt);
    EXPECT_EQ(UsbPortOfInterfacePath("usb:x-1:1.0"), std::nullopt);
}

// Every listed loader has a port: the one its set names, its interface path where there is none.
TEST(PortPathTest, ListedLoadersCarryTheirPort) {
    sim::SimHost host;
    host.AddLoader(0x0547, 0x6686, "/dev/hidraw3");
    host.AddLoader(0x0547, 0x6686, "/dev/hidraw4");
    host.Change("/dev/hidraw4", [](sim::SimInterface& i) { i.port = "1-1.3"; });
    const auto loaders = ListLoaderInterfaces(host);
    ASSERT_EQ(loaders.size(), 2u);
    EXPECT_EQ(loaders[0].port, "/dev/hidraw3");
    EXPECT_EQ(loaders[1].port, "1-1.3");
}

}  // namespace
}  // namespace vantor
