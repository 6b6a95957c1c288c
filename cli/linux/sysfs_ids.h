#pragma once
// The identifiers of a hidraw node read from sysfs, which needs no access to the node itself: the
// way to recognise a loader that this user may not open.

#include <optional>
#include <string>

#include "device/hid_host.h"

namespace vantor::cli {

// For /dev/hidrawN: the HID_ID line of /sys/class/hidraw/hidrawN/device/uevent. None for any other
// path or when sysfs doesn't say.
std::optional<HidAttributes> SysfsHidIds(const HidPath& path,
                                         const std::string& sysfsRoot = "/sys");

}  // namespace vantor::cli
