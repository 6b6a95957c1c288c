#include "device/linux/usb_control_host.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>

#include "device/port_path.h"

namespace vantor {
namespace {

// usbhid's own bound on a control message; a loader answers in well under a millisecond.
constexpr unsigned kTimeoutMs = 5000;
constexpr std::uint8_t kHidClass = 0x03;
constexpr std::uint8_t kGetReport = 0x01;
constexpr std::uint8_t kSetReport = 0x09;
constexpr std::uint16_t kInputReport = 0x0100;
constexpr std::uint16_t kOutputReport = 0x0200;
// Class requests to the interface: host to device, and device to host.
constexpr std::uint8_t kToInterface = 0x21;
constexpr std::uint8_t kFromInterface = 0xA1;
// Report ID + 64 bytes is all the tool exchanges; USB allows at most 7 hub tiers.
constexpr std::size_t kMaxReport = 65;
constexpr std::size_t kMaxPorts = 7;

// A failed open: no handle, and libusb's reason.
HidOpenResult Fail(const std::string& path, int code) {
    std::string message = path;
    message.append(": ").append(libusb_strerror(code));
    return {nullptr, {code == LIBUSB_ERROR_ACCESS, std::move(message)}};
}

// A failed open for a reason of the tool's own finding.
HidOpenResult Fail(const std::string& path, const char* why) {
    return {nullptr, {false, path + ": " + why}};
}

using Location = UsbControlHost::Location;

std::optional<Location> LocationOf(libusb_device* device) {
    Location location;
    location.bus = libusb_get_bus_number(device);
    std::array<std::uint8_t, kMaxPorts> ports{};
    const int count = libusb_get_port_numbers(device, ports.data(), ports.size());
    if (count <= 0) {
        return std::nullopt;  // a root hub, or a topology libusb can't tell
    }
    location.ports.assign(ports.begin(), ports.begin() + count);
    return location;
}

bool SameDevice(const Location& a, const Location& b) {
    return a.bus == b.bus && a.ports == b.ports;
}

// libusb's device list, freed with the references it holds.
class DeviceList {
public:
    explicit DeviceList(libusb_context* context)
        : count_(libusb_get_device_list(context, &list_)) {}
    ~DeviceList() {
        if (list_ != nullptr) {
            libusb_free_device_list(list_, 1);
        }
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    bool ok() const { return count_ >= 0; }
    int error() const { return static_cast<int>(count_); }
    std::span<libusb_device* const> devices() const {
        return ok() ? std::span<libusb_device* const>(list_, static_cast<std::size_t>(count_))
                    : std::span<libusb_device* const>();
    }

private:
    libusb_device** list_ = nullptr;
    ssize_t count_;
};

class ConfigDescriptor {
public:
    explicit ConfigDescriptor(libusb_device* device)
        : error_(libusb_get_active_config_descriptor(device, &config_)) {}
    ~ConfigDescriptor() {
        if (config_ != nullptr) {
            libusb_free_config_descriptor(config_);
        }
    }
    ConfigDescriptor(const ConfigDescriptor&) = delete;
    ConfigDescriptor& operator=(const ConfigDescriptor&) = delete;

    const libusb_config_descriptor* get() const { return error_ == 0 ? config_ : nullptr; }
    int error() const { return error_; }

    // Whether the interface is there and is a HID interface.
    bool IsHid(std::uint8_t number) const {
        if (const auto* config = get()) {
            for (int i = 0; i < config->bNumInterfaces; ++i) {
                const libusb_interface& interface = config->interface[i];
                if (interface.num_altsetting > 0 &&
                    interface.altsetting[0].bInterfaceNumber == number) {
                    return interface.altsetting[0].bInterfaceClass == kHidClass;
                }
            }
        }
        return false;
    }

private:
    libusb_config_descriptor* config_ = nullptr;
    int error_;
};

}  // namespace

struct UsbInterfaceClaim;

// One libusb context, ended when the last handle opened in it has closed.
struct UsbContext {
    libusb_context* context = nullptr;
    UsbContext() = default;
    UsbContext(const UsbContext&) = delete;
    UsbContext& operator=(const UsbContext&) = delete;
    ~UsbContext() {
        if (context != nullptr) {
            libusb_exit(context);
        }
    }
};

struct UsbControlHost::State {
    std::mutex mutex;  // guards everything below
    std::shared_ptr<UsbContext> current;
    std::string initError;
    std::map<HidPath, std::weak_ptr<UsbInterfaceClaim>> claims;

