#include "device/linux/transport_host.h"

#include <climits>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "device/linux/usb_control_host.h"
#include "device/port_path.h"

namespace vantor {
namespace {

constexpr std::string_view kUsbPrefix = "usb:";

bool IsUsbPath(const HidPath& path) {
    return path.compare(0, kUsbPrefix.size(), kUsbPrefix) == 0;
}

// The interfaces of both transports that auto keeps, each with the set and index it came from.
class CombinedSet : public HidInterfaceSet {
public:
    struct Entry {
        HidPath path;
        HidInterfaceSet* from;  // null: found after the set was taken
        unsigned index;
    };
    CombinedSet(std::unique_ptr<HidInterfaceSet> usb, std::unique_ptr<HidInterfaceSet> hidraw)
        : usb_(std::move(usb)), hidraw_(std::move(hidraw)) {}

    HidInterfaceSet* usb() const { return usb_.get(); }
    HidInterfaceSet* hidraw() const { return hidraw_.get(); }
    void Add(Entry entry) { entries_.push_back(std::move(entry)); }

    std::optional<HidPath> Path(unsigned index, bool& end) override {
        end = index >= entries_.size();
        return end ? std::nullopt : std::optional(entries_[index].path);
    }
    std::optional<HidAttributes> IdsWithoutOpening(unsigned index) override {
        if (index >= entries_.size() || entries_[index].from == nullptr) {
            return std::nullopt;
        }
        return entries_[index].from->IdsWithoutOpening(entries_[index].index);
    }
    std::optional<std::string> PortPath(unsigned index) override {
        if (index >= entries_.size()) {
            return std::nullopt;
        }
        const Entry& entry = entries_[index];
        if (entry.from != nullptr) {
            return entry.from->PortPath(entry.index);
        }
        return UsbPortOfInterfacePath(entry.path);  // found after the set was taken
    }

private:
    std::unique_ptr<HidInterfaceSet> usb_;
    std::unique_ptr<HidInterfaceSet> hidraw_;
    std::vector<Entry> entries_;
};

// Every path of a set, with its index; unreadable entries are left out, as a scan skips them.
std::vector<std::pair<HidPath, unsigned>> Paths(HidInterfaceSet* set) {
    std::vector<std::pair<HidPath, unsigned>> paths;
    if (set != nullptr) {
        WalkInterfaces(*set, [&](const PresentInterface& interface) {
            paths.emplace_back(interface.path, interface.index);
            return true;
        });
    }
    return paths;
}

}  // namespace

TransportHost::TransportHost(std::shared_ptr<HidHost> usb, std::shared_ptr<HidHost> hidraw,
                             HidTransport choice, UsbPathOf usbPathOf)
    : usb_(std::move(usb)),
      hidraw_(std::move(hidraw)),
      choice_(choice),
      usbPathOf_(std::move(usbPathOf)) {}

HidHost& TransportHost::HostFor(const HidPath& path) const {
    return IsUsbPath(path) ? *usb_ : *hidraw_;
}

std::unique_ptr<HidInterfaceSet> TransportHost::PresentInterfaces() {
    if (choice_ == HidTransport::Usb) {
        return usb_->PresentInterfaces();
    }
    if (choice_ == HidTransport::Hidraw) {
        return hidraw_->PresentInterfaces();
    }
    auto usbSet = usb_->PresentInterfaces();
    auto hidrawSet = hidraw_->PresentInterfaces();
    if (!usbSet && !hidrawSet) {
        return nullptr;
    }
    auto combined = std::make_unique<CombinedSet>(std::move(usbSet), std::move(hidrawSet));
    std::map<HidPath, std::string> notes;

    // usb wherever this user may open the device; why not, where not.
    std::set<HidPath> chosen;
    std::map<HidPath, std::string> refused;
    std::vector<CombinedSet::Entry> refusedEntries;
    for (auto& [path, index] : Paths(combined->usb())) {
        const HidOpenResult probe = usb_->Open(path, HidAccess::Probe);
        if (probe.handle) {
            chosen.insert(path);
            notes[path] = "usb";
            combined->Add({path, combined->usb(), index});
            continue;
        }
        const HidOpenError& why = probe.error;
        refused[path] = why.permissionDenied  ? "permission denied"
                        : why.message.empty() ? "can't be opened"
                                              : why.message;
        refusedEntries.push_back({path, combined->usb(), index});
    }
    // hidraw for the rest.
    std::set<HidPath> backed;
    for (auto& [path, index] : Paths(combined->hidraw())) {
        const auto usbPath = usbPathOf_ ? usbPathOf_(path) : std::nullopt;
        if (usbPath && chosen.count(*usbPath)) {
            continue;  // the same interface, reached through usb
        }
        std::string note = "hidraw (not a USB device)";
        if (usbPath) {
            backed.insert(*usbPath);
            std::string why;
            if (const auto found = refused.find(*usbPath); found != refused.end()) {
                why = found->second;
            } else {
                // Not in libusb's list: a device plugged in between the two scans, or libusb
                // could not start. Asked again, so the first is taken through usb after all.
                const HidOpenResult probe = usb_->Open(*usbPath, HidAccess::Probe);
                if (probe.handle) {
                    chosen.insert(*usbPath);
                    notes[*usbPath] = "usb";
                    combined->Add({*usbPath, nullptr, 0});
                    continue;
                }
                const HidOpenError& error = probe.error;
                why = error.permissionDenied  ? "permission denied"
                      : error.message.empty() ? "not listed"
                                              : error.message;
            }
            note = "hidraw (usb: " + why + ")";
        }
        notes[path] = note;
        combined->Add({path, combined->hidraw(), index});
    }
    // A USB interface neither transport may open, with no hidraw node to fall back to: listed
    // still, so the operator hears that the loader is there but closed to this user.
    for (auto& entry : refusedEntries) {
        if (!backed.count(entry.path)) {
            notes[entry.path] = "usb (" + refused[entry.path] + ")";
            combined->Add(std::move(entry));
        }
    }
    std::lock_guard lock(mutex_);
    notes_ = std::move(notes);
    return combined;
}

HidOpenResult TransportHost::Open(const HidPath& path, HidAccess access) {
    return HostFor(path).Open(path, access);
}

std::string TransportHost::TransportOf(const HidPath& path) const {
    const char* name = IsUsbPath(path) ? "usb" : "hidraw";
    if (choice_ != HidTransport::Auto) {
        return std::string(name) + " (--transport " + name + ")";
    }
    std::lock_guard lock(mutex_);
    const auto found = notes_.find(path);
    return found != notes_.end() ? found->second : name;
}

TransportHost::UsbPathOf TransportHost::SysfsUsbPathOf(std::string classDir) {
    return [classDir = std::move(classDir)](const HidPath& hidrawPath) -> std::optional<HidPath> {
        const auto slash = hidrawPath.rfind('/');
        const std::string node = hidrawPath.substr(slash == std::string::npos ? 0 : slash + 1);
        if (node.empty() || node == "." || node == "..") {
            return std::nullopt;
        }
        // .../1-1/1-1:1.0/0003:0547:6686.0001/hidraw/hidraw0: the HID device's parent is the USB
        // interface, named as the usb paths are.
        char resolved[PATH_MAX];
        const std::string link = classDir + "/" + node + "/device";
        if (::realpath(link.c_str(), resolved) == nullptr) {
            return std::nullopt;
        }
        std::string device = resolved;
        const auto hidDir = device.rfind('/');
        if (hidDir == std::string::npos || hidDir == 0) {
            return std::nullopt;
        }
        device.resize(hidDir);
        const HidPath usbPath = std::string(kUsbPrefix) + device.substr(device.rfind('/') + 1);
        if (!UsbControlHost::ParsePath(usbPath)) {
            return std::nullopt;  // uhid, Bluetooth, I2C: no USB interface above it
        }
        return usbPath;
    };
}

}  // namespace vantor
