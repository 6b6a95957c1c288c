/*
 * Turns the command line's options into an Options value, driven by one table that holds each
 * option's bit, name, value name and texts. AddOptions registers the rows a command wants with
 * CLI11; once CLI11 has parsed, ReadOptions walks the options in the order given and Convert
 * checks and stores each value. GivenOptions and JsonGiven ask only which options were present, so
 * they don't depend on the values being valid. MissingValueMistake and JoinSimulateCount work on
 * the raw words instead, and the joined words have to be what CLI11 parses for a separate
 * --simulate count to be read.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <map>

#include "device/loader_report.h"

namespace vantor::cli {
namespace {

// 86400 seconds. The help and refusal texts spell that number out, so they have to change along
// with it.
constexpr double kMaxSeconds = 24 * 3600;

// One row of the table. Whether value is null decides more than the help: it makes the option a
// CLI11 flag, exempts it from the empty-value check in Convert, and keeps it out of
// ValueOptionNames and MissingValueMistake.
struct OptionDef {
    OptionBit bit;
    const char* name;
    const char* value;  // the value's name in help; null for a flag
    const char* help;
    // What an empty value is told, after the option's name; null: "needs a value".
    const char* needs = nullptr;
};

// Each name must start with two dashes, since DefOf skips two characters. A new row also needs a
// case in Convert, or using the option ends in "unknown option". AddOptions registers the rows in
// this order.
constexpr OptionDef kOptionDefs[] = {
    {kOptDevice, "--device", "PATH",
     "use the loader at PATH, or on the USB port PATH, as\n"
     "list prints them, instead of the one the identifier\n"
     "table picks first",
     "needs a path, as 'vantor-cli list' prints it"},
    {kOptWait, "--wait", "SECONDS", "wait up to SECONDS for a loader to be plugged in",
     "needs seconds, from 0 to 86400"},
    {kOptTransport, "--transport", "T",
     "usb: the control pipe through libusb, as Windows uses\n"
     "it; hidraw: the kernel's HID driver. Default: usb where\n"
     "this user may open the loader's USB device, hidraw\n"
     "otherwise",
     "needs usb or hidraw"},
    {kOptSimulate, "--simulate", nullptr,
     "use the built-in simulated loader instead of a real\n"
     "device; --simulate N: N of them, each on a port of its\n"
     "own (sim-1 to sim-N), N from 1 to 64"},
    {kOptSimFault, "--sim-fault", "LIST",
     "faults of the simulated loader, NAME[=VALUE][,...]; may\n"
     "be repeated; N:LIST for simulated loader N only",
     "needs a list of faults, NAME[=VALUE][,...]"},
    {kOptLog, "--log", "FILE",
     "write every report, both directions, in hex with a time\n"
     "stamp",
     "needs a file name"},
    {kOptJson, "--json", nullptr,
     "one JSON object per line per event, then a result\n"
     "object"},
    {kOptWriteTimeout, "--write-timeout", "S",
     "flash: end the job when no block could be written for\n"
     "S seconds while the loader stays present (default 10)",
     "needs seconds, more than 0 and at most 86400"},
    {kOptSize, "--size", "BYTES",
     "make-sample: the sample's size, 1 to 16777216\n"
     "(default 262161)",
     "needs bytes, from 1 to 16777216"},
    {kOptSeed, "--seed", "N", "make-sample: the seed of its data (default 1)",
     "needs a number below 4294967296"},
    {kOptForce, "--force", nullptr, "make-sample, convert: replace an existing regular file"},
    {kOptAll, "--all", nullptr,
     "flash: every loader present, all at once, each with its\n"
     "own job"},
    {kOptReport, "--report", "FILE.csv",
     "flash --all, watch: append a row for each loader and\n"
     "attempt to FILE.csv (its header first when it is new)",
     "needs a file name"},
    {kOptFormat, "--format", "F",
     "the image file's format: auto (by its content, the\n"
     "default), raw, hex (Intel HEX), srec (S-record) or elf",
     "needs auto, raw, hex, srec or elf"},
    {kOptBase, "--base", "ADDR",
     "subtract ADDR (0x hex or decimal) from every address of\n"
     "a HEX, S-record or ELF file, e.g. 0x08000000",
     "needs an address, 0x hex or decimal"},
};

// Maps a CLI11 option back to its row by long name, which CLI11 keeps without the dashes. Null
// means the option isn't from the table, such as CLI11's own help.
const OptionDef* DefOf(const CLI::Option& option) {
    for (const auto& def : kOptionDefs) {
        if (option.check_lname(def.name + 2)) {
            return &def;
        }
    }
    return nullptr;
}

std::string Needs(const OptionDef& def) {
    return std::string(def.name) + " " + (def.needs ? def.needs : "needs a value");
}

// The name must match in full, dashes included. Flags give null even though they are in the table,
// so --json and --simulate are never reported as lacking a value.
const OptionDef* ValueOptionNamed(std::string_view name) {
    for (const auto& def : kOptionDefs) {
        if (def.value && name == def.name) {
            return &def;
        }
    }
    return nullptr;
}

// Sets the option's value in options; false with a message when it is not one the option takes.
bool Convert(const OptionDef& def, const std::string& v, Options& options, std::string& error) {
    // Returns false so that a case can store its message and leave in one statement.
    const auto refuse = [&](std::string message) {
        error = std::move(message);
        return false;
    };
    if (def.value && v.empty()) {
        return refuse(Needs(def));
    }
    // A refused value can leave options partly changed: --simulate and --sim-fault set their marks
    // before the value is checked. Options is only meaningful when the whole read succeeds.
    switch (def.bit) {
        case kOptWait: {
            const auto seconds = ParseNumber<double>(v);
            if (!seconds || *seconds > kMaxSeconds) {
                return refuse("--wait " + v + ": expected seconds, from 0 to 86400");
            }
            options.wait = *seconds;
            return true;
        }
        case kOptWriteTimeout: {
            const auto seconds = ParseNumber<double>(v);
            // Unlike --wait, which takes 0, this needs a value above 0.
            if (!seconds || *seconds <= 0 || *seconds > kMaxSeconds) {
                return refuse("--write-timeout " + v +
                              ": expected seconds, more than 0 and at most 86400");
            }
            options.writeTimeout = *seconds;
            return true;
        }
        case kOptDevice:
            options.device = v;
            return true;
        case kOptLog:
            options.log = v;
            return true;
        case kOptTransport:
#if defined(_WIN32)
            // Windows reaches the loader through its own HID driver only: nothing to choose.
            return refuse(
                "--transport is for Linux: on Windows the loader is always reached through "
                "Windows' HID driver");
#else
            if (v != "usb" && v != "hidraw") {
                return refuse("--transport " + v + ": expected usb or hidraw");
            }
            // Auto can't be asked for by word. It is what OpenSession falls back to when transport
            // stays unset.
            options.transport = v == "usb" ? HidTransport::Usb : HidTransport::Hidraw;
            return true;
#endif
        case kOptSimFault:
            options.faultsGiven = true;
            // Every --sim-fault passes the same options.faults, so the lists add up; the message
            // for a bad list comes from the parser.
            return ParseSimFaultArgument(v, options.faults, error);
        case kOptSize: {
            const auto bytes = ParseNumber<std::uint64_t>(v);
            // The refusal text and the table's help give this limit as a literal, so all three
            // must stay in step.
            if (!bytes || *bytes < 1 || *bytes > kAddressSpace) {
                return refuse("--size " + v + ": expected bytes, from 1 to 16777216");
            }
            options.size = *bytes;
            return true;
        }
        case kOptSeed: {
            const auto seed = ParseNumber<std::uint32_t>(v);
            if (!seed) {
                return refuse("--seed " + v + ": expected a number below 4294967296");
            }
            options.seed = *seed;
            return true;
        }
        case kOptSimulate:
            options.simulate = true;
            // A bare --simulate leaves simLoaders as it was; only an explicit count changes it.
            if (v != "true") {  // CLI11's value of the bare flag
                const auto count = ParseNumber<unsigned>(v);
                if (!count || *count < 1 || *count > kMaxSimLoaders) {
                    return refuse("--simulate " + v + ": expected a number of loaders, 1 to 64");
                }
                options.simLoaders = *count;
            }
            return true;
        case kOptJson:
            options.json = true;
            return true;
        case kOptForce:
            options.force = true;
            return true;
        case kOptAll:
            options.all = true;
            return true;
        case kOptReport:
            options.report = v;
            return true;
        case kOptFormat:
            if (v == "auto") {
                // Clearing the choice lets a later auto undo an earlier --format hex.
                options.read.format.reset();
                return true;
            }
            options.read.format = FormatFromKeyword(v);
            if (!options.read.format) {
                return refuse("--format " + v + ": expected auto, raw, hex, srec or elf");
            }
            return true;
        case kOptBase: {
            // More than two characters are required, so a lone 0x isn't taken as hex and then
            // fails the decimal test on its x.
            const bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
            const std::string_view digits = hex ? std::string_view(v).substr(2) : v;
            std::uint32_t base = 0;
            // from_chars knows no 0x prefix, hence the cut above. 0x08000000 is read as the hex
            // digits 08000000, which is 134217728; the same digits without the prefix are decimal
            // 8000000.
            const auto result =
                std::from_chars(digits.data(), digits.data() + digits.size(), base, hex ? 16 : 10);
            // from_chars stops quietly at the first character it can't use, so 12z would pass as
            // 12 without the test that it reached the end. 0x100000000 doesn't fit 32 bits and is
            // refused through ec.
            if (digits.empty() || (!hex && !IsDecimal(digits, false)) || result.ec != std::errc() ||
                result.ptr != digits.data() + digits.size() ||
                (hex && (digits[0] == '+' || digits[0] == '-'))) {
                return refuse("--base " + v +
                              ": expected an address, 0x hex or decimal, below 2^32");
            }
            options.read.base = base;
            return true;
        }
    }
    return refuse("unknown option " + std::string(def.name));
}

// Converts every value given, not just the last, so a later value wins by overwriting, and a bad
// earlier one is still refused. Stops at the first refusal.
bool ReadFrom(const CLI::App& app, Options& options, std::string& error) {
    // parse_order names an option once for each value it took, in the order given.
    std::map<const CLI::Option*, std::size_t> taken;
    for (const CLI::Option* option : app.parse_order()) {
        const OptionDef* def = DefOf(*option);
        if (!def) {
            continue;  // help and version: CLI11's own
        }
        const auto& results = option->results();
        // Counts how often this option has come up, to pair each mention with its own value. With
        // --sim-fault a --json --sim-fault b, the first mention gets index 0 and a, the second
        // index 1 and b.
        const std::size_t index = taken[option]++;
        // A mention without a stored value becomes an empty string, which Convert answers with the
        // "needs" text for an option that takes a value.
        const std::string value = index < results.size() ? results[index] : std::string();
        if (!Convert(*def, value, options, error)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Registers only the rows whose bit is in set, so the root and each command can offer different
// options from the same table.
void AddOptions(CLI::App& app, OptionSet set) {
    for (const auto& def : kOptionDefs) {
        if ((set & def.bit) == 0) {
            continue;
        }
        const std::string help = def.help;
        CLI::Option* option = def.value ? app.add_option(def.name, help)->type_name(def.value)
                                        : app.add_flag(def.name, help);
        // --simulate=N counts loaders; every other flag takes no value.
        option->disable_flag_override(def.bit != kOptSimulate);
        // Given twice, an option's last value counts; --sim-fault adds to the ones before.
        option->multi_option_policy(def.bit == kOptSimFault ? CLI::MultiOptionPolicy::TakeAll
                                                            : CLI::MultiOptionPolicy::TakeLast);
#if defined(_WIN32)
        if (def.bit == kOptTransport) {
            option->group("");  // still read, to say why it does not apply; not shown in help
        }
#endif
    }
}

// Looks at the options of this app alone; a subcommand has to be asked separately, as JsonGiven
// does.
OptionSet GivenOptions(const CLI::App& app) {
    OptionSet given = 0;
    for (const CLI::Option* option : app.get_options()) {
        if (const OptionDef* def = DefOf(*option); def && option->count() > 0) {
            given |= def->bit;
        }
    }
    return given;
}

// Expects a single bit: a combination of bits matches no row and gives an empty name.
std::string OptionName(OptionBit option) {
    for (const auto& def : kOptionDefs) {
        if (def.bit == option) {
            return def.name;
        }
    }
    return {};
}

bool JsonGiven(const CLI::App& root) {
    if (GivenOptions(root) & kOptJson) {
        return true;
    }
    // Without arguments, get_subcommands gives the subcommands that were parsed, not all that are
    // defined.
    for (const CLI::App* command : root.get_subcommands()) {
        if (GivenOptions(*command) & kOptJson) {
            return true;
        }
    }
    return false;
}

// The root's options come first, so where both set the same one, the command's value replaces the
// root's. A refusal at the root leaves the command's options unread; command may be null.
bool ReadOptions(const CLI::App& root, const CLI::App* command, Options& options,
                 std::string& error) {
    return ReadFrom(root, options, error) && (!command || ReadFrom(*command, options, error));
}

// Finds the first option that takes a value but has none, and gives the message for it; an empty
// string means none was found. Names that aren't value options in the table are passed over.
std::string MissingValueMistake(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--") {
            break;  // operands only from here on
        }
        if (!arg.starts_with("--")) {
            continue;
        }
        const std::size_t eq = arg.find('=');
        // Without an equals sign eq is npos, and substr then yields the whole word.
        const OptionDef* def = ValueOptionNamed(arg.substr(0, eq));
        if (!def) {
            continue;
        }
        if (eq != std::string_view::npos) {
            if (eq + 1 == arg.size()) {
                return Needs(*def);  // "--log=": not "--log" with the next word for its value
            }
            continue;
        }
        // A following word that starts with two dashes counts as the next option, so --log --json
        // reports --log. One dash is let through as a value: in --wait -5, the -5 is left for
        // Convert to judge.
        if (i + 1 == args.size() || std::string_view(args[i + 1]).starts_with("--")) {
            return Needs(*def);
        }
        ++i;  // the value
    }
    return {};
}

std::vector<std::string> ValueOptionNames() {
    std::vector<std::string> names;
    for (const auto& def : kOptionDefs) {
        if (def.value) {
            names.emplace_back(def.name);
        }
    }
    return names;
}

// CLI11 gives a flag a value only through an equals sign, so a count in the next word would be
// read as an operand. The words --simulate 3 list become --simulate=3 list.
std::vector<std::string> JoinSimulateCount(const std::vector<std::string>& args) {
    std::vector<std::string> joined;
    bool options = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Once "--" is met this stays false, and all later words are copied unchanged.
        options = options && args[i] != "--";
        // Only plain digits are joined, so in --simulate list the command stays a word of its own.
        // The range isn't checked here: 100 is joined too, and Convert refuses it.
        if (options && args[i] == "--simulate" && i + 1 < args.size() &&
            IsDecimal(args[i + 1], false)) {
            joined.push_back("--simulate=" + args[++i]);
            continue;
        }
        joined.push_back(args[i]);
    }
    return joined;
}

// Accepts no sign, space or exponent. With fraction, "5." and ".5" pass, while "." fails for want
// of a digit and "1.2.3" for its second dot; empty text fails as well.
bool IsDecimal(std::string_view text, bool fraction) {
    std::size_t digits = 0;
    std::size_t dots = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.' && fraction) {
            ++dots;
        } else {
            return false;
        }
    }
    return digits > 0 && dots <= 1;
}

}  // namespace vantor::cli
