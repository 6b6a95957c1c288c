#pragma once
// How a command ends: its exit code, its last word and, in JSON mode, the result object.

#include <cstdint>
#include <functional>
#include <string>

#include "cli/frame/console.h"
#include "cli/frame/json.h"
#include "device/hid_host.h"

namespace vantor::cli {

// The command's end: the human message (stdout for success, stderr otherwise) or the JSON result
// object, whose extra fields the command adds. A file the command wrote that failed (the report
// log) makes a success exit 8, and is named in any result.
int Finish(Console& console, const std::string& command, int code, const std::string& what,
           const std::function<void(JsonValue&)>& extra = {});

// "0547:6686", as list prints identifiers.
std::string Hex4(std::uint16_t value);

}  // namespace vantor::cli
