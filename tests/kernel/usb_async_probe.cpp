// libusb's synchronous control transfer against its asynchronous one, on a loader's control pipe
// in the test machine: the same Set_Report (a version query's output report) N times each way,
// in turns, timed by the machine's clock. Apart from the tool's code but for the report's bytes.
//
//   usb_async_probe BUS DEVICE N
//
// Prints "sync: N transfers, U us per transfer" and "async: ..." (the better of two turns each)
// and exits 0; 1 when a transfer fails or the device can't be opened, 2 for bad arguments.

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "device/loader_report.h"

namespace {

constexpr std::uint8_t kToInterface = 0x21;  // class request to an interface, host to device
constexpr std::uint8_t kSetReport = 0x09;
constexpr std::uint16_t kOutputReport = 0x0200;
constexpr unsigned kTimeoutMs = 1000;

struct Probe {
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    vantor::LoaderReport report = vantor::LoaderReport::Make(vantor::CMD_READ_VERSION);

    bool Sync() {
        // The device numbers no report: the ID byte stays off the wire.
        return libusb_control_transfer(handle, kToInterface, kSetReport, kOutputReport, 0,
                                       report.bytes.data() + 1, vantor::kReportSize - 1,
                                       kTimeoutMs) == static_cast<int>(vantor::kReportSize - 1);
    }

    // One transfer, submitted and waited for through the event loop.
    bool Async(libusb_transfer* transfer, unsigned char* buffer) {
        int completed = 0;
        libusb_fill_control_setup(buffer, kToInterface, kSetReport, kOutputReport, 0,
                                  vantor::kReportSize - 1);
        std::copy_n(report.bytes.data() + 1, vantor::kReportSize - 1,
                    buffer + LIBUSB_CONTROL_SETUP_SIZE);
        libusb_fill_control_transfer(
            transfer, handle, buffer,
            [](libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; }, &completed,
            kTimeoutMs);
        if (libusb_submit_transfer(transfer) != 0) {
            return false;
        }
        while (!completed) {
            if (libusb_handle_events_completed(context, &completed) != 0) {
                libusb_cancel_transfer(transfer);
                while (!completed) {
                    libusb_handle_events_completed(context, &completed);
                }
                return false;
            }
        }
        return transfer->status == LIBUSB_TRANSFER_COMPLETED &&
               transfer->actual_length == static_cast<int>(vantor::kReportSize - 1);
    }
};

double MicrosPer(std::chrono::steady_clock::time_point start, long count) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
               .count() /
           static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: usb_async_probe BUS DEVICE N\n");
        return 2;
    }
    const long bus = std::strtol(argv[1], nullptr, 10);
    const long address = std::strtol(argv[2], nullptr, 10);
    const long count = std::strtol(argv[3], nullptr, 10);
    if (count < 1) {
        std::fprintf(stderr, "usb_async_probe: N must be at least 1\n");
        return 2;
    }
    Probe probe;
    if (libusb_init(&probe.context) != 0) {
        std::fprintf(stderr, "usb_async_probe: libusb_init failed\n");
        return 1;
    }
    libusb_device** list = nullptr;
    const ssize_t devices = libusb_get_device_list(probe.context, &list);
    for (ssize_t i = 0; i < devices; ++i) {
        if (libusb_get_bus_number(list[i]) == bus &&
            libusb_get_device_address(list[i]) == address &&
            libusb_open(list[i], &probe.handle) != 0) {
            probe.handle = nullptr;
        }
    }
    libusb_free_device_list(list, 1);
    int status = 1;
    if (probe.handle != nullptr) {
        libusb_set_auto_detach_kernel_driver(probe.handle, 1);
        if (libusb_claim_interface(probe.handle, 0) == 0) {
            libusb_transfer* transfer = libusb_alloc_transfer(0);
            unsigned char buffer[LIBUSB_CONTROL_SETUP_SIZE + vantor::kReportSize];
            double sync = 1e300;
            double async = 1e300;
            bool ok = transfer != nullptr;
            for (int turn = 0; turn < 2 && ok; ++turn) {
                auto start = std::chrono::steady_clock::now();
                for (long i = 0; i < count && ok; ++i) {
                    ok = probe.Sync();
                }
                sync = std::min(sync, MicrosPer(start, count));
                start = std::chrono::steady_clock::now();
                for (long i = 0; i < count && ok; ++i) {
                    ok = probe.Async(transfer, buffer);
                }
                async = std::min(async, MicrosPer(start, count));
            }
            if (ok) {
                std::printf("sync: %ld transfers, %.1f us per transfer\n", count, sync);
                std::printf("async: %ld transfers, %.1f us per transfer\n", count, async);
                status = 0;
            } else {
                std::fprintf(stderr, "usb_async_probe: a transfer failed\n");
            }
            libusb_free_transfer(transfer);
            libusb_release_interface(probe.handle, 0);  // the kernel's driver takes it back
        }
        libusb_close(probe.handle);
    } else {
        std::fprintf(stderr, "usb_async_probe: no device %ld:%ld to open\n", bus, address);
    }
    libusb_exit(probe.context);
    return status;
}
