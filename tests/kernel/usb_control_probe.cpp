// The control-pipe backend (libusb) against a loader in the test machine, apart from the command
// line: it finds the loader as the tool's discovery does, reads its version, times N more version
// exchanges and, with --flash, runs the download job over it. It closes every handle before it
// exits, so the kernel's driver gets the interface back.
//
//   usb_control_probe [--exchanges N] [--flash IMAGE]
//
// Prints "loader PATH VVVV:PPPP version 'TEXT'", then a line per part, and exits 0; 3 when no
// loader is found, 4 when one is there but this user may not open it (with the system's words),
// 1 when an exchange or the flash fails, 2 for bad arguments or no libusb.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/discovery.h"
#include "device/linux/usb_control_host.h"
#include "device/loader_device.h"
#include "download/download_job.h"

namespace {

// Counts the reports that go through the backend, for the time per report.
class CountingHandle : public vantor::HidHandle {
public:
    CountingHandle(std::shared_ptr<vantor::HidHandle> inner, std::uint64_t& count)
        : inner_(std::move(inner)), count_(count) {}
    std::optional<vantor::HidAttributes> Attributes() override { return inner_->Attributes(); }
    bool SetOutputReport(std::span<const std::uint8_t> report) override {
        ++count_;
        return inner_->SetOutputReport(report);
    }
    bool GetInputReport(std::span<std::uint8_t> report) override {
        ++count_;
        return inner_->GetInputReport(report);
    }

private:
    std::shared_ptr<vantor::HidHandle> inner_;
    std::uint64_t& count_;
};

class CountingHost : public vantor::HidHost {
public:
    explicit CountingHost(vantor::HidHost& inner) : inner_(inner) {}
    std::unique_ptr<vantor::HidInterfaceSet> PresentInterfaces() override {
        return inner_.PresentInterfaces();
    }
    vantor::HidOpenResult Open(const vantor::HidPath& path, vantor::HidAccess access) override {
        vantor::HidOpenResult opened = inner_.Open(path, access);
        if (opened.handle) {
            opened.handle = std::make_shared<CountingHandle>(std::move(opened.handle), reports);
        }
        return opened;
    }

    std::uint64_t reports = 0;

private:
    vantor::HidHost& inner_;
};

class QuietEvents : public vantor::DownloadEvents {
public:
    void Advanced(unsigned, std::int32_t) override {}
};

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (const wchar_t c : text) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    long exchanges = 0;
    const char* image = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--exchanges" && i + 1 < argc) {
            exchanges = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--flash" && i + 1 < argc) {
            image = argv[++i];
        } else {
            std::fprintf(stderr, "usage: usb_control_probe [--exchanges N] [--flash IMAGE]\n");
            return 2;
        }
    }

    vantor::UsbControlHost host;
    if (!host.Available()) {
        std::printf("usb_control_probe: libusb: %s\n", host.InitError().c_str());
        return 2;
    }
    const auto loaders = vantor::ListLoaderInterfaces(host);
    if (loaders.empty()) {
        std::printf("usb_control_probe: no loader\n");
        return 3;
    }
    if (!loaders.front().accessible) {
        std::printf("usb_control_probe: %s (permission denied: %s)\n", loaders.front().path.c_str(),
                    loaders.front().openError.permissionDenied ? "yes" : "no");
        return loaders.front().openError.permissionDenied ? 4 : 1;
    }

    int status = 0;
    {
        CountingHost counting(host);
        vantor::LoaderDevice device(counting);
        if (!vantor::FindLoaderDevice(device)) {
            const auto probe = host.Open(loaders.front().path, vantor::HidAccess::Probe);
            std::printf("usb_control_probe: could not open %s: %s\n", loaders.front().path.c_str(),
                        probe.error.message.c_str());
            return 1;
        }
        const auto version = vantor::ReadFirmwareVersion(device);
        std::printf("loader %s %04X:%04X version '%s'\n", loaders.front().path.c_str(),
                    loaders.front().attributes.vendorId, loaders.front().attributes.productId,
                    version ? Narrow(*version).c_str() : "(no answer)");
        if (!version) {
            status = 1;
        }

        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < exchanges && status == 0; ++i) {
            if (vantor::ReadFirmwareVersion(device) != version) {
                std::printf("usb_control_probe: exchange %ld failed\n", i + 1);
                status = 1;
            }
        }
        if (exchanges > 0 && status == 0) {
            const double seconds = Since(start);
            std::printf("%ld exchanges in %.3f s: %.0f reports/s\n", exchanges, seconds,
                        seconds > 0 ? 2.0 * static_cast<double>(exchanges) / seconds : 0.0);
        }

        if (image != nullptr && status == 0) {
            std::ifstream in(image, std::ios::binary);
            const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                                  std::istreambuf_iterator<char>());
            vantor::JobFlags flags;
            flags.connected = true;
            QuietEvents events;
            vantor::DownloadDetails details;
            const std::uint64_t before = counting.reports;
            const auto flashStart = std::chrono::steady_clock::now();
            const auto outcome = vantor::DownloadImage({bytes, device, flags, events}, &details);
            const double seconds = Since(flashStart);
            const bool finished = outcome == vantor::DownloadOutcome::Finished;
            const auto reports = counting.reports - before;
            std::printf(
                "flash of %zu bytes %s in %.3f s: %llu blocks written, signature %s; "
                "%llu reports, %.3f ms per report\n",
                bytes.size(), finished ? "finished" : "failed", seconds,
                static_cast<unsigned long long>(details.blocksWritten),
                details.signatureMatched ? "confirmed" : "not confirmed",
                static_cast<unsigned long long>(reports),
                reports ? 1e3 * seconds / static_cast<double>(reports) : 0.0);
            if (!finished || !details.signatureMatched) {
                status = 1;
            }
        }
    }  // every handle closed here: the interface goes back to the kernel's driver
    return status;
}
