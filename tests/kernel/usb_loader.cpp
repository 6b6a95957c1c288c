// A loader as a real USB device: a configfs gadget with one FunctionFS function, bound to a USB
// device controller (dummy_hcd's in the test machine), whose every report is answered by the
// simulated loader. The host side is the real USB core and usbhid, so the tool under test goes
// through the same kernel code as with a loader on a cable.
//
//   usb_loader --name NAME [--vid 0x0547] [--pid 0x6686] [--version TEXT] [--vanish-after N]
//              [--fail-fetches 1] [--dump FILE --dump-length N] [--out-endpoint 0|1] [--udc NAME]
//
// The device is full speed with one HID interface: an interrupt IN endpoint, and with
// --out-endpoint 1 an interrupt OUT endpoint too. usbhid sends output reports on that endpoint
// when there is one and as Set_Report on the control pipe when there is none; Get_Report always
// comes on the control pipe. The summary says which pipe carried each report.
//
// FunctionFS, not gadgetfs: FunctionFS lets the control pipe's data stage happen only when this
// program reads it, so the host's Set_Report returns only once the device has the report.
//
// Order: a Get_Report must see the effect of every output report sent before it. Output reports on
// the OUT endpoint are read by a thread of their own (its file can't be polled) and handed to the
// one loop that serves the control pipe; that loop takes every report handed over before it
// answers a control request. The reader runs SCHED_FIFO above the loop, so on the machine's
// single CPU it has handed a report over before the host's next request can be sent.
//
// --udc names the controller; without it the first free one is taken. --vanish-after N unbinds
// the controller after N reports, as when the cable is pulled. On SIGTERM or SIGINT, or after
// vanishing, the program takes the gadget down again, prints its summary and writes the --dump
// file.

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/unique_fd.h"
#include "sim/sim_loader.h"
#include "tests/kernel/loader_rig.h"

namespace {

using vantor::UniqueFd;
using vantor::kernel_test::Options;
using vantor::kernel_test::Traffic;

constexpr const char* kProgram = "usb_loader";
constexpr const char* kGadgets = "/sys/kernel/config/usb_gadget";
constexpr const char* kControllers = "/sys/class/udc";
constexpr std::size_t kPacket = 64;

// HID class requests and descriptor types.
constexpr std::uint8_t kGetReport = 0x01;
constexpr std::uint8_t kSetReport = 0x09;
constexpr std::uint8_t kSetIdle = 0x0A;
constexpr std::uint8_t kHidDescriptor = 0x21;
constexpr std::uint8_t kReportDescriptorType = 0x22;
constexpr std::uint8_t kInputReport = 0x01;
constexpr std::uint8_t kOutputReport = 0x02;

constexpr std::uint8_t kClassToInterface = 0x21;    // host to device, class, interface
constexpr std::uint8_t kClassFromInterface = 0xA1;  // device to host, class, interface
constexpr std::uint8_t kStandardFromInterface = 0x81;

// HID 1.11, no country, one report descriptor of this many bytes.
constexpr std::uint8_t kHidClassDescriptor[] = {0x09,
                                                kHidDescriptor,
                                                0x11,
                                                0x01,
                                                0x00,
                                                0x01,
                                                kReportDescriptorType,
                                                sizeof vantor::kernel_test::kReportDescriptor,
                                                0x00};

void Complain(const std::string& what) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, what.c_str(), std::strerror(errno));
}

