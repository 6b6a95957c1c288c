#pragma once
// The session the device commands share: the HID services (the system's or the simulated
// loader's, with the report log round them) and the word of device changes. Picking and opening
// the loader is loader_session.h's.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/frame/cli.h"
#include "cli/frame/console.h"
#include "cli/frame/file_io.h"
#include "cli/frame/image_file.h"
#include "cli/frame/options.h"
#include "cli/frame/result.h"
#include "cli/session/logging_host.h"
#include "cli/session/sim_faults.h"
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

// What a command's session is made of: the simulated loaders (--simulate, --sim-fault) or the
// system's HID services (--transport), and the report log (--log).
struct SessionWanted {
    bool simulate = false;
    unsigned simLoaders = 1;
    SimFaultSet faults;
    std::optional<HidTransport> transport;
    std::optional<std::string> log;
};

// The session options, picked from the command line's.
SessionWanted WantedSession(const Options& options);

// Sets up the session's host and its log; none when it could, else why not. image: the image
// flash will send, which the log must not overwrite.
std::optional<Refusal> OpenSession(const SessionWanted& wanted, CliContext& context,
                                   Console& console, Session& session,
                                   const LoadedImage* image = nullptr);

bool Interrupted(const CliContext& context);

// The session's word of device changes, opened on first use; null when the devices are to be
// rescanned every context.rescanInterval instead: the simulated loader (which tells no changes),
// a system that gives none, or a source that can't be opened, said once on the console and in
// the --log file.
DeviceChanges* WatchDeviceChanges(CliContext& context, Console& console, Session& session);

}  // namespace vantor::cli
