#include "device/hid_host.h"

#include <cstdio>

namespace vantor {

std::string IdPair(const HidAttributes& ids) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", ids.vendorId, ids.productId);
    return text;
}

unsigned WalkInterfaces(HidInterfaceSet& set, const InterfaceVisitor& visit) {
    for (unsigned index = 0;; ++index) {
        bool end = false;
        const std::optional<HidPath> path = set.Path(index, end);
        if (end) {
            return index;
        }
        if (!path) {
            continue;  // its details could not be read: a scan passes it by
        }
        if (!visit(PresentInterface{index, *path, set})) {
            return index + 1;
        }
    }
}

std::optional<unsigned> WalkInterfaces(HidHost& host, const InterfaceVisitor& visit) {
    // Released on every way out, like the device information set it stands for.
    const std::unique_ptr<HidInterfaceSet> set = host.PresentInterfaces();
    if (!set) {
        return std::nullopt;
    }
    return WalkInterfaces(*set, visit);
}

}  // namespace vantor