    // The context to scan and open with. libusb learns of devices plugged in later only from
    // udevd's events, which a system without udevd never sends: while no handle is open, each
    // call starts a fresh context, which reads the devices present now. Null when libusb can't
    // start here.
    std::shared_ptr<UsbContext> Context() {
        std::lock_guard lock(mutex);
        if (current && current.use_count() > 1) {
            return current;  // a handle is open: its context stays
        }
        current.reset();
        auto fresh = std::make_shared<UsbContext>();
        if (const int result = libusb_init(&fresh->context); result != 0) {
            fresh->context = nullptr;
            initError = libusb_strerror(result);
            return nullptr;
        }
        current = fresh;
        return current;
    }
};

// One open device and, for write and read handles, the claimed interface with the kernel's driver
// detached. Holds its libusb context, so libusb outlives every handle.
struct UsbInterfaceClaim {
    UsbInterfaceClaim(std::shared_ptr<UsbContext> owner, libusb_device_handle* opened,
                      std::uint8_t number)
        : context(std::move(owner)), handle(opened), interface(number) {}
    UsbInterfaceClaim(const UsbInterfaceClaim&) = delete;
    UsbInterfaceClaim& operator=(const UsbInterfaceClaim&) = delete;
    ~UsbInterfaceClaim() {
        if (claimed) {
            libusb_release_interface(handle, interface);
        }
        // Back to the kernel: the hidraw node the operator had before the job comes back. A device
        // that went meanwhile has nothing to attach to.
        if (detached) {
            libusb_attach_kernel_driver(handle, interface);
        }
        libusb_close(handle);
    }

    std::shared_ptr<UsbContext> context;
    libusb_device_handle* handle;
    std::uint8_t interface;
    bool claimed = false;
    bool detached = false;
    std::atomic<bool> gone{false};  // a transfer found the device unplugged
};

namespace {

class UsbControlHandle : public HidHandle {
public:
    UsbControlHandle(std::shared_ptr<UsbInterfaceClaim> claim, HidAttributes attributes,
                     bool transfers)
        : claim_(std::move(claim)), attributes_(attributes), transfers_(transfers) {}

    // Asks the device for its device descriptor: libusb would answer from what it read at the
    // open, which a board swapped on the same port (same path, same identifiers) leaves standing.
    // usbfs fails every request on a handle whose device has gone, replugged or not. Any other
    // failure (a device too busy to answer in time) says nothing of its presence.
    std::optional<HidAttributes> Attributes() override {
        std::array<unsigned char, LIBUSB_DT_DEVICE_SIZE> descriptor{};
        const int done = libusb_get_descriptor(claim_->handle, LIBUSB_DT_DEVICE, 0,
                                               descriptor.data(), descriptor.size());
        if (done == LIBUSB_ERROR_NO_DEVICE) {
            claim_->gone = true;
            return std::nullopt;
        }
        if (done != static_cast<int>(descriptor.size())) {
            return attributes_;
        }
        const auto word = [&](std::size_t at) {
            return static_cast<std::uint16_t>(descriptor[at] | (descriptor[at + 1] << 8));
        };
        return HidAttributes{word(8), word(10), word(12)};
    }

    // Without report IDs the data stage is the 64 bytes after the ID byte; with them it starts
    // with the ID, as the HID class definition has it.
    bool SetOutputReport(std::span<const std::uint8_t> report) override {
        if (!transfers_ || report.empty() || report.size() > kMaxReport) {
            return false;
        }
        const std::uint8_t id = report[0];
        const auto data = id == 0 ? report.subspan(1) : report;
        std::array<unsigned char, kMaxReport> buffer{};
        std::copy(data.begin(), data.end(), buffer.begin());
        return Transfer(kToInterface, kSetReport, kOutputReport | id, buffer.data(), data.size());
    }

