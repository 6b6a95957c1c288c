#pragma once
// The operating system's HID services, as the tool uses them. One backend per platform implements
// this (SetupAPI + HID.DLL, hidraw), plus the simulated loader for tests and demos.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vantor {

// A device interface path, UTF-8 on every platform.
using HidPath = std::string;

struct HidAttributes {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t versionNumber = 0;
};

// "0547:6686": the identifier pair as every listing, message and report shows it.
std::string IdPair(const HidAttributes& ids);

// How a path is opened: a probe (no access, attributes only), for output reports, or for input
// reports.
enum class HidAccess { Probe, Write, Read };

// One open handle, closed when its last owner lets go.
class HidHandle {
public:
    virtual ~HidHandle() = default;
    virtual std::optional<HidAttributes> Attributes() = 0;
    // Set_Report of a whole output report, report ID in byte 0.
    virtual bool SetOutputReport(std::span<const std::uint8_t> report) = 0;
    // Get_Report of a whole input report; byte 0 holds the report ID asked for on entry.
    virtual bool GetInputReport(std::span<std::uint8_t> report) = 0;
};

// The HID interfaces present when the set was taken, enumerated by index.
class HidInterfaceSet {
public:
    virtual ~HidInterfaceSet() = default;
    // Sets end when index is past the last interface. No path (and end false): the interface's
    // details could not be read, so it is skipped.
    virtual std::optional<HidPath> Path(unsigned index, bool& end) = 0;
    // The identifiers of an interface where the system tells them without opening it (sysfs on
    // Linux); none elsewhere. Only for naming a loader this user may not open: a scan still
    // matches on the attributes read through a probe handle.
    virtual std::optional<HidAttributes> IdsWithoutOpening(unsigned /*index*/) { return {}; }
    // The USB port the interface's device is plugged into, as the system names it: "1-1.3" on
    // Linux, the location path ("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(1)") on Windows.
    // Loaders carry no serial number, so the port is what tells them apart on a production line.
    // None for an interface on no USB port (uhid) or where the system won't tell. An empty text:
    // the interface is on USB but its port could not be read this time (kPortUnreadable).
    virtual std::optional<std::string> PortPath(unsigned /*index*/) { return {}; }
};

// What PortPath answers for an interface on USB whose port could not be read just now: who the
// interface is can't be told for that enumeration, and its path must not stand in for its port.
inline constexpr const char* kPortUnreadable = "";

// Why an open failed, where the backend can tell.
struct HidOpenError {
    bool permissionDenied = false;  // the interface is there but this user may not open it
    std::string message;            // the system's own wording, for the operator
};

// An open's outcome: the handle, or null and why not. The reason travels with the handle, so a
// caller on any thread reads the one that belongs to its own open.
struct HidOpenResult {
    std::shared_ptr<HidHandle> handle;  // null when the open failed
    HidOpenError error;                 // empty when it succeeded, or when the backend can't tell
};

class HidHost {
public:
    virtual ~HidHost() = default;
    // Null when the set of present interfaces can't be obtained.
    virtual std::unique_ptr<HidInterfaceSet> PresentInterfaces() = 0;
    virtual HidOpenResult Open(const HidPath& path, HidAccess access) = 0;
    // Which of the system's ways in a path goes through, and why, for the operator ("usb",
    // "hidraw (usb: permission denied)"); empty where there is only one.
    virtual std::string TransportOf(const HidPath& /*path*/) const { return {}; }
};

// One interface of a set as a walk meets it.
struct PresentInterface {
    unsigned index;  // its place in the set's enumeration, for IdsWithoutOpening
    const HidPath& path;
    HidInterfaceSet& set;
};

// Return false to end the walk there.
using InterfaceVisitor = std::function<bool(const PresentInterface&)>;

// Visits the interfaces of the set in enumeration order, skipping those whose details can't be
// read. Returns how many the set enumerated up to where the walk ended, skipped ones included.
unsigned WalkInterfaces(HidInterfaceSet& set, const InterfaceVisitor& visit);
// The same over the host's present interfaces, taken for this walk and released after it; none
// when the set can't be obtained.
std::optional<unsigned> WalkInterfaces(HidHost& host, const InterfaceVisitor& visit);

}  // namespace vantor
