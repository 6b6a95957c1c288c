#pragma once
// The station's record of a line's run (flash --all, watch): opened, with its serial numbers
// prepared, before any unit is flashed, so that whatever stands in its way is told first.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "cli/frame/cli.h"
#include "cli/frame/options.h"
#include "cli/frame/result.h"
#include "line/station_book.h"
#include "record/station_record.h"

namespace vantor::cli {

struct LineRecord {
    std::string path;  // empty: no record kept
    std::string job;
    std::uint64_t confirmedBefore = 0;  // of the job, already on record
    std::optional<record::SerialPlacement> placement;
    std::unique_ptr<record::StationRecord> record;
    std::unique_ptr<line::StationBook> book;  // last: it uses the record
};

// Opens the record the options name (or the user's default) and makes its book for the image;
// a refusal with its own exit code when it can't be used or --serial can't be.
std::optional<Refusal> OpenLineRecord(const Options& options, const CliContext& context,
                                      std::span<const std::uint8_t> image,
                                      const std::string& sha256, LineRecord& out);

// What a record that could not be opened says: "--record station.db: ...".
std::string RecordOpenMessage(const std::string& path, const record::Error& error);

}  // namespace vantor::cli