    bool GetInputReport(std::span<std::uint8_t> report) override {
        if (!transfers_ || report.empty() || report.size() > kMaxReport) {
            return false;
        }
        const std::uint8_t id = report[0];
        const auto data = id == 0 ? report.subspan(1) : report;
        return Transfer(kFromInterface, kGetReport, kInputReport | id, data.data(), data.size());
    }

private:
    // Only a whole report counts: a short one would leave the rest of the caller's buffer stale.
    bool Transfer(std::uint8_t type, std::uint8_t request, std::uint16_t value, unsigned char* data,
                  std::size_t length) {
        const int done =
            libusb_control_transfer(claim_->handle, type, request, value, claim_->interface, data,
                                    static_cast<std::uint16_t>(length), kTimeoutMs);
        if (done == LIBUSB_ERROR_NO_DEVICE) {
            claim_->gone = true;
        }
        return done == static_cast<int>(length);
    }

    std::shared_ptr<UsbInterfaceClaim> claim_;
    HidAttributes attributes_;
    bool transfers_;
};

struct Node {
    Location location;
    HidAttributes ids;
};

class UsbInterfaceSet : public HidInterfaceSet {
public:
    explicit UsbInterfaceSet(std::vector<Node> nodes) : nodes_(std::move(nodes)) {}
    std::optional<HidPath> Path(unsigned index, bool& end) override {
        end = index >= nodes_.size();
        if (end) {
            return std::nullopt;
        }
        return UsbControlHost::MakePath(nodes_[index].location);
    }
    // The device descriptor is cached by the kernel and libusb reads it without opening.
    std::optional<HidAttributes> IdsWithoutOpening(unsigned index) override {
        return index < nodes_.size() ? std::optional(nodes_[index].ids) : std::nullopt;
    }
    std::optional<std::string> PortPath(unsigned index) override {
        if (index >= nodes_.size()) {
            return std::nullopt;
        }
        return UsbPortOfInterfacePath(UsbControlHost::MakePath(nodes_[index].location));
    }

private:
    std::vector<Node> nodes_;
};

}  // namespace

UsbControlHost::UsbControlHost() : state_(std::make_shared<State>()) {
    state_->Context();
}

UsbControlHost::~UsbControlHost() = default;

bool UsbControlHost::Available() const {
    std::lock_guard lock(state_->mutex);
    return state_->current != nullptr;
}

std::string UsbControlHost::InitError() const {
    std::lock_guard lock(state_->mutex);
    return state_->initError;
}

std::unique_ptr<HidInterfaceSet> UsbControlHost::PresentInterfaces() {
    std::vector<Node> nodes;
    const auto context = state_->Context();
    if (!context) {
        return std::make_unique<UsbInterfaceSet>(std::move(nodes));
    }
    const DeviceList list(context->context);
    if (!list.ok()) {
        return nullptr;
    }
    for (libusb_device* device : list.devices()) {
        const auto location = LocationOf(device);
        libusb_device_descriptor descriptor{};
        if (!location || libusb_get_device_descriptor(device, &descriptor) != 0) {
            continue;
        }
        const ConfigDescriptor config(device);
        if (config.get() == nullptr) {
            continue;  // not configured (yet): nothing to talk to
        }
        for (int i = 0; i < config.get()->bNumInterfaces; ++i) {
            const libusb_interface& interface = config.get()->interface[i];
            if (interface.num_altsetting < 1 ||
                interface.altsetting[0].bInterfaceClass != kHidClass) {
                continue;
            }
            Node node{*location, {descriptor.idVendor, descriptor.idProduct, descriptor.bcdDevice}};
            node.location.configuration = config.get()->bConfigurationValue;
            node.location.interface = interface.altsetting[0].bInterfaceNumber;
            if (!Gone(MakePath(node.location))) {
                nodes.push_back(std::move(node));
            }
        }
    }
    // libusb lists devices in no promised order: by bus, then ports, then interface.
    std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
        return std::tie(a.location.bus, a.location.ports, a.location.interface) <
               std::tie(b.location.bus, b.location.ports, b.location.interface);
    });
    return std::make_unique<UsbInterfaceSet>(std::move(nodes));
}

