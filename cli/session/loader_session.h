#pragma once
// Finding, picking and opening the loader, and saying why none could be used. The only part of
// the command line that calls the device layer's discovery and opens.

#include <optional>
#include <string>
#include <vector>

#include "cli/frame/result.h"
#include "cli/session/session.h"
#include "device/discovery.h"
#include "device/loader_device.h"

namespace vantor::cli {

// Every loader interface present, with the counts that explain an empty or refused result.
struct Scan {
    // In enumeration order; those this user may not open (named by the system without opening
    // them) have accessible false.
    std::vector<LoaderInterface> loaders;
    unsigned interfaces = 0;     // filled by Diagnose
    unsigned deniedUnknown = 0;  // filled by Diagnose: refused interfaces nobody could name
    bool noSet = false;          // filled by Diagnose
};

// The loaders present; with device, only the one at that path.
Scan ScanLoaders(HidHost& host, const std::optional<std::string>& device = std::nullopt);

// Counts the present interfaces, and the ones this user may not open whose identifiers the system
// won't tell: the loader may be one of them, which the operator should hear about.
void Diagnose(HidHost& host, Scan& scan);

// Which loader a command wants (--device), and how long it waits for one (--wait).
struct LoaderWanted {
    std::optional<std::string> device;
    std::optional<double> wait;
};

// The loader picked, or why none could be.
struct Acquired {
    std::optional<LoaderInterface> loader;
    Refusal refusal;  // when there is no loader
};

// Waits (when asked) until the loader is there and picks it.
Acquired Acquire(const LoaderWanted& wanted, CliContext& context, Console& console,
                 Session& session);

// Links device to the chosen loader (LinkInterface); none when it could, else why not.
std::optional<Refusal> OpenLoader(const CliContext& context, const LoaderInterface& loader,
                                  LoaderDevice& device);

// The loader's firmware version as UTF-8, when it answers.
std::optional<std::string> FirmwareVersion(LoaderDevice& device);

// Why the loader could not be opened, as a refusal (OpenLoader's, for a link made elsewhere).
Refusal OpenRefusal(const CliContext& context, const LoaderInterface& loader,
                    const HidOpenError& why);

std::string PermissionMessage(const LoaderInterface& loader, const HidOpenError& why,
                              const CliContext& context);
std::string NoLoaderMessage(const Scan& scan, const std::optional<std::string>& device,
                            const CliContext& context);

}  // namespace vantor::cli
