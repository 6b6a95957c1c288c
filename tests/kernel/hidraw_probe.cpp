// The three hidraw calls the Linux backend is built on, made by hand against one node: the
// identifiers (HIDIOCGRAWINFO), an output report (HIDIOCSOUTPUT) and an input report
// (HIDIOCGINPUT), with the version query as the exchange. It shows what the kernel itself does
// with 65-byte reports on a device without report IDs, apart from any code of the tool.
//
//   hidraw_probe /dev/hidrawN [REPEAT]
// prints "bus BBBB vid VVVV pid PPPP version 'TEXT'" and exits 0, or names the call that failed.
// With REPEAT it then times that many more version exchanges and prints a second line with the
// rate: what one report costs through the kernel and back.

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device/loader_report.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: hidraw_probe /dev/hidrawN [REPEAT]\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("hidraw_probe: open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    hidraw_devinfo info{};
    if (ioctl(fd, HIDIOCGRAWINFO, &info) < 0) {
        std::printf("hidraw_probe: HIDIOCGRAWINFO: %s\n", std::strerror(errno));
        return 1;
    }
    unsigned char answer[vantor::kReportSize] = {0x00};
    const auto exchange = [&] {
        auto query = vantor::LoaderReport::Make(vantor::CMD_READ_VERSION);
        const int sent = ioctl(fd, HIDIOCSOUTPUT(vantor::kReportSize), query.bytes.data());
        if (sent != static_cast<int>(vantor::kReportSize)) {
            std::printf("hidraw_probe: HIDIOCSOUTPUT returned %d: %s\n", sent,
                        std::strerror(errno));
            return false;
        }
        std::memset(answer, 0, sizeof answer);
        const int got = ioctl(fd, HIDIOCGINPUT(vantor::kReportSize), answer);
        if (got != static_cast<int>(vantor::kReportSize) || answer[0] != 0x00) {
            std::printf("hidraw_probe: HIDIOCGINPUT returned %d, report ID %u: %s\n", got,
                        answer[0], std::strerror(errno));
            return false;
        }
        return true;
    };
    if (!exchange()) {
        return 1;
    }
    const std::string text(reinterpret_cast<const char*>(answer + 1),
                           strnlen(reinterpret_cast<const char*>(answer + 1), 64));
    std::printf("bus %04X vid %04X pid %04X version '%s'\n", static_cast<unsigned>(info.bustype),
                static_cast<unsigned>(info.vendor) & 0xFFFF,
                static_cast<unsigned>(info.product) & 0xFFFF, text.c_str());
    if (argc == 3) {
        const long repeat = std::strtol(argv[2], nullptr, 10);
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < repeat; ++i) {
            if (!exchange()) {
                return 1;
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%ld exchanges in %.3f s: %.0f reports/s\n", repeat, seconds,
                    seconds > 0 ? 2.0 * static_cast<double>(repeat) / seconds : 0.0);
    }
    close(fd);
    return 0;
}
