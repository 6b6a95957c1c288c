/*
 * Finds USB port names by scanning text alone, without asking the system. Both extractors cut
 * candidates out of a longer path and leave the verdict to IsUsbPortName, so one rule decides what
 * counts as a port.
 */
#include "device/port_path.h"

namespace vantor {
namespace {

bool AllDigits(std::string_view text) {
    // Refusing an empty run is what rejects "-1", "1-" and "1-1..3".
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsUsbPortName(std::string_view name) {
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || !AllDigits(name.substr(0, dash))) {
        return false;
    }
    std::string_view ports = name.substr(dash + 1);
    for (;;) {
        const auto dot = ports.find('.');
        // Without a dot, substr takes the whole rest. "1-1.3:1.0" gives "1", then "3:1", whose
        // colon fails it, so an interface's name never passes for a port.
        if (!AllDigits(ports.substr(0, dot))) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        ports.remove_prefix(dot + 1);
    }
}

std::optional<std::string> UsbPortOfSysfsPath(std::string_view path) {
    std::optional<std::string> port;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (IsUsbPortName(part)) {
            port = std::string(part);  // the deepest one: a hub's own port comes first
        }
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return port;
}

std::optional<std::string> UsbPortOfInterfacePath(std::string_view path) {
    constexpr std::string_view kPrefix = "usb:";
    if (path.substr(0, kPrefix.size()) != kPrefix) {
        return std::nullopt;
    }
    path.remove_prefix(kPrefix.size());
    const auto colon = path.find(':');
    // The colon after the port is required: "usb:1-1.3" alone yields none.
    if (colon == std::string_view::npos || !IsUsbPortName(path.substr(0, colon))) {
        return std::nullopt;
    }
    return std::string(path.substr(0, colon));
}

}  // namespace vantor
