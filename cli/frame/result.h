#pragma once
// How a command ends: its exit code, its last word and, in JSON mode, the result object.

#include <cstdint>
#include <functional>
#include <string>

#include "cli/frame/cli.h"
#include "cli/frame/console.h"
#include "cli/frame/json.h"
#include "device/hid_host.h"

namespace vantor::cli {

// The command's end: the human message (stdout for success, stderr otherwise) or the JSON result
// object, whose extra fields the command adds. A file the command wrote that failed (the report
// log) makes a success exit 8, and is named in any result.
int Finish(Console& console, const std::string& command, int code, const std::string& what,
           const std::function<void(JsonValue&)>& extra = {});

// Why a step of a command could not go on: the code the command ends with, what it says, and the
// result object's extra fields. A helper returns one instead of ending the command itself, so the
// command alone decides how it ends.
struct Refusal {
    int code = kExitInternal;
    std::string message;
    std::function<void(JsonValue&)> extra;
};

// Finish with a refusal's code, message and fields.
int Finish(Console& console, const std::string& command, const Refusal& refusal);

// "0547:6686", as list prints identifiers.
std::string Hex4(std::uint16_t value);

}  // namespace vantor::cli
