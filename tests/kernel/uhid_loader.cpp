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
// destroys the device, as if it had been pulled out). On the way out it prints one summary line
// and every protocol error the device model saw, and writes the first --dump-length bytes of its
// flash to the --dump file.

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
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "sim/sim_loader.h"

namespace {

// Usage page 0xFF00, one application collection with 64 opaque bytes in and 64 out, no report IDs:
// the shape of the loader's interface. Without report IDs the kernel still carries the ID byte 0
// in front of every report, which is how the tool sends and fetches its 65-byte reports.
constexpr std::uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF,  // usage page (vendor 0xFF00)
    0x09, 0x01,        // usage 1
    0xA1, 0x01,        // collection (application)
    0x15, 0x00,        //   logical minimum 0
    0x26, 0xFF, 0x00,  //   logical maximum 255
    0x75, 0x08,        //   report size 8 bits
    0x95, 0x40,        //   report count 64
    0x09, 0x01,        //   usage 1
    0x81, 0x02,        //   input (data, variable, absolute)
    0x95, 0x40,        //   report count 64
    0x09, 0x02,        //   usage 2
    0x91, 0x02,        //   output (data, variable, absolute)
    0xC0,              // end collection
};

constexpr std::uint16_t kBusUsb = 0x03;

struct Options {
    std::string name = "vantor-uhid-loader";
    std::uint16_t vendorId = 0x0547;
    std::uint16_t productId = 0x6686;
    std::optional<std::string> version;
    std::optional<std::uint64_t> vanishAfter;
    bool failFetches = false;  // every input report is refused (the reply carries an error)
    std::string dumpFile;
    std::size_t dumpLength = 0;
};

[[noreturn]] void Usage(const char* why) {
    std::fprintf(
        stderr,
        "uhid_loader: %s\nusage: uhid_loader --name NAME [--vid ID] [--pid ID] "
        "[--version TEXT] [--vanish-after N] [--fail-fetches 1] [--dump FILE --dump-length N]\n",
        why);
    std::exit(2);
}

std::uint64_t Number(const char* text, std::uint64_t max) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value > max) {
        Usage("bad number");
    }
    return value;
}

Options Parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) {
            Usage("missing value");
        }
        const char* value = argv[++i];
        if (arg == "--name") {
            options.name = value;
        } else if (arg == "--vid") {
            options.vendorId = static_cast<std::uint16_t>(Number(value, 0xFFFF));
        } else if (arg == "--pid") {
            options.productId = static_cast<std::uint16_t>(Number(value, 0xFFFF));
        } else if (arg == "--version") {
            options.version = value;
        } else if (arg == "--vanish-after") {
            options.vanishAfter = Number(value, UINT64_MAX);
        } else if (arg == "--fail-fetches") {
            options.failFetches = Number(value, 1) == 1;
        } else if (arg == "--dump") {
            options.dumpFile = value;
        } else if (arg == "--dump-length") {
            options.dumpLength = Number(value, vantor::kAddressSpace);
        } else {
            Usage("unknown option");
        }
    }
    return options;
}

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
    req.rd_size = sizeof kReportDescriptor;
    std::memcpy(req.rd_data, kReportDescriptor, sizeof kReportDescriptor);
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
            case UHID_OUTPUT:
                Output(event.u.output.data, event.u.output.size);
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

    std::uint64_t reports() const { return reports_; }

private:
    bool Counted() {
        ++reports_;
        return !options_.vanishAfter || reports_ < *options_.vanishAfter;
    }

    bool Output(const std::uint8_t* data, std::size_t size) {
        return loader_.HandleOutput(std::span<const std::uint8_t>(data, size));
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
        } else {
            answer.err = EIO;
        }
        WriteEvent(uhid_, reply);
    }

    void SetReport(const uhid_set_report_req& req) {
        uhid_event reply{};
        reply.type = UHID_SET_REPORT_REPLY;
        reply.u.set_report_reply.id = req.id;
        const bool ok = req.rtype == UHID_OUTPUT_REPORT && Output(req.data, req.size);
        reply.u.set_report_reply.err = ok ? 0 : EIO;
        WriteEvent(uhid_, reply);
    }

    int uhid_;
    vantor::sim::SimLoader& loader_;
    const Options& options_;
    std::uint64_t reports_ = 0;
};

bool Dump(const vantor::sim::SimLoader& loader, const Options& options) {
    if (options.dumpFile.empty()) {
        return true;
    }
    const auto flash = loader.Flash(0, options.dumpLength);
    FILE* file = std::fopen(options.dumpFile.c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "uhid_loader: %s: %s\n", options.dumpFile.c_str(),
                     std::strerror(errno));
        return false;
    }
    const bool ok = std::fwrite(flash.data(), 1, flash.size(), file) == flash.size();
    return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);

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

    sched_param realtime{};
    realtime.sched_priority = 50;
    if (sched_setscheduler(0, SCHED_FIFO, &realtime) != 0) {
        std::fprintf(stderr, "uhid_loader: SCHED_FIFO: %s (reports may be dropped)\n",
                     std::strerror(errno));
    }

    vantor::sim::SimLoader loader;
    loader.SetLogging(false);  // a long flash would otherwise keep every report in memory
    if (options.version) {
        loader.SetVersion(*options.version);
    }
    loader.FailFetches(options.failFetches);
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

    const auto errors = loader.ProtocolErrors();
    std::printf("uhid_loader %s: %s after %llu reports, %llu burns, %zu protocol errors\n",
                options.name.c_str(), why, static_cast<unsigned long long>(loop.reports()),
                static_cast<unsigned long long>(loader.Burns()), errors.size());
    for (const auto& error : errors) {
        std::printf("uhid_loader %s: protocol error: %s\n", options.name.c_str(), error.c_str());
    }
    std::fflush(stdout);
    return Dump(loader, options) ? 0 : 1;
}