bool WriteText(const std::string& path, const std::string& text) {
    const UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd || write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        Complain(path);
        return false;
    }
    return true;
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// The FunctionFS descriptor block: full speed only, one interface of class HID with its HID
// descriptor and one or two interrupt endpoints (64 bytes, every frame).
std::vector<std::uint8_t> Descriptors(bool outEndpoint) {
    std::vector<std::uint8_t> body = {0x09,
                                      USB_DT_INTERFACE,
                                      0,
                                      0,
                                      static_cast<std::uint8_t>(outEndpoint ? 2 : 1),
                                      USB_CLASS_HID,
                                      0,
                                      0,
                                      0};
    body.insert(body.end(), std::begin(kHidClassDescriptor), std::end(kHidClassDescriptor));
    const std::uint8_t in[] = {0x07, USB_DT_ENDPOINT, 0x81, USB_ENDPOINT_XFER_INT, kPacket, 0, 1};
    body.insert(body.end(), std::begin(in), std::end(in));
    if (outEndpoint) {
        const std::uint8_t out[] = {0x07, USB_DT_ENDPOINT, 0x01, USB_ENDPOINT_XFER_INT, kPacket, 0,
                                    1};
        body.insert(body.end(), std::begin(out), std::end(out));
    }
    const std::uint32_t count = outEndpoint ? 4 : 3;
    std::vector<std::uint8_t> block;
    Put32(block, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    Put32(block, static_cast<std::uint32_t>(16 + body.size()));
    Put32(block, FUNCTIONFS_HAS_FS_DESC);
    Put32(block, count);
    block.insert(block.end(), body.begin(), body.end());
    return block;
}

// No strings of the function's own: the interface has no name.
std::vector<std::uint8_t> Strings() {
    std::vector<std::uint8_t> block;
    Put32(block, FUNCTIONFS_STRINGS_MAGIC);
    Put32(block, 16);
    Put32(block, 0);
    Put32(block, 0);
    return block;
}

// The gadget in configfs and the FunctionFS mount, undone in reverse order by the destructor.
class Gadget {
public:
    explicit Gadget(std::string name)
        : name_(std::move(name)),
          dir_(std::string(kGadgets) + "/" + name_),
          mount_("/tmp/ffs-" + name_) {}
    Gadget(const Gadget&) = delete;
    Gadget& operator=(const Gadget&) = delete;
    ~Gadget() {
        Unbind();
        for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo) {
            (*undo)();
        }
    }

    // Everything but the controller: the descriptors are written to ep0 before binding.
    bool Create(const Options& options) {
        char id[8];
        const auto made = [this](const std::string& path) {
            if (mkdir(path.c_str(), 0755) != 0) {
                Complain("mkdir " + path);
                return false;
            }
            undo_.push_back([path] { rmdir(path.c_str()); });
            return true;
        };
        if (!made(dir_)) {
            return false;
        }
        std::snprintf(id, sizeof id, "0x%04X", options.vendorId);
        bool ok = WriteText(dir_ + "/idVendor", id);
        std::snprintf(id, sizeof id, "0x%04X", options.productId);
        ok = ok && WriteText(dir_ + "/idProduct", id) && WriteText(dir_ + "/bcdDevice", "0x0100") &&
             WriteText(dir_ + "/bcdUSB", "0x0200") && WriteText(dir_ + "/max_speed", "full-speed");
        // The product string alone: usbhid names the device after it, so the test finds its
        // hidraw node by the loader's name, as with uhid.
        ok = ok && made(dir_ + "/strings/0x409") &&
             WriteText(dir_ + "/strings/0x409/product", name_) &&
             WriteText(dir_ + "/strings/0x409/serialnumber", name_);
        const std::string function = dir_ + "/functions/ffs." + name_;
        const std::string link = dir_ + "/configs/c.1/ffs." + name_;
        ok = ok && made(dir_ + "/configs/c.1") && made(function);
        if (!ok) {
            return false;
        }
        if (symlink(function.c_str(), link.c_str()) != 0) {
            Complain("symlink " + link);
            return false;
        }
        undo_.push_back([link] { unlink(link.c_str()); });
        if (!made(mount_)) {
            return false;
        }
        if (::mount(name_.c_str(), mount_.c_str(), "functionfs", 0, nullptr) != 0) {
            Complain("mount functionfs at " + mount_);
            return false;
        }
        undo_.push_back([path = mount_] {
            if (umount(path.c_str()) != 0) {
                Complain("umount " + path);
            }
        });
        return true;
    }

    // The named controller, or the first free one (a busy one refuses with EBUSY).
    bool Bind(const std::string& wanted) {
        std::vector<std::string> controllers;
        if (!wanted.empty()) {
            controllers.push_back(wanted);
        } else if (DIR* dir = opendir(kControllers)) {
            while (const dirent* entry = readdir(dir)) {
                if (entry->d_name[0] != '.') {
                    controllers.emplace_back(entry->d_name);
                }
            }
            closedir(dir);
            std::sort(controllers.begin(), controllers.end());
        }
        for (const auto& controller : controllers) {
            const UniqueFd fd(open((dir_ + "/UDC").c_str(), O_WRONLY | O_CLOEXEC));
            if (fd && write(fd.get(), controller.data(), controller.size()) ==
                          static_cast<ssize_t>(controller.size())) {
                controller_ = controller;
                return true;
            }
            if (errno != EBUSY) {
                Complain("bind to " + controller);
                return false;
            }
        }
        std::fprintf(stderr, "%s: no free USB device controller in %s\n", kProgram, kControllers);
        return false;
    }

    // As when the cable is pulled: the host sees the device go.
    void Unbind() {
        if (!controller_.empty()) {
            WriteText(dir_ + "/UDC", "\n");
            controller_.clear();
        }
    }

    const std::string& mountPoint() const { return mount_; }
    const std::string& controller() const { return controller_; }

private:
    std::string name_;
    std::string dir_;
    std::string mount_;
    std::string controller_;
    std::vector<std::function<void()>> undo_;
};

// Reads the interrupt OUT endpoint and hands each report to the loop, in order.
class OutReader {
public:
    OutReader(int endpoint, int wake) : endpoint_(endpoint), wake_(wake) {}
    OutReader(const OutReader&) = delete;
    OutReader& operator=(const OutReader&) = delete;
    ~OutReader() { Stop(); }

    void Start() {
        thread_ = std::thread([this] { Run(); });
    }

    // A read waits for the endpoint to be enabled and then for data; a signal ends either wait.
    // The signal is sent again until the thread has gone, since it may land just before the
    // thread enters its next read.
    void Stop() {
        if (!thread_.joinable()) {
            return;
        }
        stop_ = true;
        for (int i = 0; i < 500 && !done_; ++i) {
            pthread_kill(thread_.native_handle(), SIGUSR1);
            usleep(10'000);
        }
        if (done_) {
            thread_.join();
        } else {
            std::fprintf(stderr, "%s: the OUT endpoint's reader did not stop\n", kProgram);
            thread_.detach();
        }
    }

    // Every report handed over so far, oldest first.
    std::deque<std::array<std::uint8_t, vantor::kReportSize>> Take() {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = read(wake_, &count, sizeof count);
        std::lock_guard lock(mutex_);
        return std::exchange(reports_, {});
    }

private:
    void Run() {
        sched_param realtime{};
        realtime.sched_priority = 60;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime);
        while (!stop_) {
            std::array<std::uint8_t, vantor::kReportSize> report{};  // report ID 0 first
            const ssize_t n = read(endpoint_, report.data() + 1, kPacket);
            if (n < 0) {
                // EINTR: Stop; ESHUTDOWN and the like: the controller went, and the next read
                // waits until it is enabled again.
                if (errno != EINTR && errno != ESHUTDOWN && errno != ECONNRESET &&
                    errno != ENODEV) {
                    Complain("read the OUT endpoint");
                    usleep(10'000);
                }
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                reports_.push_back(report);
            }
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t w = write(wake_, &one, sizeof one);
        }
        done_ = true;
    }

    int endpoint_;
    int wake_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::deque<std::array<std::uint8_t, vantor::kReportSize>> reports_;
};

class Loop {
public:
    Loop(int ep0, vantor::sim::SimLoader& loader, const Options& options)
        : ep0_(ep0), loader_(loader), options_(options) {}

    // False when the device has to go: --vanish-after reached.
    bool Output(std::span<const std::uint8_t> report, bool control) {
        ++(control ? traffic_.controlOut : traffic_.interruptOut);
        traffic_.refusedOut += loader_.HandleOutput(report) ? 0 : 1;
        return Counted();
    }

    // False when the device has to go, or when ep0 failed.
    bool Event(const usb_functionfs_event& event) {
        switch (event.type) {
            case FUNCTIONFS_SETUP:
                return Setup(event.u.setup);
            case FUNCTIONFS_ENABLE:
                ++enables_;
                return true;
            default:  // bind, unbind, disable, suspend, resume: nothing to do
                return true;
        }
    }

    const Traffic& traffic() const { return traffic_; }
    unsigned enables() const { return enables_; }

private:
    bool Counted() {
        traffic_.Mark();
        return !options_.vanishAfter || traffic_.reports() < *options_.vanishAfter;
    }

    bool Setup(const usb_ctrlrequest& setup) {
        const std::uint16_t value = le16toh(setup.wValue);
        const std::uint16_t length = le16toh(setup.wLength);
        const std::uint8_t type = static_cast<std::uint8_t>(value >> 8);
        if (setup.bRequestType == kClassFromInterface && setup.bRequest == kGetReport &&
            type == kInputReport) {
            std::array<std::uint8_t, vantor::kReportSize> report{};
            report[0] = static_cast<std::uint8_t>(value);
            if (!loader_.HandleInput(report)) {
                ++traffic_.refusedIn;
                Stall(setup);
                return Counted();
            }
            ++traffic_.controlIn;
            Send(report.data() + 1, std::min<std::size_t>(length, kPacket));
            return Counted();
        }
        if (setup.bRequestType == kClassToInterface && setup.bRequest == kSetReport &&
            type == kOutputReport && length <= kPacket) {
            std::array<std::uint8_t, vantor::kReportSize> report{};
            report[0] = static_cast<std::uint8_t>(value);
            const ssize_t n = read(ep0_, report.data() + 1, length);
            if (n < 0) {
                Complain("read Set_Report's data");  // the host gave up on it meanwhile
                return true;
            }
            return Output(report, true);
        }
        if (setup.bRequestType == kClassToInterface && setup.bRequest == kSetIdle) {
            char none = 0;
            if (read(ep0_, &none, 0) < 0) {  // the status stage
                Complain("acknowledge Set_Idle");
            }
            return true;
        }
        if (setup.bRequestType == kStandardFromInterface &&
            setup.bRequest == USB_REQ_GET_DESCRIPTOR && type == kReportDescriptorType) {
            Send(vantor::kernel_test::kReportDescriptor,
                 std::min<std::size_t>(length, sizeof vantor::kernel_test::kReportDescriptor));
            return true;
        }
        if (setup.bRequestType == kStandardFromInterface &&
            setup.bRequest == USB_REQ_GET_DESCRIPTOR && type == kHidDescriptor) {
            Send(kHidClassDescriptor, std::min<std::size_t>(length, sizeof kHidClassDescriptor));
            return true;
        }
        std::fprintf(stderr, "%s: stalled request %02X %02X value %04X length %u\n", kProgram,
                     setup.bRequestType, setup.bRequest, value, length);
        Stall(setup);
        return true;
    }

    void Send(const std::uint8_t* data, std::size_t size) {
        if (write(ep0_, data, size) != static_cast<ssize_t>(size)) {
            Complain("answer on ep0");
        }
    }

    // FunctionFS stalls ep0 when the program moves data against the request's direction.
    void Stall(const usb_ctrlrequest& setup) {
        char none = 0;
        const ssize_t n =
            (setup.bRequestType & USB_DIR_IN) ? read(ep0_, &none, 0) : write(ep0_, &none, 0);
        if (n >= 0 || errno != EL2HLT) {
            Complain("stall ep0");
        }
    }

    int ep0_;
    vantor::sim::SimLoader& loader_;
    const Options& options_;
    Traffic traffic_;
    unsigned enables_ = 0;
};

void Nothing(int) {}

}  // namespace

int main(int argc, char** argv) {
    const Options options = vantor::kernel_test::Parse(argc, argv, kProgram, true);

    // SIGTERM and SIGINT come through the loop; SIGUSR1 only ends the OUT reader's read.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    struct sigaction wake {};
    wake.sa_handler = Nothing;  // no SA_RESTART: the read returns EINTR
    sigaction(SIGUSR1, &wake, nullptr);
    const UniqueFd signalFd(signalfd(-1, &signals, SFD_CLOEXEC));
    const UniqueFd handed(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!signalFd || !handed) {
        Complain("signalfd/eventfd");
        return 1;
    }
    vantor::kernel_test::RealTime(kProgram, 50);

    vantor::sim::SimLoader loader;
    vantor::kernel_test::SetUp(loader, options);

    // Declared first, so it goes last: the endpoint files must be closed before the unmount.
    Gadget gadget(options.name);
    if (!gadget.Create(options)) {
        return 1;
    }
    const UniqueFd ep0(open((gadget.mountPoint() + "/ep0").c_str(), O_RDWR | O_CLOEXEC));
    const auto descriptors = Descriptors(options.outEndpoint);
    const auto strings = Strings();
    if (!ep0 ||
        write(ep0.get(), descriptors.data(), descriptors.size()) !=
            static_cast<ssize_t>(descriptors.size()) ||
        write(ep0.get(), strings.data(), strings.size()) != static_cast<ssize_t>(strings.size())) {
        Complain("write the descriptors to " + gadget.mountPoint() + "/ep0");
        return 1;
    }
    // ep1 is the interrupt IN endpoint, never written: the loader answers only Get_Report.
    UniqueFd outEndpoint;
    std::optional<OutReader> reader;
    if (options.outEndpoint) {
        outEndpoint.reset(open((gadget.mountPoint() + "/ep2").c_str(), O_RDWR | O_CLOEXEC));
        if (!outEndpoint) {
            Complain("open " + gadget.mountPoint() + "/ep2");
            return 1;
        }
        reader.emplace(outEndpoint.get(), handed.get());
        reader->Start();
    }
    if (!gadget.Bind(options.udc)) {
        return 1;
    }
    std::fprintf(stderr, "%s %s: bound to %s\n", kProgram, options.name.c_str(),
                 gadget.controller().c_str());

    Loop loop(ep0.get(), loader, options);
    const char* why = "stopped";
    const auto takeHanded = [&] {
        if (!reader) {
            return true;
        }
        for (const auto& report : reader->Take()) {
            if (!loop.Output(report, false)) {
                return false;
            }
        }
        return true;
    };
    for (bool running = true; running;) {
        pollfd fds[3] = {
            {ep0.get(), POLLIN, 0}, {signalFd.get(), POLLIN, 0}, {handed.get(), POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            why = "poll failed";
            break;
        }
        if (fds[1].revents & POLLIN) {
            break;
        }
        // Reports handed over first: a control request that is waiting came after them.
        if (!takeHanded()) {
            why = "vanished";
            break;
        }
        if (fds[0].revents & POLLIN) {
            usb_functionfs_event event{};
            const ssize_t n = read(ep0.get(), &event, sizeof event);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EIDRM)) {
                continue;
            }
            if (n != static_cast<ssize_t>(sizeof event)) {
                Complain("read ep0");
                why = "ep0 failed";
                break;
            }
            if (event.type == FUNCTIONFS_SETUP && !takeHanded()) {
                why = "vanished";
                break;
            }
            if (!loop.Event(event)) {
                why = "vanished";
                running = false;
            }
        }
    }
    gadget.Unbind();
    if (reader) {
        reader->Stop();
    }

    vantor::kernel_test::PrintSummary(kProgram, options, why, loader, loop.traffic());
    return vantor::kernel_test::Dump(kProgram, loader, options) ? 0 : 1;
}
