// Finding, picking and opening the loader, and saying why none could be used.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "cli/frame/result.h"
#include "cli/session/loader_session.h"
#include "device/text.h"
#include "job/change_waiter.h"

namespace vantor::cli {
namespace {

// The loader a command uses: the one at --device, or the one the identifier table picks (the
// lowest row, the first in enumeration order within it, among those that can be opened), as the
// dialog's scan picks it.
// --device names a loader by its interface path or by the USB port it is plugged into.
bool Named(const LoaderInterface& loader, const std::string& device) {
    return loader.path == device || loader.port == device;
}

std::optional<LoaderInterface> Pick(const Scan& scan, const std::optional<std::string>& device) {
    std::optional<LoaderInterface> best;
    for (const auto& loader : scan.loaders) {
        if (device ? Named(loader, *device)
                   : loader.accessible && (!best || loader.row < best->row)) {
            best = loader;
            if (device) {
                break;
            }
        }
    }
    return best;
}

Refusal NoPermission(const LoaderInterface& loader, const HidOpenError& why,
                     const CliContext& context) {
    const HidPath path = loader.path;
    return {kExitNoPermission, PermissionMessage(loader, why, context),
            [path](JsonValue& o) { o["device"] = path; }};
}

Acquired Refused(Refusal refusal) {
    Acquired acquired;
    acquired.refusal = std::move(refusal);
    return acquired;
}

std::string Plural(unsigned count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace

Scan ScanLoaders(HidHost& host, const std::optional<std::string>& device) {
    Scan scan;
    scan.loaders = ListLoaderInterfaces(host);
    if (device) {
        std::erase_if(scan.loaders, [&](const LoaderInterface& l) { return !Named(l, *device); });
    }
    return scan;
}

void Diagnose(HidHost& host, Scan& scan) {
    const auto interfaces = WalkInterfaces(host, [&](const PresentInterface& present) {
        const bool known =
            present.set.IdsWithoutOpening(present.index) ||
            std::any_of(scan.loaders.begin(), scan.loaders.end(),
                        [&](const LoaderInterface& l) { return l.path == present.path; });
        if (!known) {
            const HidOpenResult probe = host.Open(present.path, HidAccess::Probe);
            scan.deniedUnknown += !probe.handle && probe.error.permissionDenied ? 1 : 0;
        }
        return true;
    });
    scan.noSet = !interfaces;
    scan.interfaces = interfaces.value_or(0);
}

std::string PermissionMessage(const LoaderInterface& loader, const HidOpenError& why,
                              const CliContext& context) {
    return "The loader at " + Printable(loader.path) + " (" + IdPair(loader.attributes) +
           ") is present, but this user may not open it" +
           (why.message.empty() ? "" : " (" + Printable(why.message) + ")") + "." +
           (context.permissionHint.empty() ? "" : "\n" + context.permissionHint);
}

std::string NoLoaderMessage(const Scan& scan, const std::optional<std::string>& device,
                            const CliContext& context) {
    std::string message;
    if (scan.noSet) {
        message = "No loader found: the list of HID interfaces could not be obtained.";
    } else if (device) {
        message =
            "No loader at " + Printable(*device) + ". 'vantor-cli list' shows the loaders present.";
    } else {
        message = "No loader found among " + Plural(scan.interfaces, "HID interface") + ".";
    }
    if (scan.deniedUnknown > 0) {
        message.append(1, '\n')
            .append(Plural(scan.deniedUnknown, "HID interface"))
            .append(" could not be opened for lack of permission");
        if (context.permissionHint.empty()) {
            message.append("; the loader may be one of them.");
        } else {
            message.append("; if the loader is one of them:\n").append(context.permissionHint);
        }
    }
    return message;
}

Acquired Acquire(const LoaderWanted& wanted, CliContext& context, Console& console,
                 Session& session) {
    HidHost& host = *session.host;
    const auto deadline =
        context.clock() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(wanted.wait.value_or(0)));
    bool announced = false;
    // With word of device changes, the devices are listed again when they change (or Ctrl-C
    // comes), and on a slow timer besides.
    bool listening = false;
    std::optional<job::ChangeWaiter> waiter;
    while (true) {
        Scan scan = ScanLoaders(host);
        const auto picked = Pick(scan, wanted.device);
        if (picked && picked->accessible) {
            Acquired acquired;
            acquired.loader = *picked;
            return acquired;
        }
        if (Interrupted(context)) {
            return Refused({kExitCancelled, "Cancelled while waiting for a loader.", {}});
        }
        // A loader just plugged in may stay closed to this user until udev has applied its rule:
        // one that can't be opened is waited for too.
        if (wanted.wait && context.clock() < deadline) {
            if (!announced) {
                announced = true;
                char text[160];
                std::snprintf(text, sizeof text, "Waiting up to %g s for %s...", *wanted.wait,
                              wanted.device ? "the loader at --device" : "a loader");
                console.Info(text);
                console.Json(JsonLine({{"event", "waiting"}, {"seconds", *wanted.wait}}));
            }
            if (!listening) {
                // Listened to before the next listing, so no change slips between the two.
                listening = true;
                if (DeviceChanges* changes = WatchDeviceChanges(context, console, session)) {
                    waiter.emplace(changes);
                    continue;
                }
            }
            if (waiter) {
                const auto until = std::min<std::chrono::steady_clock::time_point>(
                    deadline, context.clock() + context.safetyNetInterval);
                waiter->WaitFor(until - context.clock());
                continue;
            }
            // Sleep in short steps, so Ctrl-C is seen at once.
            const auto wakeAt = context.clock() + context.rescanInterval;
            while (context.clock() < wakeAt && !Interrupted(context)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        // No loader to use: say why as precisely as the system lets us.
        const auto denied =
            std::find_if(scan.loaders.begin(), scan.loaders.end(), [&](const LoaderInterface& l) {
                return !l.accessible && l.openError.permissionDenied &&
                       (!wanted.device || Named(l, *wanted.device));
            });
        if (denied != scan.loaders.end()) {
            return Refused(NoPermission(*denied, denied->openError, context));
        }
        Diagnose(host, scan);
        const unsigned interfaces = scan.interfaces;
        return Refused({kExitNoDevice, NoLoaderMessage(scan, wanted.device, context),
                        [interfaces](JsonValue& o) { o["interfaces"] = interfaces; }});
    }
}

std::optional<Refusal> OpenLoader(const CliContext& context, const LoaderInterface& loader,
                                  LoaderDevice& device) {
    const InterfaceLink link = LinkInterface(device, loader.path);
    if (link.Complete()) {
        return std::nullopt;
    }
    return OpenRefusal(context, loader, link.error);
}

Refusal OpenRefusal(const CliContext& context, const LoaderInterface& loader,
                    const HidOpenError& why) {
    if (why.permissionDenied) {
        return NoPermission(loader, why, context);
    }
    const HidPath path = loader.path;
    return Refusal{kExitNoDevice,
                   "The loader at " + Printable(loader.path) + " could not be opened" +
                       (why.message.empty() ? "" : " (" + Printable(why.message) + ")") + ".",
                   [path](JsonValue& o) { o["device"] = path; }};
}

std::optional<std::string> FirmwareVersion(LoaderDevice& device) {
    const auto text = ReadFirmwareVersion(device);
    return text ? std::optional<std::string>(WideToUtf8(*text)) : std::nullopt;
}

}  // namespace vantor::cli
