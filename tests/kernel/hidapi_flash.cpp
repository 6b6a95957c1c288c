// The baseline for the flash figures: the same download job as the tool's (set-address where the
// write pointer is not already there, one report per 60-byte block, erased blocks skipped, burn,
// then up to three signature polls 10 ms apart) with every report sent through hidapi's hidraw
// backend, hid_write and hid_get_input_report, instead of the tool's own hosts. Only the reports
// are built with the tool's code; the I/O is hidapi's alone.
//
//   hidapi_flash /dev/hidrawN IMAGE
//
// Prints "hidapi flash: N reports in S s, M ms per report" and exits 0 when the device answers
// with the image's signature; 1 when a call fails or the signature is wrong, 2 for bad arguments.

#include <hidapi/hidapi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <thread>
#include <vector>

#include "device/loader_report.h"

namespace {

using vantor::LoaderReport;

struct Device {
    hid_device* handle = nullptr;
    unsigned long long reports = 0;

    bool Send(const LoaderReport& report) {
        ++reports;
        return hid_write(handle, report.bytes.data(), report.bytes.size()) ==
               static_cast<int>(report.bytes.size());
    }
    bool Fetch(LoaderReport& report) {
        ++reports;
        report.bytes.fill(0);  // report ID 0: the device numbers none
        return hid_get_input_report(handle, report.bytes.data(), report.bytes.size()) > 0;
    }
};

bool Erased(std::span<const std::uint8_t> block) {
    return std::all_of(block.begin(), block.end(),
                       [](std::uint8_t b) { return b == vantor::kErasedByte; });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: hidapi_flash /dev/hidrawN IMAGE\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::vector<std::uint8_t> image;
    if (in) {
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!in || image.empty() || image.size() > vantor::kAddressSpace) {
        std::fprintf(stderr, "hidapi_flash: can't use %s as an image\n", argv[2]);
        return 2;
    }
    if (hid_init() != 0) {
        std::fprintf(stderr, "hidapi_flash: hid_init failed\n");
        return 1;
    }
    Device device;
    device.handle = hid_open_path(argv[1]);
    if (device.handle == nullptr) {
        std::fprintf(stderr, "hidapi_flash: can't open %s: %ls\n", argv[1], hid_error(nullptr));
        hid_exit();
        return 1;
    }

    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    long long expected = -1;  // where the device's write pointer is, once known
    for (std::size_t offset = 0; ok && offset < image.size(); offset += vantor::kBlockSize) {
        std::array<std::uint8_t, vantor::kBlockSize> block;
        block.fill(vantor::kErasedByte);
        const std::size_t length = std::min(vantor::kBlockSize, image.size() - offset);
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), length, block.begin());
        if (Erased(block)) {
            continue;
        }
        const auto address = static_cast<std::int32_t>(offset);
        if (expected != address) {
            ok = device.Send(LoaderReport::Make(vantor::CMD_SET_ADDRESS, address));
        }
        ok = ok && device.Send(LoaderReport::Make(vantor::CMD_WRITE_BLOCK, address, block));
        expected = address + static_cast<long long>(vantor::kBlockSize);
    }
    ok = ok && device.Send(LoaderReport::Make(vantor::CMD_BURN, 0, vantor::kBurnParameters));
    std::uint32_t wanted = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        wanted = (wanted << 8) | (i < image.size() ? image[i] : vantor::kErasedByte);
    }
    bool matched = false;
    for (int poll = 0; ok && !matched && poll < 3; ++poll) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        LoaderReport answer;
        ok = device.Send(LoaderReport::Make(vantor::CMD_READ_SIGNATURE)) && device.Fetch(answer);
        const auto r = answer.response();
        matched = ok && ((std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) |
                         (std::uint32_t{r[2]} << 8) | r[3]) == wanted;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
        std::fprintf(stderr, "hidapi_flash: a report failed after %llu: %ls\n", device.reports,
                     hid_error(device.handle));
    }
    hid_close(device.handle);
    hid_exit();
    if (!ok || !matched) {
        std::fprintf(stderr, "hidapi_flash: %s\n", ok ? "signature mismatch" : "failed");
        return 1;
    }
    std::printf("hidapi flash: %llu reports in %.3f s, %.3f ms per report\n", device.reports,
                seconds, seconds * 1e3 / static_cast<double>(device.reports));
    return 0;
}
