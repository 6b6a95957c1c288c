/*
 * Turns the command line's options into an Options value, driven by one table, kOptionRows.
 * AddOptions() registers the rows a command asks for with CLI11, which just collects their values
 * as strings. After the parse, ReadOptions() walks those strings in the order given and hands each
 * to its row's reader, which checks and stores it or leaves a message. JoinSimulateCount() and
 * MissingValueMistake() work on the raw words instead, and GivenOptions() and JsonGiven() tell
 * what was given without reading a value.
 */
#include "cli/frame/options.h"

#include <CLI/CLI.hpp>
#include <bit>
#include <map>

#include "device/loader_report.h"

namespace vantor::cli {
namespace {

// One day. Fill() prints it as a whole number, so --wait's texts say "from 0 to 86400".
constexpr double kMaxSeconds = 24 * 3600;

// What an option's value may be: the one fact its help, its "needs" text and its refusal are
// made of. words (and the row's help) may say {min} and {max}, {end} (max + 1) and {bits} (the
// bits max takes), filled from the bounds the reader checks, so that a bound is written once.
struct ValueRange {
    const char* words = "";  // after "needs" and "expected": "seconds, from {min} to {max}"
    double min = 0;
    double max = 0;
    bool minExcluded = false;  // more than min, not from it

    // With minExcluded, min itself is refused: --write-timeout 0 fails where --wait 0 passes. A
    // NaN fails too, since each comparison with it is false.
    bool Holds(double value) const {
        return (minExcluded ? value > min : value >= min) && value <= max;
    }
};

// A value its reader checks, described in words; a number from min to max; one more than min and
// at most max.
constexpr ValueRange Takes(const char* words) {
    // Leaves min and max at 0, so a row made with it needs a reader that doesn't call Holds(),
    // which would then accept nothing but 0.
    return {words};
}
constexpr ValueRange Within(const char* words, double min, double max) {
    return {words, min, max};
}
constexpr ValueRange Above(const char* words, double min, double max) {
    return {words, min, max, true};
}

// How an option is given.
enum class Form {
    Flag,         // bare
    FlagOrCount,  // bare, or with =N (--simulate)
    Value,        // with a value; given twice, the last one counts
    Values,       // with a value; each one adds to those before (--sim-fault)
};

// What the readers work on: the values read so far, and the system's word on --transport.
struct Reading {
    // A reference to the caller's Options: values stored before a later one is refused stay there.
    Options& options;
    std::string_view transportRefusal;
    std::string error;
};

// Declared ahead because Reader takes a row and a row holds a Reader.
struct OptionRow;

// Parses one value of the option, checks it against the row's range and stores it in the
// options; false with the operator's message.
using Reader = bool (*)(const OptionRow& row, const std::string& value, Reading& reading);

// One option, from its help to its parsing. AddOptions() uses bit, name, value, form, help and
// range to register it; ReadFrom() uses value and read once CLI11 has parsed.
struct OptionRow {
    OptionBit bit;
    const char* name;
    // Null also for --simulate, though it may carry a count. This field, not form, decides whether
    // AddOptions() registers an option or a flag, and whether ReadFrom() refuses an empty value.
    const char* value;  // the value's name in help; null for a flag
    Form form;
    const char* help;
    ValueRange range;
    Reader read;
};

// text with the marks filled from range, as whole numbers.
std::string Fill(std::string text, const ValueRange& range) {
    // Replaces the first occurrence of a mark and no more, so a text can use each mark once. A
    // text without the mark is left as it is.
    const auto put = [&text](std::string_view mark, std::uint64_t number) {
        if (const auto at = text.find(mark); at != std::string::npos) {
            text.replace(at, mark.size(), std::to_string(number));
        }
    };
    const auto max = static_cast<std::uint64_t>(range.max);
    put("{min}", static_cast<std::uint64_t>(range.min));
    put("{max}", max);
    // For a max of 4294967295, {end} becomes 4294967296 and {bits} becomes 32, which makes
    // --base's words read "below 2^32". The sum is done in 64 bits, so it doesn't wrap at the top
    // of a 32-bit range.
    put("{end}", max + 1);
    put("{bits}", static_cast<std::uint64_t>(std::bit_width(max)));
    return text;
}

// What the option takes, in words.
std::string Described(const OptionRow& row) {
    return Fill(row.range.words, row.range);
}

std::string Needs(const OptionRow& row) {
    return std::string(row.name) + " needs " + Described(row);
}

// Returns false so that a reader can end with "return Refuse(...)". A bad --wait x gives "--wait
// x: expected seconds, from 0 to 86400".
bool Refuse(const OptionRow& row, const std::string& value, Reading& reading) {
    reading.error = std::string(row.name) + " " + value + ": expected " + Described(row);
    return false;
}

// Member is a pointer to a field of Options, so each flag's row names its own instance and needs
// no function of its own. The value is ignored: AddOptions() disables the flag override for these
// rows, so --json=false is refused by CLI11 and doesn't get here.
template <auto Member>
bool ReadFlag(const OptionRow&, const std::string&, Reading& reading) {
    reading.options.*Member = true;
    return true;
}

// Accepts any text as it stands; the row's words serve the help and messages, not a check. An
// empty value has already been refused by ReadFrom().
template <auto Member>
bool ReadText(const OptionRow&, const std::string& value, Reading& reading) {
    reading.options.*Member = value;
    return true;
}

// A decimal number of type T (with a fraction for a floating-point one) within the row's range.
template <typename T, auto Member>
bool ReadNumber(const OptionRow& row, const std::string& value, Reading& reading) {
    const auto number = ParseNumber<T>(value);
    // The conversion to double serves the range check alone; what is stored is the number as
    // parsed, in its own type.
    if (!number || !row.range.Holds(static_cast<double>(*number))) {
        return Refuse(row, value, reading);
    }
    reading.options.*Member = *number;
    return true;
}

// A bare --simulate leaves simLoaders as it was, so one given after --simulate=3 keeps the 3. With
// a count, the row's range applies: --simulate=0 is refused because the range starts at 1.
bool ReadSimulate(const OptionRow& row, const std::string& value, Reading& reading) {
    reading.options.simulate = true;
    if (value == "true") {  // CLI11's value of the bare flag
        return true;
    }
    return ReadNumber<unsigned, &Options::simLoaders>(row, value, reading);
}

bool ReadTransport(const OptionRow& row, const std::string& value, Reading& reading) {
    // Asked before the value is looked at, so where the option doesn't apply the operator gets
    // that reason even for a misspelt value.
    if (!reading.transportRefusal.empty()) {
        reading.error = reading.transportRefusal;
        return false;
    }
    if (value != "usb" && value != "hidraw") {
        return Refuse(row, value, reading);
    }
    reading.options.transport = value == "usb" ? HidTransport::Usb : HidTransport::Hidraw;
    return true;
}

// Repeats add up because each call passes the same options.faults. The parser writes its own
// message straight into the reading, so the row isn't needed.
bool ReadSimFault(const OptionRow&, const std::string& value, Reading& reading) {
    reading.options.faultsGiven = true;
    return ParseSimFaultArgument(value, reading.options.faults, reading.error);
}

bool ReadFormat(const OptionRow& row, const std::string& value, Reading& reading) {
    auto& format = reading.options.read.format;
    // Clearing the format, rather than leaving it alone, lets a later --format auto undo an
    // earlier --format hex.
    if (value == "auto") {
        format.reset();
        return true;
    }
    format = FormatFromKeyword(value);
    // An unknown keyword leaves format empty, and Refuse() then supplies both the message and the
    // false.
    return format || Refuse(row, value, reading);
}

// "0x" and hex digits, or decimal digits, within the row's range. from_chars takes neither a
// sign (for an unsigned type), a "0x" nor a space.
bool ReadBase(const OptionRow& row, const std::string& value, Reading& reading) {
    // A bare "0x" is too short to count as hex. It is read as decimal, stops at the x, and is
    // refused below for not reaching the end.
    const bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    const std::string_view digits = std::string_view(value).substr(hex ? 2 : 0);
    const char* const end = digits.data() + digits.size();
    // Wider than the field it ends up in, so that 0x100000000 is parsed in full and refused by the
    // range instead of being cut to 0. Once Holds() has passed, the cast to 32 bits loses nothing.
    std::uint64_t base = 0;
    const auto result = std::from_chars(digits.data(), end, base, hex ? 16 : 10);
    // The end check refuses trailing characters, as in 0x0800zz, where from_chars itself reports
    // success for the digits it read.
    if (result.ec != std::errc() || result.ptr != end ||
        !row.range.Holds(static_cast<double>(base))) {
        return Refuse(row, value, reading);
    }
    reading.options.read.base = static_cast<std::uint32_t>(base);
    return true;
}

// The single place an option is described: a new one needs a row here and a reader that fits its
// field. Names must begin with "--", because RowOf() skips two characters. Rows are registered in
// this order.
constexpr OptionRow kOptionRows[] = {
    {kOptDevice, "--device", "PATH", Form::Value,
     "use the loader at PATH, or on the USB port PATH, as\n"
     "list prints them, instead of the one the identifier\n"
     "table picks first",
     Takes("a path, as 'vantor-cli list' prints it"), ReadText<&Options::device>},
    {kOptWait, "--wait", "SECONDS", Form::Value, "wait up to SECONDS for a loader to be plugged in",
     Within("seconds, from {min} to {max}", 0, kMaxSeconds), ReadNumber<double, &Options::wait>},
    {kOptTransport, "--transport", "T", Form::Value,
     "usb: the control pipe through libusb, as Windows uses\n"
     "it; hidraw: the kernel's HID driver. Default: usb where\n"
     "this user may open the loader's USB device, hidraw\n"
     "otherwise",
     Takes("usb or hidraw"), ReadTransport},
    {kOptSimulate, "--simulate", nullptr, Form::FlagOrCount,
     "use the built-in simulated loader instead of a real\n"
     "device; --simulate N: N of them, each on a port of its\n"
     "own (sim-1 to sim-N), N from {min} to {max}",
     Within("a number of loaders, {min} to {max}", 1, kMaxSimLoaders), ReadSimulate},
    {kOptSimFault, "--sim-fault", "LIST", Form::Values,
     "faults of the simulated loader, NAME[=VALUE][,...]; may\n"
     "be repeated; N:LIST for simulated loader N only",
     Takes("a list of faults, NAME[=VALUE][,...]"), ReadSimFault},
    {kOptLog, "--log", "FILE", Form::Value,
     "write every report, both directions, in hex with a time\n"
     "stamp",
     Takes("a file name"), ReadText<&Options::log>},
    {kOptJson, "--json", nullptr, Form::Flag,
     "one JSON object per line per event, then a result\n"
     "object",
     ValueRange(), ReadFlag<&Options::json>},
    {kOptWriteTimeout, "--write-timeout", "S", Form::Value,
     "flash: end the job when no block could be written for\n"
     "S seconds while the loader stays present (default 10)",
     Above("seconds, more than {min} and at most {max}", 0, kMaxSeconds),
     ReadNumber<double, &Options::writeTimeout>},
    {kOptSize, "--size", "BYTES", Form::Value,
     "make-sample: the sample's size, {min} to {max}\n"
     "(default 262161)",
     Within("bytes, from {min} to {max}", 1, kAddressSpace),
     ReadNumber<std::uint64_t, &Options::size>},
    {kOptSeed, "--seed", "N", Form::Value, "make-sample: the seed of its data (default 1)",
     Within("a number below {end}", 0, UINT32_MAX), ReadNumber<std::uint32_t, &Options::seed>},
    {kOptForce, "--force", nullptr, Form::Flag,
     "make-sample, convert: replace an existing regular file", ValueRange(),
     ReadFlag<&Options::force>},
    {kOptAll, "--all", nullptr, Form::Flag,
     "flash: every loader present, all at once, each with its\n"
     "own job",
     ValueRange(), ReadFlag<&Options::all>},
    {kOptReport, "--report", "FILE.csv", Form::Value,
     "flash --all, watch: append a row for each loader and\n"
     "attempt to FILE.csv (its header first when it is new)",
     Takes("a file name"), ReadText<&Options::report>},
    {kOptFormat, "--format", "F", Form::Value,
     "the image file's format: auto (by its content, the\n"
     "default), raw, hex (Intel HEX), srec (S-record) or elf",
     Takes("auto, raw, hex, srec or elf"), ReadFormat},
    {kOptBase, "--base", "ADDR", Form::Value,
     "subtract ADDR (0x hex or decimal) from every address of\n"
     "a HEX, S-record or ELF file, e.g. 0x08000000",
     Within("an address, 0x hex or decimal, below 2^{bits}", 0, UINT32_MAX), ReadBase},
    {kOptRecord, "--record", "FILE", Form::Value,
     "the station's record (an SQLite file): a row for every\n"
     "unit, written before anything is sent to it, and every\n"
     "serial number handed out; default: vantor/station.db in\n"
     "the user's data folder ($XDG_DATA_HOME, else\n"
     "~/.local/share; on Windows %LOCALAPPDATA%)",
     Takes("a file name"), ReadText<&Options::record>},
    {kOptNoRecord, "--no-record", nullptr, Form::Flag,
     "keep no station record (no --serial, --units or --job\n"
     "then)",
     ValueRange(), ReadFlag<&Options::noRecord>},
    {kOptSerial, "--serial", "ADDR:FORMAT", Form::Value,
     "write a serial number into each unit's image:\n"
     "ADDR:FORMAT[,start=N][,step=N] or ADDR:FORMAT,list=FILE;\n"
     "FORMAT u16le u16be u32le u32be u64le u64be, decN or hexN\n"
     "(N ASCII digits); never the same serial twice",
     Takes("ADDR:FORMAT[,start=N][,step=N] or ADDR:FORMAT,list=FILE"), ReadText<&Options::serial>},
    {kOptUnits, "--units", "N", Form::Value,
     "watch: end after N units of the job are confirmed (on\n"
     "record: a restarted watch goes on counting)",
     Within("a number of units, from {min} to {max}", 1, 1e9),
     ReadNumber<std::uint64_t, &Options::units>},
    {kOptJob, "--job", "NAME", Form::Value,
     "the job's name on record, what --units counts by\n"
     "(default: the image's name and SHA-256)",
     Takes("a name"), ReadText<&Options::job>},
    {kOptStation, "--station", "NAME", Form::Value,
     "the station's name on record (default: the host name)", Takes("a name"),
     ReadText<&Options::station>},
    {kOptLatest, "--latest", "N", Form::Value, "record: the latest N units (default 20)",
     Within("a number of units, from {min} to {max}", 1, 1e6),
     ReadNumber<std::uint64_t, &Options::latest>},
    {kOptUnit, "--unit", "SERIAL", Form::Value, "record: the unit that serial number went to",
     Within("a serial number, decimal, up to {max}", 0, 9.2e18),
     ReadNumber<std::uint64_t, &Options::unitSerial>},
    {kOptPort, "--port", "PORT", Form::Value, "record: the latest units on that port",
     Takes("a port, as list prints it"), ReadText<&Options::port>},
    {kOptExport, "--export", "FILE", Form::Value, "record: every unit to FILE.csv or FILE.json",
     Takes("a file name ending .csv or .json"), ReadText<&Options::exportFile>},
    {kOptSummary, "--summary", nullptr, Form::Flag,
     "record: units per hour, yield, failures by cause, per\n"
     "port and per station",
     ValueRange(), ReadFlag<&Options::summary>},
    {kOptSince, "--since", "TIME", Form::Value,
     "record: only units started at or after TIME (UTC, as\n"
     "2026-12-18 or 2026-12-18T07:00)",
     Takes("a UTC time, as 2026-12-18 or 2026-12-18T07:00"), ReadText<&Options::since>},
};

// The row behind a CLI11 option, or null for one the table doesn't hold. check_lname() wants the
// long name without its dashes, hence the + 2.
const OptionRow* RowOf(const CLI::Option& option) {
    for (const auto& row : kOptionRows) {
        if (option.check_lname(row.name + 2)) {
            return &row;
        }
    }
    return nullptr;
}

// Looks up a name with its dashes, among the rows that take a value. Flags give null, and so does
// --simulate, whose count JoinSimulateCount() deals with.
const OptionRow* ValueOptionNamed(std::string_view name) {
    for (const auto& row : kOptionRows) {
        if (row.value && name == row.name) {
            return &row;
        }
    }
    return nullptr;
}

// Reads the values one app took, in the order they were typed, and stops at the first refusal.
// Earlier values of a repeated option are read as well, so --wait x --wait 5 is refused for the x
// although 5 would have counted.
bool ReadFrom(const CLI::App& app, Reading& reading) {
    // parse_order names an option once for each value it took, in the order given.
    std::map<const CLI::Option*, std::size_t> taken;
    for (const CLI::Option* option : app.parse_order()) {
        const OptionRow* row = RowOf(*option);
        if (!row) {
            continue;  // help and version: CLI11's own
        }
        const auto& results = option->results();
        // Which of the option's values this visit is for. With --log a --json --log b, --log is
        // visited twice and gets index 0, then 1; ReadText() overwrites, so b stays.
        const std::size_t index = taken[option]++;
        const std::string value = index < results.size() ? results[index] : std::string();
        // Checked here for all value options at once, so no reader has to deal with an empty
        // string.
        if (row->value && value.empty()) {
            reading.error = Needs(*row);
            return false;
        }
        if (!row->read(*row, value, reading)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Registers with app the rows whose bit is in set. No variable is bound to an option, so CLI11
// neither converts nor checks the values; that waits for ReadOptions(), whose messages use the
// row's own words.
void AddOptions(CLI::App& app, OptionSet set, std::string_view transportRefusal) {
    for (const auto& row : kOptionRows) {
        if ((set & row.bit) == 0) {
            continue;
        }
        const std::string help = Fill(row.help, row.range);
        CLI::Option* option = row.value ? app.add_option(row.name, help)->type_name(row.value)
                                        : app.add_flag(row.name, help);
        // Leaves the =N form open to --simulate alone among the flags.
        option->disable_flag_override(row.form != Form::FlagOrCount);
        // CLI11's default for an option is to refuse a repeat. TakeLast and TakeAll let it
        // through, and ReadFrom() then sees each value in turn.
        option->multi_option_policy(row.form == Form::Values ? CLI::MultiOptionPolicy::TakeAll
                                                             : CLI::MultiOptionPolicy::TakeLast);
        if (row.bit == kOptTransport && !transportRefusal.empty()) {
            option->group("");  // still read, to say why it does not apply; not shown in help
        }
    }
}

// The bits of the options given to this app itself; those given to a subcommand have to be asked
// of that subcommand. Values aren't looked at, so an option with a bad value counts as given.
OptionSet GivenOptions(const CLI::App& app) {
    OptionSet given = 0;
    for (const CLI::Option* option : app.get_options()) {
        if (const OptionRow* row = RowOf(*option); row && option->count() > 0) {
            given |= row->bit;
        }
    }
    return given;
}

// Compares for equality, so option must be a single bit; a combination of bits, or a bit without a
// row, gives an empty string.
std::string OptionName(OptionBit option) {
    for (const auto& row : kOptionRows) {
        if (row.bit == option) {
            return row.name;
        }
    }
    return {};
}

// Whether --json was given before or after the command's name. It doesn't depend on ReadOptions(),
// so the answer holds even when another option's value is refused.
bool JsonGiven(const CLI::App& root) {
    bool given = GivenOptions(root) & kOptJson;
    // Without arguments get_subcommands() returns the subcommands that were parsed, not those that
    // are registered.
    for (const CLI::App* command : root.get_subcommands()) {
        given = given || (GivenOptions(*command) & kOptJson);
    }
    return given;
}

// Call it after CLI11 has parsed; command may be null when there is none. On false, error holds
// the message and options may be partly filled; on true, error is emptied.
bool ReadOptions(const CLI::App& root, const CLI::App* command, std::string_view transportRefusal,
                 Options& options, std::string& error) {
    Reading reading{options, transportRefusal, {}};
    // The root is read first, so where both take the same single-valued option the command's value
    // wins. After a refusal in the root, the command isn't read.
    const bool read = ReadFrom(root, reading) && (!command || ReadFrom(*command, reading));
    error = std::move(reading.error);
    return read;
}

// Finds the first value option that was left without its value, and returns its message, or an
// empty string if there is none. In --log --json the second word is not taken for a file name: the
// answer is "--log needs a file name".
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
        // Without a "=", eq is npos and substr() returns the whole word, so both spellings share
        // this lookup.
        const OptionRow* row = ValueOptionNamed(arg.substr(0, eq));
        if (!row) {
            continue;
        }
        if (eq != std::string_view::npos) {
            if (eq + 1 == arg.size()) {
                return Needs(*row);  // "--log=": not "--log" with the next word for its value
            }
            continue;
        }
        // Only a double dash marks the next word as another option. In --wait -5 the -5 passes for
        // the value here, and its range is left to the reader.
        if (i + 1 == args.size() || std::string_view(args[i + 1]).starts_with("--")) {
            return Needs(*row);
        }
        ++i;  // the value
    }
    return {};
}

// Goes by the same test as ValueOptionNamed(), so --simulate isn't among them: the word after it
// need not be its value.
std::vector<std::string> ValueOptionNames() {
    std::vector<std::string> names;
    for (const auto& row : kOptionRows) {
        if (row.value) {
            names.emplace_back(row.name);
        }
    }
    return names;
}

// CLI11 doesn't give a flag the word that follows it, so --simulate 3 is rewritten as
// --simulate=3. The next word is joined only if it is made of digits: --simulate flash stays two
// words, and so does --simulate 1.5. A 0 is joined too, and is then refused by ReadSimulate() with
// the proper range.
std::vector<std::string> JoinSimulateCount(const std::vector<std::string>& args) {
    std::vector<std::string> joined;
    bool options = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Once "--" has been seen this stays false, so the operands after it are copied unchanged.
        options = options && args[i] != "--";
        if (options && args[i] == "--simulate" && i + 1 < args.size() &&
            IsDecimal(args[i + 1], false)) {
            // The increment also steps over the count, which would otherwise be copied again as an
            // operand.
            joined.push_back("--simulate=" + args[++i]);
            continue;
        }
        joined.push_back(args[i]);
    }
    return joined;
}

// Digits, with at most one dot where fraction allows it: "5", ".5" and "5." pass, while "", ".",
// "-1" and "1e3" don't. It checks the form and not the size, so a number too long for any integer
// type passes as well.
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
