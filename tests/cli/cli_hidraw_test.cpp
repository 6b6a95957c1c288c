// vantor-cli's list, version and flash over the Linux hidraw host, against hidraw nodes emulated
// by umockdev: sysfs entries, and ioctl handlers that answer HIDIOCGRAWINFO, HIDIOCSOUTPUT(65)
// and HIDIOCGINPUT(65) with a simulated loader. umockdev works through its preload library, so
// the program runs itself again with it when started without.

#include <gtest/gtest.h>

#include <sstream>

#include "cli/frame/cli.h"
#include "cli/frame/image_file.h"
#include "device/system_hid_host.h"
#include "tests/support/umockdev_hidraw.h"

namespace vantor {
namespace {

class CliHidrawTest : public testing::UmockdevHidrawTest {
protected:
    void SetUp() override {
        UmockdevHidrawTest::SetUp();
        context_.out = &out_;
        context_.err = &err_;
        context_.makeSystemHost = [](HidTransport transport) {
            return std::shared_ptr<HidHost>(MakeSystemHidHost(transport));
        };
        context_.rescanInterval = std::chrono::milliseconds(20);
    }

    int Run(std::vector<std::string> args) {
        out_.str({});
        err_.str({});
        return cli::RunCli(args, context_);
    }

    std::ostringstream out_, err_;
    cli::CliContext context_;
};

TEST_F(CliHidrawTest, ListVersionAndFlashOverHidraw) {
    AddNode(0, 0x046D, 0xC31C, false);  // a keyboard
    auto& row3 = AddNode(2, 0x152A, 0x85D5);
    auto& row1 = AddNode(10, 0x0547, 0x6686);
    row3.loader->SetVersion("THREE 1.2");
    row1.loader->SetVersion("ONE 4.2");

    EXPECT_EQ(Run({"list"}), 0) << err_.str();
    // The emulated nodes sit on no USB interface: hidraw is the only way in, and list says so.
    EXPECT_EQ(out_.str(),
              "ROW  VID:PID    PATH           FIRMWARE VERSION  TRANSPORT\n"
              "3    152A:85D5  /dev/hidraw2   \"THREE 1.2\"       hidraw (not a USB device)\n"
              "1    0547:6686  /dev/hidraw10  \"ONE 4.2\"         hidraw (not a USB device)\n");
    EXPECT_EQ(Run({"version"}), 0);
    EXPECT_EQ(out_.str(), "ONE 4.2\n");
    EXPECT_EQ(Run({"version", "--device", "/dev/hidraw2"}), 0);
    EXPECT_EQ(out_.str(), "THREE 1.2\n");
    EXPECT_EQ(Run({"version", "--device", "/dev/hidraw0"}), cli::kExitNoDevice)
        << "a present interface that is no loader is not one to talk to";

    const std::string image = root_ + "/image.rom";
    const auto bytes = cli::MakeSampleImage(5000, 9);
    std::string error;
    ASSERT_TRUE(cli::WriteImageFile(image, bytes, true, error)) << error;
    EXPECT_EQ(Run({"flash", image}), 0) << out_.str() << err_.str();
    EXPECT_EQ(row1.loader->Flash(0, bytes.size()), bytes);
    EXPECT_TRUE(row1.loader->ProtocolErrors().empty());
    EXPECT_EQ(row3.loader->Burns(), 0u);
}

TEST_F(CliHidrawTest, ALoaderThisUserMayNotOpenIsNamedWithTheFix) {
    AddNode(5, 0x0547, 0x6686, true, false);
    ASSERT_NO_FATAL_FAILURE(LockNodeToOwner(5));

    const int status = ExitStatusAsOrdinaryUser(5, [&] {
        context_.permissionHint = "Install packaging/linux/70-vantor-loader.rules";
        for (const char* command : {"version", "list"}) {
            const int code = Run({command});
            const std::string text = err_.str();
            if (code != cli::kExitNoPermission ||
                text.find("The loader at /dev/hidraw5 (0547:6686) is present, but this user may "
                          "not open it (/dev/hidraw5: Permission denied).\n") ==
                    std::string::npos ||
                text.find("70-vantor-loader.rules") == std::string::npos) {
                return 101;
            }
        }
        return 0;
    });
    EXPECT_EQ(status, 0) << "100: can't drop root; 101: not named as such";
}

}  // namespace
}  // namespace vantor

int main(int argc, char** argv) {
    return vantor::testing::RunTestsWithUmockdevPreload(argc, argv);
}
