#pragma once
// Linux hidraw nodes emulated by umockdev, for tests of the hidraw host and of what runs over it:
// sysfs entries for each node and its HID parent, and an ioctl handler per node that answers
// HIDIOCGRAWINFO, HIDIOCSOUTPUT(65) and HIDIOCGINPUT(65) with a simulated loader. umockdev works
// through its preload library, so a program using this fixture starts through
// RunTestsWithUmockdevPreload, which runs the program again with the library when it is missing.

#include <umockdev.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/sim_loader.h"

namespace vantor::testing {

// What answers one emulated /dev/hidrawN.
struct HidrawNode {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::shared_ptr<sim::SimLoader> loader;  // null: not a loader; its reports fail
    bool infoFails = false;                  // HIDIOCGRAWINFO answers EIO

    // Every ioctl request the node received; umockdev answers from a thread of its own.
    std::mutex mutex;
    std::vector<unsigned long> requests;
};

// A umockdev testbed per test; skips when the preload library is not active.
class UmockdevHidrawTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // /sys/class/hidraw/hidrawN under a HID parent whose uevent names the pair, and /dev/hidrawN
    // answered by a model of the device (a loader unless loader is false).
    // Without answer, the node is a plain file: umockdev's ioctl routing ignores the file's
    // permissions, so a node meant to refuse an open must not be routed.
    HidrawNode& AddNode(unsigned number, std::uint16_t vid, std::uint16_t pid, bool loader = true,
                        bool answer = true);

    // Makes /dev/hidrawN openable by its owner only, and lets another user reach the testbed's
    // sysfs and umockdev's ioctl socket (the testbed is private to its owner).
    void LockNodeToOwner(unsigned number);

    // Permissions bind only an ordinary user: runs body in a child process that drops to one when
    // run as root (or else takes its own access to /dev/hidrawN away), and returns the child's exit
    // status: body's result, kCannotDropRoot, or -1 when the child did not exit.
    static constexpr int kCannotDropRoot = 100;
    int ExitStatusAsOrdinaryUser(unsigned number, const std::function<int()>& body);

    UMockdevTestbed* testbed_ = nullptr;
    std::string root_;
    std::list<HidrawNode> nodes_;  // stable addresses: the ioctl handlers point at them
    std::vector<UMockdevIoctlBase*> handlers_;
};

// The body of main: runs the program again with umockdev's preload library when started without
// it, then runs the tests.
int RunTestsWithUmockdevPreload(int argc, char** argv);

}  // namespace vantor::testing
