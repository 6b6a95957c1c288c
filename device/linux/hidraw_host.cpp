#include "device/linux/hidraw_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/linux/unique_fd.h"
#include "device/port_path.h"
#include "platform/system_error.h"

// Set_Report / Get_Report on the control pipe arrived in kernel 5.11; older headers lack them.
// The layout is the documented one: read+write direction, type 'H', numbers 0x0B and 0x0A, the
// buffer length as size.
#ifndef HIDIOCSOUTPUT
#define HIDIOCSOUTPUT(len) _IOC(_IOC_WRITE | _IOC_READ, 'H', 0x0B, len)
#endif
#ifndef HIDIOCGINPUT
#define HIDIOCGINPUT(len) _IOC(_IOC_WRITE | _IOC_READ, 'H', 0x0A, len)
#endif

namespace vantor {
namespace {

// The reports the tool exchanges are 65 bytes; the ioctl numbers carry the length, so each length
// is its own request. Nothing longer is ever needed.
constexpr std::size_t kMaxReport = 65;

int RetryIoctl(int fd, unsigned long request, void* arg) {
    int result;
    do {
        result = ::ioctl(fd, request, arg);
    } while (result < 0 && errno == EINTR);
    return result;
}

class HidrawHandle : public HidHandle {
public:
    explicit HidrawHandle(UniqueFd fd) : fd_(std::move(fd)) {}

    std::optional<HidAttributes> Attributes() override {
        hidraw_devinfo info{};
        if (RetryIoctl(fd_.get(), HIDIOCGRAWINFO, &info) < 0) {
            return std::nullopt;
        }
        // The kernel hands the identifiers out as signed 16-bit fields.
        return HidAttributes{static_cast<std::uint16_t>(info.vendor),
                             static_cast<std::uint16_t>(info.product), 0};
    }

    bool SetOutputReport(std::span<const std::uint8_t> report) override {
        if (report.empty() || report.size() > kMaxReport) {
            return false;
        }
        // The request is read+write in the kernel's books, so it takes a writable buffer.
        std::array<std::uint8_t, kMaxReport> buffer{};
        std::copy(report.begin(), report.end(), buffer.begin());
        return RetryIoctl(fd_.get(), HIDIOCSOUTPUT(report.size()), buffer.data()) >= 0;
    }

    bool GetInputReport(std::span<std::uint8_t> report) override {
        if (report.empty() || report.size() > kMaxReport) {
            return false;
        }
        return RetryIoctl(fd_.get(), HIDIOCGINPUT(report.size()), report.data()) >= 0;
    }

private:
    UniqueFd fd_;
};

// The value of KEY=value in a uevent file; empty when absent.
std::string UeventValue(const std::string& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
            line[key.size()] == '=') {
            return line.substr(key.size() + 1);
        }
    }
    return {};
}

// Closes a directory stream on every way out of a scan.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

struct Node {
    unsigned number;
    HidPath path;
    std::optional<HidAttributes> ids;
    std::optional<std::string> port;
};

// The USB port of the device a hidraw node belongs to, from where sysfs puts the node's HID device
// ("/sys/devices/.../usb1/1-1/1-1.3/1-1.3:1.0/0003:0547:6686.0001"); none off USB, and
// kPortUnreadable when sysfs would not say where the node lies.
std::optional<std::string> PortOfNode(const std::string& sysDir) {
    char resolved[PATH_MAX];
    if (::realpath((sysDir + "/device").c_str(), resolved) == nullptr) {
        return std::string(kPortUnreadable);
    }
    return UsbPortOfSysfsPath(resolved);
}

class HidrawInterfaceSet : public HidInterfaceSet {
public:
    explicit HidrawInterfaceSet(std::vector<Node> nodes) : nodes_(std::move(nodes)) {}
    std::optional<HidPath> Path(unsigned index, bool& end) override {
        end = index >= nodes_.size();
        if (end) {
            return std::nullopt;
        }
        return nodes_[index].path;
    }
    std::optional<HidAttributes> IdsWithoutOpening(unsigned index) override {
        return index < nodes_.size() ? nodes_[index].ids : std::nullopt;
    }
    std::optional<std::string> PortPath(unsigned index) override {
        return index < nodes_.size() ? nodes_[index].port : std::nullopt;
    }

private:
    std::vector<Node> nodes_;
};

// HID_ID=0003:00000547:00006686 (bus:vendor:product) in the parent HID device's uevent.
std::optional<HidAttributes> ParseHidId(const std::string& value) {
    unsigned bus = 0, vendor = 0, product = 0;
    if (std::sscanf(value.c_str(), "%x:%x:%x", &bus, &vendor, &product) != 3 || vendor > 0xFFFF ||
        product > 0xFFFF) {
        return std::nullopt;
    }
    return HidAttributes{static_cast<std::uint16_t>(vendor), static_cast<std::uint16_t>(product),
                         0};
}

}  // namespace

HidrawHost::HidrawHost(std::string classDir) : classDir_(std::move(classDir)) {}

std::unique_ptr<HidInterfaceSet> HidrawHost::PresentInterfaces() {
    std::vector<Node> nodes;
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(classDir_.c_str()));
    if (!dir) {
        // No hidraw class at all (module not loaded, no HID device ever seen): no interfaces.
        if (errno == ENOENT) {
            return std::make_unique<HidrawInterfaceSet>(std::move(nodes));
        }
        return nullptr;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        unsigned number = 0;
        char tail = 0;
        if (std::sscanf(entry->d_name, "hidraw%u%c", &number, &tail) != 1) {
            continue;
        }
        const std::string sys = classDir_ + "/" + entry->d_name;
        // The node's name as udev gives it; a name with a slash would leave /dev, so it is not
        // taken from sysfs.
        std::string devName = UeventValue(sys + "/uevent", "DEVNAME");
        if (devName.empty() || devName.find('/') != std::string::npos || devName == "..") {
            devName = entry->d_name;
        }
        nodes.push_back(Node{number, "/dev/" + devName,
                             ParseHidId(UeventValue(sys + "/device/uevent", "HID_ID")),
                             PortOfNode(sys)});
    }
    // readdir has no order; enumerate as the kernel numbered the nodes.
    std::sort(nodes.begin(), nodes.end(),
              [](const Node& a, const Node& b) { return a.number < b.number; });
    return std::make_unique<HidrawInterfaceSet>(std::move(nodes));
}

HidOpenResult HidrawHost::Open(const HidPath& path, HidAccess access) {
    // A probe needs no more than reading the identifiers, which any open descriptor allows; the
    // write and read handles get the direction their reports travel.
    const int flags = access == HidAccess::Write ? O_WRONLY : O_RDONLY;
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        const int error = errno;
        return {nullptr,
                {error == EACCES || error == EPERM,
                 path + ": " + platform::SystemErrorText(platform::ErrnoError(error))}};
    }
    return {std::make_shared<HidrawHandle>(std::move(fd)), {}};
}

}  // namespace vantor
