#pragma once
// What the two test loaders of the kernel tests share: the loader's report descriptor, their
// command line, the set-up of the simulated loader behind them, and the summary they print on the
// way out. uhid_loader puts that loader on /dev/uhid; usb_loader puts it on a USB device controller
// as a FunctionFS device.

#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "sim/sim_loader.h"

namespace vantor::kernel_test {

// Usage page 0xFF00, one application collection with 64 opaque bytes in and 64 out, no report IDs:
// the shape of the loader's interface. Without report IDs the kernel still carries the ID byte 0
// in front of every report, which is how the tool sends and fetches its 65-byte reports.
inline constexpr std::uint8_t kReportDescriptor[] = {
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

struct Options {
    std::string name;
    std::uint16_t vendorId = 0x0547;
    std::uint16_t productId = 0x6686;
    std::optional<std::string> version;
    std::optional<std::uint64_t> vanishAfter;
    bool failFetches = false;  // every input report is refused
    std::string dumpFile;
    std::size_t dumpLength = 0;
    // usb_loader only
    bool outEndpoint = false;  // variant B: an interrupt OUT endpoint beside the interrupt IN one
    std::string udc;           // empty: the first controller that is free
};

[[noreturn]] inline void Usage(const char* program, const char* why, const char* extra) {
    std::fprintf(stderr,
                 "%s: %s\nusage: %s --name NAME [--vid ID] [--pid ID] [--version TEXT] "
                 "[--vanish-after N] [--fail-fetches 1] [--dump FILE --dump-length N]%s\n",
                 program, why, program, extra);
    std::exit(2);
}

// Parses the shared options, and --out-endpoint and --udc when `usb` is set. The name becomes a
// directory name in configfs and a mount point, so it is kept to letters, digits, '-' and '_'.
inline Options Parse(int argc, char** argv, const char* program, bool usb) {
    const char* extra = usb ? " [--out-endpoint 0|1] [--udc NAME]" : "";
    const auto number = [&](const char* text, std::uint64_t max) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(text, &end, 0);
        if (errno != 0 || end == text || *end != '\0' || value > max) {
            Usage(program, "bad number", extra);
        }
        return static_cast<std::uint64_t>(value);
    };
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) {
            Usage(program, "missing value", extra);
        }
        const char* value = argv[++i];
        if (arg == "--name") {
            options.name = value;
        } else if (arg == "--vid") {
            options.vendorId = static_cast<std::uint16_t>(number(value, 0xFFFF));
        } else if (arg == "--pid") {
            options.productId = static_cast<std::uint16_t>(number(value, 0xFFFF));
        } else if (arg == "--version") {
            options.version = value;
        } else if (arg == "--vanish-after") {
            options.vanishAfter = number(value, UINT64_MAX);
        } else if (arg == "--fail-fetches") {
            options.failFetches = number(value, 1) == 1;
        } else if (arg == "--dump") {
            options.dumpFile = value;
        } else if (arg == "--dump-length") {
            options.dumpLength = number(value, kAddressSpace);
        } else if (usb && arg == "--out-endpoint") {
            options.outEndpoint = number(value, 1) == 1;
        } else if (usb && arg == "--udc") {
            options.udc = value;
        } else {
            Usage(program, "unknown option", extra);
        }
    }
    const bool plain = !options.name.empty() && options.name.size() <= 32 &&
                       options.name.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") ==
                           std::string::npos;
    if (!plain) {
        Usage(program, "--name takes 1 to 32 letters, digits, '-' or '_'", extra);
    }
    if (options.udc.find('/') != std::string::npos) {
        Usage(program, "bad --udc", extra);
    }
    return options;
}

inline void SetUp(sim::SimLoader& loader, const Options& options) {
    loader.SetLogging(false);  // a long flash would otherwise keep every report in memory
    if (options.version) {
        loader.SetVersion(*options.version);
    }
    loader.FailFetches(options.failFetches);
}

