#pragma once
// The loader session the device commands share: the HID services (the system's or the simulated
// loader's, with the report log round them), picking the loader, opening it, and saying why none
// could be used. The only part of the command line that calls the device layer's discovery and
// opens.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/console.h"
#include "cli/file_io.h"
#include "cli/image_file.h"
#include "cli/logging_host.h"
#include "cli/options.h"
#include "device/discovery.h"
#include "device/loader_device.h"
#include "sim/sim_loader.h"

namespace vantor::cli {

// The --log file, its stream and the log on it; shared with the console's check of it, which may
// outlive the session.
struct LogOutput {
    explicit LogOutput(File f) : file(std::move(f)) {}
    File file;
    FileStreamBuf buffer{file};
    std::ostream stream{&buffer};
    std::shared_ptr<ReportLog> log;
};

struct Session {
    std::shared_ptr<HidHost> base;
    std::vector<std::shared_ptr<sim::SimLoader>> simLoaders;  // --simulate: loader 1 first
    std::shared_ptr<LogOutput> logOutput;
    std::unique_ptr<LoggingHidHost> logging;
    HidHost* host = nullptr;  // what the command talks to
    bool systemHost = false;  // the system's, not the simulated loader's
    // Word of device changes, opened by the first command part that waits (WatchDeviceChanges).
    std::unique_ptr<DeviceChanges> changes;
    bool changesTried = false;
};

// Sets up the session's host; on failure returns the exit code after saying why. image: the image
// flash will send, which the log must not overwrite.
int OpenSession(const Options& options, CliContext& context, Console& console, Session& session,
                const LoadedImage* image = nullptr);

bool Interrupted(const CliContext& context);

// The session's word of device changes, opened on first use; null when the devices are to be
// rescanned every context.rescanInterval instead: the simulated loader (which tells no changes),
// a system that gives none, or a source that can't be opened, said once on the console and in
// the --log file.
DeviceChanges* WatchDeviceChanges(CliContext& context, Console& console, Session& session);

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

// Waits (when asked) until the loader is there and picks it; on failure returns the exit code
// after saying why.
int Acquire(const Options& options, CliContext& context, Console& console, Session& session,
            LoaderInterface& chosen);

// Links device to the chosen loader (LinkInterface); on failure returns the exit code after
// saying why.
int OpenLoader(const Options& options, CliContext& context, Console& console,
               const LoaderInterface& loader, LoaderDevice& device);

// The loader's firmware version as UTF-8, when it answers.
std::optional<std::string> FirmwareVersion(LoaderDevice& device);

// Whether the loader is still there: listed at its path, or on its port under another path (Linux
// moves a loader from hidraw to the control pipe once its USB device may be opened). None when
// the listing can't tell: it could not be made, or some loader's port could not be read.
std::optional<bool> LoaderPresent(HidHost& host, const LoaderInterface& loader);

std::string PermissionMessage(const LoaderInterface& loader, const HidOpenError& why,
                              const CliContext& context);
std::string NoLoaderMessage(const Scan& scan, const std::optional<std::string>& device,
                            const CliContext& context);

}  // namespace vantor::cli
