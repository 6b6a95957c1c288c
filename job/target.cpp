/*
 * Tells whether a job's loader is still present in a new listing. Place files the listing's
 * loaders by port and path, and Holds looks a target up there. A match is enough for yes, even in
 * a partial listing; a miss means gone only when the listing is whole.
 */
#include "job/target.h"

namespace vantor::job {

Target TargetOf(const LoaderInterface& loader) {
    Target target;
    target.path = loader.path;
    target.port = loader.port.empty() ? loader.path : loader.port;
    target.ids = loader.attributes;
    target.accessible = loader.accessible;
    target.openError = loader.openError;
    return target;
}

std::optional<bool> Sighting::Holds(const Target& target) const {
    // A job that began while its port could not be read goes by its path.
    if (byPort.contains(target.port) || paths.contains(target.path)) {
        return true;
    }
    if (!whole) {
        return std::nullopt;
    }
    return false;
}

Sighting Place(const LoaderListing& listing, const std::map<HidPath, std::string>& knownPorts) {
    Sighting seen;
    if (!listing.listed) {
        // Nothing is known of any loader this time.
        seen.whole = false;
        return seen;
    }
    for (const auto& loader : listing.loaders) {
        // Recorded before the port is worked out, so a loader that can't be placed is still found
        // by its path.
        seen.paths.insert(loader.path);
        Target target = TargetOf(loader);
        if (loader.portUnknown) {
            const auto known = knownPorts.find(loader.path);
            if (known == knownPorts.end()) {
                seen.whole = false;
                continue;
            }
            target.port = known->second;
        }
        // When two interfaces give the same port, emplace keeps the first.
        seen.byPort.emplace(target.port, std::move(target));
    }
    return seen;
}

}  // namespace vantor::job
