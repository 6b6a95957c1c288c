/*
 * Reads a comma-separated --sim-fault list into a SimFaults and puts those settings on a simulated
 * loader. ParseSimFaults only records and checks values; nothing reaches the loader until
 * ApplySimFaults runs. Settings already in the SimFaults stay unless an item replaces them.
 */
#include "cli/sim_faults.h"

#include "cli/options.h"

namespace vantor::cli {

const char* const kSimFaultHelp =
    "  fail-writes=N        the next N block writes fail (N=all: every one)\n"
    "  unplug-after=N       the loader vanishes after N reports\n"
    "  no-signature         the signature never reads back right\n"
    "  signature-after=K    the signature reads back right from the K-th poll on\n"
    "  latency-us=N         each report takes N microseconds\n"
    "  fail-fetches         every input report fails\n"
    "  version=TEXT         the version text the loader answers (no commas)\n";

namespace {

// On failure value becomes 0, which can also be a valid number, so the result has to be checked.
bool Number(std::string_view text, std::uint64_t& value) {
    const auto number = ParseNumber<std::uint64_t>(text);
    value = number.value_or(0);
    return number.has_value();
}

}  // namespace

// Handles one item per turn. For "fail-writes=3,no-signature" the first turn stores failWrites 3
// and cuts the text after the comma; the second stores signatureAfter 0, finds no comma and
// returns true. A bad item stops the parse with the earlier ones already stored.
bool ParseSimFaults(std::string_view text, SimFaults& faults, std::string& error) {
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const std::size_t eq = item.find('=');
        const std::string_view name = item.substr(0, eq);
        const bool hasValue = eq != std::string_view::npos;
        const std::string_view value = hasValue ? item.substr(eq + 1) : std::string_view();
        std::uint64_t n = 0;
        const auto bad = [&](const char* what) {
            error = "--sim-fault " + std::string(item) + ": " + what;
            return false;
        };
        // Worked out once for whichever branch needs it; n counts only when this is true.
        const bool numeric = hasValue && Number(value, n);
        if (name == "fail-writes") {
            if (value == "all") {
                faults.failAllWrites = true;
            } else if (numeric) {
                faults.failWrites = n;
            } else {
                return bad("expected a number of writes or 'all'");
            }
        } else if (name == "unplug-after") {
            if (!numeric) {
                return bad("expected a number of reports");
            }
            faults.unplugAfter = n;
        } else if (name == "no-signature" && !hasValue) {
            faults.signatureAfter = 0;
        } else if (name == "signature-after") {
            // Starts at 1 since 0 already stands for a signature that never comes right.
            if (!numeric || n < 1 || n > 1000) {
                return bad("expected a poll number from 1");
            }
            faults.signatureAfter = static_cast<unsigned>(n);
        } else if (name == "latency-us") {
            if (!numeric || n > 60'000'000) {
                return bad("expected microseconds, at most 60000000");
            }
            faults.latency = std::chrono::microseconds(n);
        } else if (name == "fail-fetches" && !hasValue) {
            faults.failFetches = true;
        } else if (name == "version" && hasValue) {
            faults.version = std::string(value);
        } else {
            // Also reached by a known name in the wrong form, such as "version" without '=' or
            // "fail-fetches=1".
            return bad("unknown fault (see vantor-cli --help)");
        }
        if (comma == std::string_view::npos) {
            return true;
        }
        // Drops the item together with its comma.
        text.remove_prefix(comma + 1);
    }
}

// A count of 0 failing writes makes no call, and neither does an unset optional or a zero latency.
void ApplySimFaults(const SimFaults& faults, sim::SimLoader& loader) {
    if (faults.failAllWrites) {
        loader.FailCommand(CMD_WRITE_BLOCK, UINT64_MAX);
    } else if (faults.failWrites > 0) {
        loader.FailCommand(CMD_WRITE_BLOCK, faults.failWrites);
    }
    if (faults.unplugAfter) {
        loader.UnplugAfterReports(*faults.unplugAfter);
    }
    // A stored 0 still counts as present here, so no-signature reaches the loader.
    if (faults.signatureAfter) {
        loader.SignatureAfterPolls(*faults.signatureAfter);
    }
    if (faults.latency.count() > 0) {
        loader.SetLatency(faults.latency);
    }
    // Passed on even when false, so applying settings without this fault turns failing fetches
    // off.
    loader.FailFetches(faults.failFetches);
    if (faults.version) {
        loader.SetVersion(*faults.version);
    }
}

}  // namespace vantor::cli
