#pragma once
// Finding the loader among the present HID interfaces by its fixed identifier table.

#include <array>
#include <cstdint>
#include <vector>

#include "device/loader_device.h"

namespace vantor {

struct LoaderId {
    std::uint16_t vendorId;
    std::uint16_t productId;
};

// Searched in this order: every interface is tried against row 1 before any against row 2.
inline constexpr std::array<LoaderId, 4> kLoaderIds = {{
    {0x0547, 0x6686},
    {0x0486, 0x6686},
    {0x152A, 0x85D5},
    {0x292B, 0xC4B3},
}};

// Scans the present interfaces for the first with exactly this pair; on a match opens the write
// and read handles into the device (an open that fails leaves that handle null) and returns true.
// Never touches the expected address. On no match the device keeps its previous handles.
bool OpenDeviceById(LoaderDevice& device, std::uint16_t vendorId, std::uint16_t productId);

// OpenDeviceById for each table row in order; true at the first row that finds a device.
bool FindLoaderDevice(LoaderDevice& device);

// The 1-based table row of this pair; 0 when it is in no row (pairs match whole).
unsigned LoaderRow(std::uint16_t vendorId, std::uint16_t productId);

// Every present interface that matches a table row, in enumeration order (for listing). A loader
// whose probe open fails but whose identifiers the system names anyway (sysfs) is listed too, with
// accessible false and the open's error, so a caller can say "present but no permission".
struct LoaderInterface {
    HidPath path;
    unsigned row;  // 1-based table row
    HidAttributes attributes;
    bool accessible = true;
    HidOpenError openError;  // why the probe failed, when accessible is false
    // The USB port path of the interface's device (HidInterfaceSet::PortPath); the interface path
    // itself for a loader on no USB port, so every loader has one.
    std::string port;
    // The interface is on USB but its port could not be read for this listing: port holds the
    // interface path only for want of the real one.
    bool portUnknown = false;
};
std::vector<LoaderInterface> ListLoaderInterfaces(HidHost& host);

// A listing as a scan that tracks loaders over time needs it: "could not list" told apart from
// "listed: none", since a loader that merely went unlisted has not left.
struct LoaderListing {
    bool listed = false;  // false: the present interfaces could not be obtained
    std::vector<LoaderInterface> loaders;
    // False when some loader was seen whose port could not be read (portUnknown).
    bool PortsComplete() const;
};
LoaderListing ListLoaders(HidHost& host);

}  // namespace vantor