HidOpenResult UsbControlHost::Open(const HidPath& path, HidAccess access) {
    const auto context = state_->Context();
    if (!context) {
        return {nullptr, {false, "libusb: " + InitError()}};
    }
    const auto location = ParsePath(path);
    if (!location) {
        return Fail(path, "not a USB interface");
    }
    const DeviceList list(context->context);
    if (!list.ok()) {
        return Fail(path, list.error());
    }
    libusb_device* device = nullptr;
    for (libusb_device* candidate : list.devices()) {
        const auto at = LocationOf(candidate);
        if (at && SameDevice(*at, *location)) {
            device = candidate;
            break;
        }
    }
    const auto noSuchInterface = [&] { return Fail(path, "no such USB HID interface"); };
    libusb_device_descriptor descriptor{};
    if (device == nullptr || libusb_get_device_descriptor(device, &descriptor) != 0) {
        return noSuchInterface();
    }
    const ConfigDescriptor config(device);
    if (config.get() == nullptr || config.get()->bConfigurationValue != location->configuration ||
        !config.IsHid(location->interface)) {
        return noSuchInterface();
    }
    const HidAttributes attributes{descriptor.idVendor, descriptor.idProduct, descriptor.bcdDevice};

    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->claims, [](const auto& entry) { return entry.second.expired(); });
    // The write and read handles of a job share one claim: usbfs lets one open file claim an
    // interface, not two.
    if (access != HidAccess::Probe) {
        if (auto claim = state_->claims[path].lock(); claim && !claim->gone) {
            return {std::make_shared<UsbControlHandle>(std::move(claim), attributes, true), {}};
        }
    }
    libusb_device_handle* handle = nullptr;
    if (const int result = libusb_open(device, &handle); result != 0) {
        return Fail(path, result);
    }
    auto claim = std::make_shared<UsbInterfaceClaim>(context, handle, location->interface);
    if (access == HidAccess::Probe) {
        return {std::make_shared<UsbControlHandle>(std::move(claim), attributes, false), {}};
    }
    if (libusb_kernel_driver_active(handle, location->interface) == 1) {
        if (const int result = libusb_detach_kernel_driver(handle, location->interface);
            result != 0) {
            return Fail(path, result);
        }
        claim->detached = true;
    }
    if (const int result = libusb_claim_interface(handle, location->interface); result != 0) {
        return Fail(path, result);  // the claim's destructor gives the interface back to the kernel
    }
    claim->claimed = true;
    state_->claims[path] = claim;
    return {std::make_shared<UsbControlHandle>(std::move(claim), attributes, true), {}};
}

// A device a transfer found unplugged stays in the list of a context kept for an open handle (no
// udevd to tell libusb): it is gone all the same.
bool UsbControlHost::Gone(const HidPath& path) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->claims.find(path);
    if (found == state_->claims.end()) {
        return false;
    }
    const auto claim = found->second.lock();
    return claim && claim->gone;
}

std::optional<UsbControlHost::Location> UsbControlHost::ParsePath(const HidPath& path) {
    constexpr std::string_view kPrefix = "usb:";
    if (path.compare(0, kPrefix.size(), kPrefix) != 0) {
        return std::nullopt;
    }
    const char* at = path.data() + kPrefix.size();
    const char* const end = path.data() + path.size();
    // One number 0..255 followed by the expected separator (none at the end).
    const auto number = [&](std::uint8_t& out, char separator) {
        unsigned value = 0;
        const auto [next, error] = std::from_chars(at, end, value);
        if (error != std::errc() || next == at || value > 255) {
            return false;
        }
        out = static_cast<std::uint8_t>(value);
        at = next;
        if (separator == '\0') {
            return at == end;
        }
        if (at == end || *at != separator) {
            return false;
        }
        ++at;
        return true;
    };
    Location location;
    if (!number(location.bus, '-')) {
        return std::nullopt;
    }
    for (;;) {
        std::uint8_t port = 0;
        const char* before = at;
        if (number(port, '.')) {
            location.ports.push_back(port);
        } else {
            at = before;
            if (!number(port, ':')) {
                return std::nullopt;
            }
            location.ports.push_back(port);
            break;
        }
        if (location.ports.size() >= kMaxPorts) {
            return std::nullopt;
        }
    }
    if (!number(location.configuration, '.') || !number(location.interface, '\0')) {
        return std::nullopt;
    }
    return location;
}

HidPath UsbControlHost::MakePath(const Location& location) {
    HidPath path = "usb:";
    path.append(std::to_string(location.bus)).append("-");
    for (std::size_t i = 0; i < location.ports.size(); ++i) {
        path.append(i ? "." : "").append(std::to_string(location.ports[i]));
    }
    path.append(":").append(std::to_string(location.configuration));
    return path.append(".").append(std::to_string(location.interface));
}

}  // namespace vantor
