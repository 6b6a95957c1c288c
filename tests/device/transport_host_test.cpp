// The Linux host's choice between the control pipe (usb) and hidraw, against fakes of both: which
// path each loader is listed under, what list says about why, and which transport an open reaches.

#include "device/linux/transport_host.h"

#include <gtest/gtest.h>

#include "device/discovery.h"
#include "sim/sim_host.h"
#include "tests/cli/cli_rig.h"

namespace vantor {
namespace {

constexpr const char* kUsbPath = "usb:1-1:1.0";
constexpr const char* kHidrawPath = "/dev/hidraw0";
// A loader on uhid (or Bluetooth): a hidraw node with no USB interface above it.
constexpr const char* kOtherPath = "/dev/hidraw1";

enum class Usb { Openable, Denied, Absent };

struct Rig {
    std::shared_ptr<sim::SimHost> usbSim = std::make_shared<sim::SimHost>();
    std::shared_ptr<sim::SimHost> hidraw = std::make_shared<sim::SimHost>();
    std::shared_ptr<HidHost> usb;

    explicit Rig(Usb state) {
        if (state != Usb::Absent) {
            usbSim->AddLoader(0x0547, 0x6686, kUsbPath);
        }
        hidraw->AddLoader(0x0547, 0x6686, kHidrawPath);
        hidraw->AddLoader(0x292B, 0xC4B3, kOtherPath);
        usb = usbSim;
        if (state == Usb::Denied) {
            usb = std::make_shared<testing::DenyingHost>(usbSim, std::set<HidPath>{kUsbPath}, true);
        }
    }
    TransportHost Host(HidTransport choice) {
        return TransportHost(usb, hidraw, choice, [](const HidPath& path) {
            return path == kHidrawPath ? std::optional<HidPath>(kUsbPath) : std::nullopt;
        });
    }
};

TEST(TransportHostTest, UsbWhereItOpensHidrawOtherwiseAndWhy) {
    struct Case {
        const char* name;
        Usb usb;
        HidTransport choice;
        // The loaders listed, in order, each as "path = transport"; a refused one ends in " !".
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"default, usb opens",
         Usb::Openable,
         HidTransport::Auto,
         {"usb:1-1:1.0 = usb", "/dev/hidraw1 = hidraw (not a USB device)"}},
        {"default, usb denied",
         Usb::Denied,
         HidTransport::Auto,
         {"/dev/hidraw0 = hidraw (usb: permission denied)",
          "/dev/hidraw1 = hidraw (not a USB device)"}},
        {"default, libusb sees nothing",
         Usb::Absent,
         HidTransport::Auto,
         {"/dev/hidraw0 = hidraw (usb: not listed)", "/dev/hidraw1 = hidraw (not a USB device)"}},
        {"usb asked, opens",
         Usb::Openable,
         HidTransport::Usb,
         {"usb:1-1:1.0 = usb (--transport usb)"}},
        // Nothing named without opening it: the command says no loader, and that an interface
        // was refused for lack of permission.
        {"usb asked, denied", Usb::Denied, HidTransport::Usb, {}},
        {"usb asked, absent", Usb::Absent, HidTransport::Usb, {}},
        {"hidraw asked",
         Usb::Openable,
         HidTransport::Hidraw,
         {"/dev/hidraw0 = hidraw (--transport hidraw)",
          "/dev/hidraw1 = hidraw (--transport hidraw)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.usb);
        auto host = rig.Host(c.choice);
        std::vector<std::string> listed;
        for (const auto& loader : ListLoaderInterfaces(host)) {
            listed.push_back(loader.path + " = " + host.TransportOf(loader.path) +
                             (loader.accessible ? "" : " !"));
        }
        EXPECT_EQ(listed, c.listed);

        // The table's pick is reached through the transport it was listed under, and only that.
        LoaderDevice device(host);
        const bool found = FindLoaderDevice(device);
        EXPECT_EQ(found, !c.listed.empty());
        if (found) {
            const bool viaUsb = c.listed.front().rfind("usb:", 0) == 0;
            const auto writes = [](const sim::SimHost& h) {
                unsigned n = 0;
                for (const auto& call : h.OpenCalls()) {
                    n += call.ok && call.access == HidAccess::Write;
                }
                return n;
            };
            EXPECT_EQ(writes(*rig.usbSim), viaUsb ? 1u : 0u);
            EXPECT_EQ(writes(*rig.hidraw), viaUsb ? 0u : 1u);
        }
    }
}

// A loader plugged in between the usb scan and the hidraw scan is still taken through usb.
TEST(TransportHostTest, ALoaderThatLibusbListsOnlyOnASecondLookIsTakenThroughUsb) {
    Rig rig(Usb::Openable);
    class LateHost : public sim::SimHost {
    public:
        std::unique_ptr<HidInterfaceSet> PresentInterfaces() override {
            return sim::SimHost().PresentInterfaces();  // the first look sees nothing
        }
    };
    auto late = std::make_shared<LateHost>();
    late->AddLoader(0x0547, 0x6686, kUsbPath);
    TransportHost host(late, rig.hidraw, HidTransport::Auto, [](const HidPath& path) {
        return path == kHidrawPath ? std::optional<HidPath>(kUsbPath) : std::nullopt;
    });
    const auto loaders = ListLoaderInterfaces(host);
    ASSERT_EQ(loaders.size(), 2u);
    EXPECT_EQ(loaders[0].path, kUsbPath);
    EXPECT_EQ(host.TransportOf(kUsbPath), "usb");
}

TEST(TransportHostTest, OpenErrorsComeFromTheTransportThatWasAsked) {
    Rig rig(Usb::Denied);
    auto host = rig.Host(HidTransport::Auto);
    const HidOpenResult usb = host.Open(kUsbPath, HidAccess::Write);
    EXPECT_EQ(usb.handle, nullptr);
    EXPECT_TRUE(usb.error.permissionDenied);
    const HidOpenResult hidraw = host.Open(kHidrawPath, HidAccess::Write);
    EXPECT_NE(hidraw.handle, nullptr);
    EXPECT_FALSE(hidraw.error.permissionDenied);
}

// sysfs puts a hidraw node's HID device inside its USB interface's directory; uhid's sits under a
// virtual device. Nodes that aren't there map to nothing.
TEST(TransportHostTest, SysfsNamesTheUsbInterfaceAboveAHidrawNode) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("transport_host_test." + std::to_string(::getpid()));
    const auto classDir = dir / "class/hidraw";
    const auto usbHid = dir / "devices/pci0000:00/usb1/1-1/1-1.4/1-1.4:1.0/0003:0547:6686.0001";
    const auto uhidHid = dir / "devices/virtual/misc/uhid/0003:0547:6686.0002";
    std::filesystem::create_directories(classDir / "hidraw0");
    std::filesystem::create_directories(classDir / "hidraw1");
    std::filesystem::create_directories(usbHid);
    std::filesystem::create_directories(uhidHid);
    std::filesystem::create_directory_symlink(usbHid, classDir / "hidraw0/device");
    std::filesystem::create_directory_symlink(uhidHid, classDir / "hidraw1/device");

    const auto usbPathOf = TransportHost::SysfsUsbPathOf(classDir.string());
    EXPECT_EQ(usbPathOf("/dev/hidraw0"), std::optional<HidPath>("usb:1-1.4:1.0"));
    EXPECT_EQ(usbPathOf("/dev/hidraw1"), std::nullopt);
    EXPECT_EQ(usbPathOf("/dev/hidraw7"), std::nullopt);
    EXPECT_EQ(usbPathOf("/dev/.."), std::nullopt);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantor
