// A loader on /dev/uhid: the kernel sees a HID device with a loader's identifiers and a
// vendor-defined 64-byte report in each direction, and every report it passes down is answered by
// the simulated loader. It runs inside the test machine, so the tool under test goes through the
// real hidraw and HID core code on its way to the device.
//
//   uhid_loader --name NAME [--vid 0x0547] [--pid 0x6686] [--version TEXT] [--vanish-after N]
//               [--fail-fetches 1] [--dump FILE --dump-length N]
//
// uhid queues output reports and the sender's call returns at once; its queue holds 32 events and
// drops the rest with only a kernel warning ("Output queue is full"). A real USB loader takes each
// Set_Report before the call returns. To behave like that, the loader runs under SCHED_FIFO: on the
// machine's single CPU each queued report wakes it ahead of the sender, which resumes only after
// the loader has taken the report and gone back to waiting.
//
// It runs until SIGTERM or SIGINT, or until it has answered N reports with --vanish-after (then it
// destroys the device, as if it had been pulled out). On the way out it prints one summary line,
// one line with the way each report came (UHID_OUTPUT is hidraw's output path, where USB would use
// an interrupt OUT endpoint; UHID_SET_REPORT the Set_Report one) and every protocol error the
// device model saw, and writes the first --dump-length bytes of its flash to the --dump file.

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "sim/sim_loader.h"
#include "tests/kernel/loader_rig.h"

namespace {

using vantor::kernel_test::Options;
using vantor::kernel_test::Traffic;

constexpr const char* kProgram = "uhid_loader";
constexpr std::uint16_t kBusUsb = 0x03;

bool WriteEvent(int fd, const uhid_event& event) {
    const ssize_t n = write(fd, &event, sizeof event);
    if (n != static_cast<ssize_t>(sizeof event)) {
        std::fprintf(stderr, "uhid_loader: write to /dev/uhid: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

bool Create(int fd, const Options& options) {
    uhid_event event{};
    event.type = UHID_CREATE2;
    auto& req = event.u.create2;
    std::snprintf(reinterpret_cast<char*>(req.name), sizeof req.name, "%s", options.name.c_str());
    std::snprintf(reinterpret_cast<char*>(req.phys), sizeof req.phys, "uhid/%s",
                  options.name.c_str());
    std::snprintf(reinterpret_cast<char*>(req.uniq), sizeof req.uniq, "%s", options.name.c_str());
    req.rd_size = sizeof vantor::kernel_test::kReportDescriptor;
    std::memcpy(req.rd_data, vantor::kernel_test::kReportDescriptor, req.rd_size);
    req.bus = kBusUsb;
    req.vendor = options.vendorId;
    req.product = options.productId;
    req.version = 0x0100;
    return WriteEvent(fd, event);
}

void Destroy(int fd) {
    uhid_event event{};
    event.type = UHID_DESTROY;
    WriteEvent(fd, event);
}

class Loop {
public:
    Loop(int uhid, vantor::sim::SimLoader& loader, const Options& options)
        : uhid_(uhid), loader_(loader), options_(options) {}

    // False when the device has to go: --vanish-after reached.
    bool Handle(const uhid_event& event) {
        switch (event.type) {
            case UHID_OUTPUT:  // hidraw's output reports: USB would use an interrupt OUT endpoint
                Output(event.u.output.data, event.u.output.size);
                ++traffic_.interruptOut;
                return Counted();
            case UHID_GET_REPORT:
                GetReport(event.u.get_report);
                return Counted();
            case UHID_SET_REPORT:
                SetReport(event.u.set_report);
                return Counted();
            default:  // start, stop, open, close: nothing to do
                return true;
        }
    }

    const Traffic& traffic() const { return traffic_; }

private:
    bool Counted() {
        traffic_.Mark();
        return !options_.vanishAfter || traffic_.reports() < *options_.vanishAfter;
    }

    bool Output(const std::uint8_t* data, std::size_t size) {
        const bool ok = loader_.HandleOutput(std::span<const std::uint8_t>(data, size));
        traffic_.refusedOut += ok ? 0 : 1;
        return ok;
    }

    void GetReport(const uhid_get_report_req& req) {
        uhid_event reply{};
        reply.type = UHID_GET_REPORT_REPLY;
        auto& answer = reply.u.get_report_reply;
        answer.id = req.id;
        // The kernel copies the reply to the caller's buffer from its first byte, so the reply
        // carries the report ID in front, as the caller's buffer does.
        std::uint8_t report[vantor::kReportSize] = {req.rnum};
        if (req.rtype == UHID_INPUT_REPORT && loader_.HandleInput(report)) {
            answer.err = 0;
            answer.size = sizeof report;
            std::memcpy(answer.data, report, sizeof report);
            ++traffic_.controlIn;
        } else {
            answer.err = EIO;
            ++traffic_.refusedIn;
        }
        WriteEvent(uhid_, reply);
    }

    void SetReport(const uhid_set_report_req& req) {
        uhid_event reply{};
        reply.type = UHID_SET_REPORT_REPLY;
        reply.u.set_report_reply.id = req.id;
        const bool ok = req.rtype == UHID_OUTPUT_REPORT && Output(req.data, req.size);
        ++traffic_.controlOut;
        reply.u.set_report_reply.err = ok ? 0 : EIO;
        WriteEvent(uhid_, reply);
    }

    int uhid_;
    vantor::sim::SimLoader& loader_;
    const Options& options_;
    Traffic traffic_;
};

}  // namespace

int main(int argc, char** argv) {
    const Options options = vantor::kernel_test::Parse(argc, argv, kProgram, false);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

    const int uhid = open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (uhid < 0 || signalFd < 0) {
        std::fprintf(stderr, "uhid_loader: /dev/uhid: %s\n", std::strerror(errno));
        return 1;
    }

    vantor::kernel_test::RealTime(kProgram, 50);

    vantor::sim::SimLoader loader;
    vantor::kernel_test::SetUp(loader, options);
    if (!Create(uhid, options)) {
        return 1;
    }

    Loop loop(uhid, loader, options);
    const char* why = "stopped";
    for (bool running = true; running;) {
        pollfd fds[2] = {{uhid, POLLIN, 0}, {signalFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            why = "poll failed";
            break;
        }
        if (fds[1].revents & POLLIN) {
            break;
        }
        if (fds[0].revents & POLLIN) {
            uhid_event event{};
            const ssize_t n = read(uhid, &event, sizeof event);
            if (n <= 0) {
                why = "uhid read failed";
                break;
            }
            if (!loop.Handle(event)) {
                why = "vanished";
                running = false;
            }
        }
    }
    Destroy(uhid);
    close(uhid);

    vantor::kernel_test::PrintSummary(kProgram, options, why, loader, loop.traffic());
    return vantor::kernel_test::Dump(kProgram, loader, options) ? 0 : 1;
}
