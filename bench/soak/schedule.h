#pragma once
// A fault schedule: one random image and the faults one job meets, all drawn from one seed, so a
// run replays exactly. Faults happen at "steps": every report the job makes and every message it
// posts.

#include <cstdint>
#include <string>
#include <vector>

namespace vantor::soak {

enum class Act {
    Cancel,      // the operator's Close
    Unplug,      // the job's loader pulled out
    Replug,      // the job's loader pulled out and put back (a power cycle)
    Scan,        // a device-change notification: the window rescans
    PlugLoader,  // another loader plugged in
};

struct Action {
    std::uint64_t step;
    Act act;
    unsigned row = 0;  // PlugLoader: its table row
};

struct Schedule {
    std::uint64_t seed = 0;
    std::vector<std::uint8_t> image;
    unsigned jobRow = 1;          // the table row of the job's loader
    unsigned signatureAfter = 1;  // SimLoader::SignatureAfterPolls: 0 never
    bool failFetches = false;
    bool failEverySend = false;
    std::uint8_t failCommand = 0;
    std::uint64_t failCommandCount = 0;
    std::uint64_t failFirst = 0, failCount = 0;
    std::vector<Action> actions;  // in step order
    std::uint64_t stepEstimate = 0;
};

Schedule MakeSchedule(std::uint64_t seed);

// One line for a person reading a violation: the image, the faults and the actions.
std::string Describe(const Schedule& s);

}  // namespace vantor::soak
