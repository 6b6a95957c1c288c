#pragma once
// The command line's options: one table of them, added to CLI11 for the program as a whole (so
// they may come before the command) and for each command that takes them (so they may come after
// it and show in its help), then read back into plain values with the operator's messages.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "cli/session/sim_faults.h"
#include "device/system_hid_host.h"
#include "image/firmware_file.h"

namespace CLI {
class App;
}

namespace vantor::cli {

// Each option a command may take; a command's row in the table names the ones it takes.
enum OptionBit : unsigned {
    kOptDevice = 1u << 0,
    kOptWait = 1u << 1,
    kOptTransport = 1u << 2,
    kOptSimulate = 1u << 3,
    kOptSimFault = 1u << 4,
    kOptLog = 1u << 5,
    kOptJson = 1u << 6,
    kOptWriteTimeout = 1u << 7,
    kOptSize = 1u << 8,
    kOptSeed = 1u << 9,
    kOptForce = 1u << 10,
    kOptAll = 1u << 11,
    kOptReport = 1u << 12,
    kOptFormat = 1u << 13,
    kOptBase = 1u << 14,
    kOptRecord = 1u << 15,
    kOptNoRecord = 1u << 16,
    kOptSerial = 1u << 17,
    kOptUnits = 1u << 18,
    kOptJob = 1u << 19,
    kOptStation = 1u << 20,
    // The record command's questions.
    kOptLatest = 1u << 21,
    kOptUnit = 1u << 22,
    kOptPort = 1u << 23,
    kOptExport = 1u << 24,
    kOptSummary = 1u << 25,
    kOptSince = 1u << 26,
};
using OptionSet = unsigned;
inline constexpr OptionSet kAllOptions = (kOptSince << 1) - 1;
// How a command that reads an image reads it.
inline constexpr OptionSet kImageOptions = kOptFormat | kOptBase;
// What every command that talks to a loader takes.
// What the line's commands (flash --all, watch) take for the station's record.
inline constexpr OptionSet kRecordOptions =
    kOptRecord | kOptNoRecord | kOptSerial | kOptJob | kOptStation;
inline constexpr OptionSet kDeviceOptions =
    kOptDevice | kOptWait | kOptTransport | kOptSimulate | kOptSimFault | kOptLog | kOptJson;

struct Options {
    std::string command;
    std::optional<std::string> operand;  // the file flash and make-sample name
    std::optional<std::string> output;   // convert's second file
    bool json = false;
    bool simulate = false;
    unsigned simLoaders = 1;  // --simulate N: that many simulated loaders
    bool force = false;
    bool all = false;                   // flash: every loader present, at once
    std::optional<std::string> report;  // the production line's CSV record
    std::optional<double> wait;
    std::optional<std::string> device;
    std::optional<std::string> log;
    std::optional<HidTransport> transport;
    std::optional<double> writeTimeout;
    SimFaultSet faults;
    bool faultsGiven = false;
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> seed;
    FirmwareReadOptions read;  // --format and --base
    // The station's record: its file (default: the context's), or none at all with --no-record.
    std::optional<std::string> record;
    bool noRecord = false;
    std::optional<std::string> serial;   // ADDR:FORMAT[,start=N][,step=N] or ADDR:FORMAT,list=FILE
    std::optional<std::uint64_t> units;  // watch: end after this many confirmed units of the job
    std::optional<std::string> job;      // the job's name on record (default: image and SHA-256)
    std::optional<std::string> station;  // the station's name on record (default: the host name)
    // record: which units to show.
    std::optional<std::uint64_t> latest;
    std::optional<std::uint64_t> unitSerial;
    std::optional<std::string> port;
    std::optional<std::string> exportFile;
    bool summary = false;
    std::optional<std::string> since;
};

// The options of set, added to app. transportRefusal (see ReadOptions) leaves --transport out of
// help.
void AddOptions(CLI::App& app, OptionSet set, std::string_view transportRefusal);

// Which options were given on app itself (not on its commands).
OptionSet GivenOptions(const CLI::App& app);

// The name an operator types, e.g. "--wait".
std::string OptionName(OptionBit option);

// The most loaders --simulate N gives.
inline constexpr unsigned kMaxSimLoaders = 64;

// "--simulate N" written as one argument, "--simulate=N", so that a bare --simulate still takes no
// value (the next argument may be the command or its file). Up to "--" only.
std::vector<std::string> JoinSimulateCount(const std::vector<std::string>& args);

// True when --json was given anywhere on the command line (so far as it was read).
bool JsonGiven(const CLI::App& root);

// Reads the values given on root and on command (the one chosen, or null), in the order they
// came. False with the first bad value's message. transportRefusal, when not empty, is why
// --transport does not apply on this system, and its message when it is given.
bool ReadOptions(const CLI::App& root, const CLI::App* command, std::string_view transportRefusal,
                 Options& options, std::string& error);

// The first option in args (before any "--") that takes a value but was given none: "--log=", or
// "--log" last or followed by another "--word", which is never taken for its value. Its message,
// or empty.
std::string MissingValueMistake(const std::vector<std::string>& args);

// The options that take a value, e.g. "--wait".
std::vector<std::string> ValueOptionNames();

// True for a decimal number as options take it: digits, and with fraction one optional '.' among
// them; no sign, exponent or infinity.
bool IsDecimal(std::string_view text, bool fraction);

// The command line's one number parser: a decimal number (with a fraction for a floating-point
// T) within T's range, or nothing.
template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
    constexpr bool fraction = std::is_floating_point_v<T>;
    if (!IsDecimal(text, fraction)) {
        return std::nullopt;
    }
    T value{};
    const char* const end = text.data() + text.size();
    std::from_chars_result result;
    if constexpr (fraction) {
        result = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    } else {
        result = std::from_chars(text.data(), end, value);
    }
    if (result.ec != std::errc() || result.ptr != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace vantor::cli
