#pragma once
// The loader a job runs on, and the one rule that says whether it is still there: for flash's
// loader and for each of the line's alike.

#include <map>
#include <optional>
#include <set>
#include <string>

#include "device/discovery.h"
#include "device/hid_host.h"

namespace vantor::job {

// One loader interface a job may run on. The port is the loader's identity (loaders carry no
// serial number): its USB port path where the system tells one, its interface path otherwise.
struct Target {
    HidPath path;
    std::string port;
    HidAttributes ids;
    bool accessible = true;
    HidOpenError openError;  // why it can't be opened, when accessible is false
};

// The target for a loader a listing found.
Target TargetOf(const LoaderInterface& loader);

// A listing's loaders by port: a loader's identity, which stays when the system starts showing it
// under another interface path (Linux shows a loader just plugged in through hidraw until its USB
// device may be opened, then through the control pipe).
struct Sighting {
    std::map<std::string, Target> byPort;
    std::set<HidPath> paths;
    // False when the listing could not be made, or a loader was seen that can't be placed on a
    // port: it may be any loader the listing misses, so none is taken for gone.
    bool whole = true;

    // Whether the target is still there: listed at its path, or on its port under another path.
    // None when the listing can't tell.
    std::optional<bool> Holds(const Target& target) const;
};

// The listing's loaders placed on their ports. knownPorts gives the port of an interface path seen
// before, for a loader whose port could not be read this time.
Sighting Place(const LoaderListing& listing, const std::map<HidPath, std::string>& knownPorts = {});

}  // namespace vantor::job
