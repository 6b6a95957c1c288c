/*
 * Turns --sim-fault text into settings, then into calls on a simulated loader.
 * ParseSimFaultArgument decides whether an argument is for every loader or for one, and
 * ParseSimFaults adds its items to that target. Once the arguments are parsed, the ApplySimFaults
 * that takes a set applies the common faults and then the loader's own. Parsing adds to what is
 * already there, so several arguments build up one set.
 */
#include "cli/session/sim_faults.h"

#include "cli/frame/options.h"

namespace vantor::cli {

const char* const kSimFaultHelp =
    "  fail-writes=N        the next N block writes fail (N=all: every one)\n"
    "  unplug-after=N       the loader vanishes after N reports\n"
    "  no-signature         the signature never reads back right\n"
    "  signature-after=K    the signature reads back right from the K-th poll on\n"
    "  latency-us=N         each report takes N microseconds\n"
    "  fail-fetches         every input report fails\n"
    "  version=TEXT         the version text the loader answers (no commas)\n"
    "  replug=MS            after each burn the loader is unplugged MS milliseconds\n"
    "                       later, and plugged back in MS milliseconds after that\n"
    "  N:LIST               the faults of LIST for simulated loader N only\n"
    "                       (--simulate COUNT), e.g. 2:no-signature\n";

namespace {

// The bounds of the faults' values, each said in the refusal it checks.
constexpr std::uint64_t kMaxSignaturePoll = 1000;
// 60 seconds.
constexpr std::uint64_t kMaxLatencyMicroseconds = 60'000'000;
// One hour.
constexpr std::uint64_t kMaxReplugMilliseconds = 3'600'000;

// Leaves value at 0 when the text is no number, so callers must go by the result, not the value.
bool Number(std::string_view text, std::uint64_t& value) {
    const auto number = ParseNumber<std::uint64_t>(text);
    value = number.value_or(0);
    return number.has_value();
}

}  // namespace

// Takes the items from left to right, a later one replacing an earlier one of the same name. Items
// before a bad one stay in faults, so the caller should drop the set on false. An empty item, as
// after a trailing comma, is refused as unknown.
bool ParseSimFaults(std::string_view text, SimFaults& faults, std::string& error) {
    while (true) {
        const std::size_t comma = text.find(',');
        // With no comma left, find gives npos and substr takes the whole rest; the split at '='
        // below works the same way.
        const std::string_view item = text.substr(0, comma);
        const std::size_t eq = item.find('=');
        const std::string_view name = item.substr(0, eq);
        const bool hasValue = eq != std::string_view::npos;
        const std::string_view value = hasValue ? item.substr(eq + 1) : std::string_view();
        std::uint64_t n = 0;
        // Returns false so that a branch can set the message and leave in one statement.
        const auto bad = [&](const std::string& what) {
            error = "--sim-fault " + std::string(item) + ": " + what;
            return false;
        };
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
            // A value makes this test fail, so "no-signature=1" ends as an unknown fault. The 0
            // stored here means never.
            faults.unplugAfter = n;
        } else if (name == "no-signature" && !hasValue) {
            faults.signatureAfter = 0;
        } else if (name == "signature-after") {
            // 0 is refused because it is the stored mark for never; the upper bound also lets the
            // value fit an unsigned.
            if (!numeric || n < 1 || n > kMaxSignaturePoll) {
                return bad("expected a poll number from 1");
            }
            faults.signatureAfter = static_cast<unsigned>(n);
        } else if (name == "latency-us") {
            if (!numeric || n > kMaxLatencyMicroseconds) {
                return bad("expected microseconds, at most " +
                           std::to_string(kMaxLatencyMicroseconds));
            }
            faults.latency = std::chrono::microseconds(n);
        } else if (name == "fail-fetches" && !hasValue) {
            faults.failFetches = true;
        } else if (name == "version" && hasValue) {
            faults.version = std::string(value);
        } else if (name == "replug") {
            if (!numeric || n < 1 || n > kMaxReplugMilliseconds) {
                return bad("expected milliseconds, from 1 to " +
                           std::to_string(kMaxReplugMilliseconds));
            }
            faults.replug = std::chrono::milliseconds(n);
        } else {
            return bad("unknown fault (see vantor-cli --help)");
        }
        if (comma == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(comma + 1);
    }
}

// In "2:no-signature" the colon comes first, so loader 2 gets the fault; in "version=A:B" the '='
// comes first, so the text is for all. A missing comma or '=' is npos, larger than any position,
// and so passes the test. The prefix covers the whole list after it, not just the first item.
bool ParseSimFaultArgument(std::string_view text, SimFaultSet& faults, std::string& error) {
    const std::size_t colon = text.find(':');
    const std::size_t comma = text.find(',');
    const std::size_t eq = text.find('=');
    // A number before the first ':' (not inside a value: version=A:B is for every loader).
    if (colon != std::string_view::npos && colon < comma && colon < eq) {
        const auto number = ParseNumber<unsigned>(text.substr(0, colon));
        if (!number || *number < 1) {
            error = "--sim-fault " + std::string(text) +
                    ": expected a loader's number from 1 before the ':'";
            return false;
        }
        // The index creates the loader's entry on first use and finds it again later, so repeated
        // arguments for one loader add up.
        return ParseSimFaults(text.substr(colon + 1), faults.loader[*number], error);
    }
    return ParseSimFaults(text, faults.all, error);
}

// The order lets a loader's own setting follow the common one. A loader without an entry gets only
// the common faults.
void ApplySimFaults(const SimFaultSet& faults, unsigned number, sim::SimLoader& loader) {
    ApplySimFaults(faults.all, loader);
    if (const auto own = faults.loader.find(number); own != faults.loader.end()) {
        ApplySimFaults(own->second, loader);
    }
}

// Calls the loader only for faults that are set, so the second pass, for a loader's own faults,
// leaves the common ones it doesn't name alone.
void ApplySimFaults(const SimFaults& faults, sim::SimLoader& loader) {
    // "all" wins over a count in the same settings, whichever was given first.
    if (faults.failAllWrites) {
        loader.FailCommand(CMD_WRITE_BLOCK, UINT64_MAX);
    } else if (faults.failWrites > 0) {
        loader.FailCommand(CMD_WRITE_BLOCK, faults.failWrites);
    }
    if (faults.unplugAfter) {
        loader.UnplugAfterReports(*faults.unplugAfter);
    }
    // Tests that a value is present, not that it is nonzero: the 0 of no-signature must get
    // through.
    if (faults.signatureAfter) {
        loader.SignatureAfterPolls(*faults.signatureAfter);
    }
    if (faults.latency.count() > 0) {
        loader.SetLatency(faults.latency);
    }
    if (faults.failFetches) {
        loader.FailFetches(true);
    }
    if (faults.version) {
        loader.SetVersion(*faults.version);
    }
    if (faults.replug) {
        // One value serves twice: the delay from burn to unplugging, and the time until it is
        // plugged back in.
        loader.CycleAfterBurn(*faults.replug, *faults.replug);
    }
}

}  // namespace vantor::cli
