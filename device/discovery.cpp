#include "device/discovery.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace vantor {
namespace {

// Opens a probe on the path and reads its attributes. The probe closes before this returns: it
// was opened with no access and is good for nothing else.
std::optional<HidAttributes> ProbeAttributes(HidHost& host, const HidPath& path) {
    const std::shared_ptr<HidHandle> probe = host.Open(path, HidAccess::Probe).handle;
    if (!probe) {
        return std::nullopt;
    }
    return probe->Attributes();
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
    std::optional<HidPath> found;
    WalkInterfaces(host, [&](const PresentInterface& interface) {
        const std::optional<HidAttributes> attributes = ProbeAttributes(host, interface.path);
        if (!attributes || attributes->vendorId != vendorId || attributes->productId != productId) {
            return true;
        }
        found = interface.path;
        return false;
    });
    if (!found) {
        return false;
    }
    // A failed open leaves that handle null (invalid): the scan still found the device, and every
    // exchange through that handle fails.
    LinkInterface(device, *found);
    return true;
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
    return ListLoaders(host).loaders;
}

bool LoaderListing::PortsComplete() const {
    return std::none_of(loaders.begin(), loaders.end(),
                        [](const LoaderInterface& l) { return l.portUnknown; });
}

LoaderListing ListLoaders(HidHost& host) {
    LoaderListing listing;
    std::vector<LoaderInterface>& found = listing.loaders;
    listing.listed =
        WalkInterfaces(host, [&](const PresentInterface& interface) {
            // Filled field by field: GCC 12 takes a braced one with the error left empty for a read
            // of an uninitialised string.
            const auto add = [&](unsigned row, const HidAttributes& ids, bool accessible,
                                 HidOpenError error) {
                LoaderInterface loader;
                loader.path = interface.path;
                loader.row = row;
                loader.attributes = ids;
                loader.accessible = accessible;
                loader.openError = std::move(error);
                std::optional<std::string> usb = interface.set.PortPath(interface.index);
                loader.portUnknown = usb && usb->empty();
                loader.port = usb && !usb->empty() ? std::move(*usb) : interface.path;
                found.push_back(std::move(loader));
            };
            HidOpenResult probe = host.Open(interface.path, HidAccess::Probe);
            if (probe.handle) {
                const std::optional<HidAttributes> attributes = probe.handle->Attributes();
                if (attributes) {
                    if (const unsigned row =
                            LoaderRow(attributes->vendorId, attributes->productId)) {
                        add(row, *attributes, true, {});
                    }
                }
                return true;
            }
            if (const std::optional<HidAttributes> ids =
                    interface.set.IdsWithoutOpening(interface.index)) {
                if (const unsigned row = LoaderRow(ids->vendorId, ids->productId)) {
                    add(row, *ids, false, std::move(probe.error));
                }
            }
            return true;
        }).has_value();
    return listing;
}

}  // namespace vantor
