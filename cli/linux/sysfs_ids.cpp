/*
 * Reads the vendor and product numbers of a hidraw node from its uevent text in sysfs, and gives
 * nullopt as soon as the path, the file or the line doesn't fit.
 */
#include "cli/linux/sysfs_ids.h"

#include <cstdlib>
#include <fstream>

namespace vantor::cli {

std::optional<HidAttributes> SysfsHidIds(const HidPath& path, const std::string& sysfsRoot) {
    const std::string prefix = "/dev/";
    if (path.rfind(prefix, 0) != 0) {
        return std::nullopt;
    }
    const std::string node = path.substr(prefix.size());
    // Only a plain node name: nothing from outside may steer the read elsewhere in /sys.
    if (node.rfind("hidraw", 0) != 0 || node.find('/') != std::string::npos || node.size() == 6) {
        return std::nullopt;
    }
    std::ifstream uevent(sysfsRoot + "/class/hidraw/" + node + "/device/uevent");
    std::string line;
    while (std::getline(uevent, line)) {
        // HID_ID=BBBB:VVVVVVVV:PPPPPPPP (bus, vendor, product in hex)
        if (line.rfind("HID_ID=", 0) != 0) {
            continue;
        }
        const std::string ids = line.substr(7);
        const auto first = ids.find(':');
        // With no colon, first + 1 wraps to 0 and this search fails too. For
        // 0003:00001234:0000ABCD, first is 4 and second 13, so vendor is the 8 characters from 5.
        const auto second = ids.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            return std::nullopt;
        }
        char* end = nullptr;
        const std::string vendor = ids.substr(first + 1, second - first - 1);
        const std::string product = ids.substr(second + 1);
        const unsigned long v = std::strtoul(vendor.c_str(), &end, 16);
        // Eight hex digits can exceed 16 bits; such a value is refused, not cut by the cast below.
        if (vendor.empty() || *end != '\0' || v > 0xFFFF) {
            return std::nullopt;
        }
        const unsigned long p = std::strtoul(product.c_str(), &end, 16);
        if (product.empty() || *end != '\0' || p > 0xFFFF) {
            return std::nullopt;
        }
        return HidAttributes{static_cast<std::uint16_t>(v), static_cast<std::uint16_t>(p), 0};
    }
    return std::nullopt;
}

}  // namespace vantor::cli
