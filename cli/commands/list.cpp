// list: every present loader interface, in aligned columns.

#include <algorithm>

#include "cli/frame/commands.h"
#include "cli/frame/result.h"
#include "cli/session/loader_session.h"

namespace vantor::cli {
namespace {

// Each column as wide as its widest cell, two spaces apart; the last one is not padded.
void PrintTable(Console& console, const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], DisplayWidth(row[i]));
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) {
                line.append(widths[i] - DisplayWidth(row[i]) + 2, ' ');
            }
        }
        console.Info(line);
    }
}

// A loader's firmware version, or why there is none: "no answer", "no permission" or "can't be
// opened".
struct Asked {
    std::optional<std::string> version;
    std::string problem;
    HidOpenError why;
};

Asked AskVersion(HidHost& host, const LoaderInterface& loader) {
    Asked asked;
    asked.why = loader.openError;
    if (loader.accessible) {
        LoaderDevice device(host);
        if (const InterfaceLink link = LinkInterface(device, loader.path); !link.Complete()) {
            asked.why = link.error;
        } else if (!(asked.version = FirmwareVersion(device))) {
            asked.problem = "no answer";
        }
    }
    if (!asked.version && asked.problem.empty()) {
        asked.problem = asked.why.permissionDenied ? "no permission" : "can't be opened";
    }
    return asked;
}

JsonValue LoaderJson(const LoaderInterface& loader, const Asked& asked,
                     const std::string& transport) {
    JsonValue o = {{"event", "loader"},
                   {"row", loader.row},
                   {"vid", Hex4(loader.attributes.vendorId)},
                   {"pid", Hex4(loader.attributes.productId)},
                   {"port", loader.port},
                   {"path", loader.path}};
    if (asked.version) {
        o["version"] = *asked.version;
    } else {
        o["version"] = nullptr;
        o["problem"] = asked.problem;
    }
    if (!transport.empty()) {
        o["transport"] = transport;
    }
    return o;
}

// The table of loaders, and what their answers say of this user's access.
struct Listing {
    std::vector<std::vector<std::string>> table;
    std::size_t usable = 0;                   // loaders not refused for lack of permission
    const LoaderInterface* denied = nullptr;  // the first one refused so
    HidOpenError deniedWhy;
    bool cancelled = false;  // Ctrl-C came before every loader was asked
};

// Asks each loader of scan its version: a row of the table and a JSON line each.
Listing ListLoaders(HidHost& host, const Scan& scan, const CliContext& context, Console& console) {
    // Where the system has more than one way in, each loader's is named, with why.
    const bool transports =
        std::any_of(scan.loaders.begin(), scan.loaders.end(),
                    [&](const LoaderInterface& l) { return !host.TransportOf(l.path).empty(); });
    Listing listing;
    auto& table = listing.table;
    // A loader's USB port is its identity on a production line; the column is left out when no
    // loader has one (uhid, the simulated loader), where it would only repeat the path.
    const bool ports = std::any_of(scan.loaders.begin(), scan.loaders.end(),
                                   [](const LoaderInterface& l) { return l.port != l.path; });
    table.push_back({"ROW", "VID:PID", "PATH", "FIRMWARE VERSION"});
    if (ports) {
        table.front().insert(table.front().begin() + 2, "PORT");
    }
    if (transports) {
        table.front().push_back("TRANSPORT");
    }
    for (const auto& loader : scan.loaders) {
        // Each version query may take a while on a slow loader: Ctrl-C is heard between them, and
        // the rows read so far are still shown.
        if (Interrupted(context)) {
            listing.cancelled = true;
            return listing;
        }
        const Asked asked = AskVersion(host, loader);
        const std::optional<std::string>& version = asked.version;
        const std::string& problem = asked.problem;
        if (problem == "no permission" && !listing.denied) {
            listing.denied = &loader;
            listing.deniedWhy = asked.why;
        }
        listing.usable += problem == "no permission" ? 0 : 1;
        const std::string transport = host.TransportOf(loader.path);
        std::string shown = version ? Printable(*version) : problem;
        shown.insert(shown.begin(), version ? '"' : '(');
        shown.push_back(version ? '"' : ')');
        table.push_back(
            {std::to_string(loader.row), IdPair(loader.attributes), Printable(loader.path), shown});
        if (ports) {
            table.back().insert(table.back().begin() + 2, Printable(loader.port));
        }
        if (transports) {
            table.back().push_back(Printable(transport));
        }
        console.Json(JsonLine(LoaderJson(loader, asked, transport)));
    }
    return listing;
}

int RunList(const Options& options, CliContext& context, Console& console) {
    Session session;
    if (const auto refused = OpenSession(WantedSession(options), context, console, session)) {
        return Finish(console, "list", *refused);
    }
    HidHost& host = *session.host;
    if (options.wait) {
        const Acquired first = Acquire({options.device, options.wait}, context, console, session);
        if (!first.loader) {
            return Finish(console, "list", first.refusal);
        }
    }
    Scan scan = ScanLoaders(host, options.device);
    Diagnose(host, scan);
    const Listing listing = ListLoaders(host, scan, context, console);
    if (listing.cancelled) {
        PrintTable(console, listing.table);
        return Finish(console, "list", kExitCancelled, "Cancelled.");
    }
    if (!scan.loaders.empty()) {
        PrintTable(console, listing.table);
    }
    const auto extra = [&](JsonValue& o) {
        o["loaders"] = scan.loaders.size();
        o["interfaces"] = scan.interfaces;
    };
    if (scan.loaders.empty()) {
        return Finish(console, "list", kExitNoDevice,
                      NoLoaderMessage(scan, options.device, context), extra);
    }
    if (listing.denied && listing.usable == 0) {
        return Finish(console, "list", kExitNoPermission,
                      PermissionMessage(*listing.denied, listing.deniedWhy, context), extra);
    }
    if (listing.denied && !context.permissionHint.empty()) {
        console.Info(context.permissionHint);
    }
    return Finish(console, "list", kExitOk, "", extra);
}

}  // namespace

extern const Command kListCommand;
const Command kListCommand = {
    "list",
    "every present loader: table row, VID:PID, USB port,\n"
    "path, firmware version",
    "Lists every present loader interface: its row in the identifier table, VID:PID,\n"
    "the USB port it is plugged into and its path (either names it for --device),\n"
    "and its firmware version. A loader on no USB port (uhid) has its path as port.",
    nullptr,
    kDeviceOptions,
    RunList,
};

}  // namespace vantor::cli
