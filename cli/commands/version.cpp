// version: the firmware version of the loader the tool picks.

#include "cli/frame/commands.h"
#include "cli/frame/result.h"
#include "cli/session/loader_session.h"

namespace vantor::cli {
namespace {

int RunVersion(const Options& options, CliContext& context, Console& console) {
    Session session;
    // A returned value is a refusal and an empty optional means go on, so session.host is
    // dereferenced only after this check.
    if (const auto refused = OpenSession(WantedSession(options), context, console, session)) {
        return Finish(console, "version", *refused);
    }
    HidHost& host = *session.host;
    const Acquired acquired = Acquire({options.device, options.wait}, context, console, session);
    if (!acquired.loader) {
        return Finish(console, "version", acquired.refusal);
    }
    const LoaderInterface& loader = *acquired.loader;
    LoaderDevice device(host);
    if (const auto refused = OpenLoader(context, loader, device)) {
        return Finish(console, "version", *refused);
    }
    const auto version = FirmwareVersion(device);
    // Captures by reference, so it must be used while loader and version are alive, as in both
    // calls below. The version key is left out when the query got no answer, while the device and
    // its IDs are still reported.
    const auto extra = [&](JsonValue& o) {
        o["device"] = loader.path;
        o["vid"] = Hex4(loader.attributes.vendorId);
        o["pid"] = Hex4(loader.attributes.productId);
        if (version) {
            o["version"] = *version;
        }
    };
    if (!version) {
        return Finish(
            console, "version", kExitDeviceFailed,
            "The loader at " + Printable(loader.path) + " did not answer the version query.",
            extra);
    }
    return Finish(console, "version", kExitOk, Printable(*version), extra);
}

}  // namespace

// A const object at namespace scope has internal linkage in C++; declaring it extern first gives
// the definition below external linkage, so other source files can refer to it.
extern const Command kVersionCommand;
const Command kVersionCommand = {
    "version",
    "the firmware version of the loader the tool picks",
    "Prints the firmware version of the loader: the first one in identifier-table\n"
    "order, or the one --device names. (vantor-cli --version prints the tool's own.)",
    nullptr,
    kDeviceOptions,
    RunVersion,
};

}  // namespace vantor::cli