// The device side has to take each report before the host's call returns (see the programs for
// why); on the machine's single CPU a real-time task runs ahead of every ordinary one.
inline void RealTime(const char* program, int priority) {
    sched_param realtime{};
    realtime.sched_priority = priority;
    if (sched_setscheduler(0, SCHED_FIFO, &realtime) != 0) {
        std::fprintf(stderr, "%s: SCHED_FIFO: %s (reports may be lost or reordered)\n", program,
                     std::strerror(errno));
    }
}

// Which way each report came, and the time from the first report to the last: the figures a
// scenario prints. "Control" is what Windows' HID class driver uses for both directions.
struct Traffic {
    std::uint64_t controlOut = 0;    // output reports as Set_Report (USB: on ep0)
    std::uint64_t interruptOut = 0;  // output reports on the interrupt path (USB: the OUT endpoint)
    std::uint64_t controlIn = 0;     // input reports answered to Get_Report
    std::uint64_t refusedIn = 0;     // Get_Report refused (USB: stalled)
    std::uint64_t refusedOut = 0;    // output reports the device model refused
    std::chrono::steady_clock::time_point first{};
    std::chrono::steady_clock::time_point last{};

    std::uint64_t reports() const { return controlOut + interruptOut + controlIn + refusedIn; }
    // Called after each report is counted.
    void Mark() {
        last = std::chrono::steady_clock::now();
        if (reports() == 1) {
            first = last;
        }
    }
};

// One line the kernel tests grep ("NAME: WHY after N reports, B burns, E protocol errors"), one
// line with the pipes, then every protocol error the device model saw.
inline void PrintSummary(const char* program, const Options& options, const char* why,
                         const sim::SimLoader& loader, const Traffic& traffic) {
    const auto errors = loader.ProtocolErrors();
    std::printf("%s %s: %s after %llu reports, %llu burns, %zu protocol errors\n", program,
                options.name.c_str(), why, static_cast<unsigned long long>(traffic.reports()),
                static_cast<unsigned long long>(loader.Burns()), errors.size());
    const long long span =
        std::chrono::duration_cast<std::chrono::microseconds>(traffic.last - traffic.first).count();
    // The first and the last report on the machine's monotonic clock too, so the figures can
    // take the span of several loaders flashed at once from the earliest to the latest.
    const auto monotonicUs = [](std::chrono::steady_clock::time_point t) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
    };
    std::printf(
        "%s %s: pipes set_report=%llu interrupt_out=%llu get_report=%llu get_report_refused=%llu "
        "output_refused=%llu span_us=%lld first_us=%lld last_us=%lld\n",
        program, options.name.c_str(), static_cast<unsigned long long>(traffic.controlOut),
        static_cast<unsigned long long>(traffic.interruptOut),
        static_cast<unsigned long long>(traffic.controlIn),
        static_cast<unsigned long long>(traffic.refusedIn),
        static_cast<unsigned long long>(traffic.refusedOut), span, monotonicUs(traffic.first),
        monotonicUs(traffic.last));
    for (const auto& error : errors) {
        std::printf("%s %s: protocol error: %s\n", program, options.name.c_str(), error.c_str());
    }
    std::fflush(stdout);
}

// Writes the first --dump-length bytes of the flash to the --dump file.
inline bool Dump(const char* program, const sim::SimLoader& loader, const Options& options) {
    if (options.dumpFile.empty()) {
        return true;
    }
    const auto flash = loader.Flash(0, options.dumpLength);
    FILE* file = std::fopen(options.dumpFile.c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "%s: %s: %s\n", program, options.dumpFile.c_str(),
                     std::strerror(errno));
        return false;
    }
    const bool ok = std::fwrite(flash.data(), 1, flash.size(), file) == flash.size();
    return std::fclose(file) == 0 && ok;
}

}  // namespace vantor::kernel_test
