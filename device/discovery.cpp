#include "device/discovery.h"

#include <utility>

namespace vantor {
namespace {

// Opens a probe on the path and reads its attributes. The probe closes before this returns: it
// was opened with no access and is good for nothing else.
std::optional<HidAttributes> ProbeAttributes(HidHost& host, const HidPath& path) {
    const std::shared_ptr<HidHandle> probe = host.open(path, HidAccess::Probe);
    if (!probe) {
        return std::nullopt;
    }
    return probe->attributes();
}

}  // namespace

unsigned LoaderRow(std::uint16_t vendorId, std::uint16_t productId) {
    for (std::size_t i = 0; i < kLoaderIds.size(); ++i) {
        if (kLoaderIds[i].vendorId == vendorId && kLoaderIds[i].productId == productId) {
            return static_cast<unsigned>(i + 1);
        }
    }
    return 0;
}

bool OpenDeviceById(LoaderDevice& device, std::uint16_t vendorId, std::uint16_t productId) {
    HidHost& host = device.host;
    // Released on every way out, like the device information set it stands for.
    const std::unique_ptr<HidInterfaceSet> set = host.presentInterfaces();
    if (!set) {
        return false;
    }
    for (unsigned index = 0;; ++index) {
        bool end = false;
        const std::optional<HidPath> path = set->path(index, end);
        if (end) {
            return false;
        }
        if (!path) {
            continue;  // its details could not be read: counts as non-matching
        }
        const std::optional<HidAttributes> attributes = ProbeAttributes(host, *path);
        if (!attributes || attributes->vendorId != vendorId || attributes->productId != productId) {
            continue;
        }
        // Open both before storing either, so a job never pairs a new write handle with an old
        // read handle because of this scan. A failed open leaves that handle null (invalid): the
        // scan still found the device, and every exchange through that handle fails.
        std::shared_ptr<HidHandle> write = host.open(*path, HidAccess::Write);
        std::shared_ptr<HidHandle> read = host.open(*path, HidAccess::Read);
        // A running job keeps the handles it started with; it sees this replacement at its next
        // checkpoint.
        device.ReplaceHandles(*path, std::move(write), std::move(read));
        return true;
    }
}

bool FindLoaderDevice(LoaderDevice& device) {
    for (const LoaderId& id : kLoaderIds) {
        if (OpenDeviceById(device, id.vendorId, id.productId)) {
            return true;
        }
    }
    return false;
}

std::vector<LoaderInterface> ListLoaderInterfaces(HidHost& host) {
    std::vector<LoaderInterface> found;
    const std::unique_ptr<HidInterfaceSet> set = host.presentInterfaces();
    if (!set) {
        return found;
    }
    for (unsigned index = 0;; ++index) {
        bool end = false;
        const std::optional<HidPath> path = set->path(index, end);
        if (end) {
            break;
        }
        if (!path) {
            continue;
        }
        const std::shared_ptr<HidHandle> probe = host.open(*path, HidAccess::Probe);
        if (probe) {
            const std::optional<HidAttributes> attributes = probe->attributes();
            if (attributes) {
                if (const unsigned row = LoaderRow(attributes->vendorId, attributes->productId)) {
                    found.push_back(LoaderInterface{*path, row, *attributes, true, {}});
                }
            }
            continue;
        }
        const HidOpenError error = host.lastOpenError();
        if (const std::optional<HidAttributes> ids = set->idsWithoutOpening(index)) {
            if (const unsigned row = LoaderRow(ids->vendorId, ids->productId)) {
                found.push_back(LoaderInterface{*path, row, *ids, false, error});
            }
        }
    }
    return found;
}

}  // namespace vantor
