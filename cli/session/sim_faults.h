#pragma once
// The faults the built-in simulated loader can show, as the command line names them.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "sim/sim_loader.h"

namespace vantor::cli {

struct SimFaults {
    std::uint64_t failWrites = 0;                     // the next N block writes fail
    bool failAllWrites = false;                       // every block write fails
    std::optional<std::uint64_t> unplugAfter;         // gone after N reports
    std::optional<unsigned> signatureAfter;           // right from the K-th poll (0: never)
    std::chrono::microseconds latency{0};             // per report
    bool failFetches = false;                         // every input report fails
    std::optional<std::string> version;               // the version text it answers
    std::optional<std::chrono::milliseconds> replug;  // unplugged and back, this long each, after
                                                      // every burn
};

// The faults of the built-in loaders: those given to all, and those given to one by its number
// (1 to the number simulated), applied after the common ones.
struct SimFaultSet {
    SimFaults all;
    std::map<unsigned, SimFaults> loader;
};

// Adds one --sim-fault argument: a fault list for every loader, or "N:LIST" for loader N only.
bool ParseSimFaultArgument(std::string_view text, SimFaultSet& faults, std::string& error);

// Adds one --sim-fault argument (a comma-separated list of NAME or NAME=VALUE) to faults. On a bad
// argument returns false and sets error to a message for the operator.
bool ParseSimFaults(std::string_view text, SimFaults& faults, std::string& error);

void ApplySimFaults(const SimFaults& faults, sim::SimLoader& loader);

// The faults of loader number (from 1): the common ones, then its own.
void ApplySimFaults(const SimFaultSet& faults, unsigned number, sim::SimLoader& loader);

// The faults and their meaning, for --help.
extern const char* const kSimFaultHelp;

}  // namespace vantor::cli
