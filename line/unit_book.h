#pragma once
// The station's record as the line sees it: every unit gets its row before anything is written to
// it, and its end after; a unit that carries a serial number gets its own image, the line's image
// with the serial laid over it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "image/patched_blocks.h"
#include "job/target.h"

namespace vantor::line {

struct PortResult;

// A unit on record, from its row's start to its end.
struct UnitPlan {
    std::int64_t unit = 0;  // its row
    std::optional<std::int64_t> serialId;
    std::optional<std::uint64_t> serial;
    std::string sha256;  // of what is written to this unit
};

// Why a unit could not be begun: nothing was written to it, and the line starts no more jobs.
struct BookRefusal {
    int code = 0;
    std::string message;
};

// Calls come from the jobs' threads, several at once.
class UnitBook {
public:
    virtual ~UnitBook() = default;
    // Once the loader has answered and before anything is written to it: the unit's row, and
    // in patches what its own image lays over the line's. None, with the refusal, when the row
    // or the unit's serial can't be had.
    virtual std::optional<UnitPlan> Begin(const job::Target& target,
                                          const std::optional<std::string>& firmwareBefore,
                                          PatchedBlocks& patches, BookRefusal& refusal) = 0;
    // The job's end on its row. A confirmed unit's serial is committed first: false, with why,
    // when the record did not take it, and the unit may then not be called confirmed.
    virtual bool End(const UnitPlan& plan, const PortResult& result, std::string& why) = 0;
};

}  // namespace vantor::line
