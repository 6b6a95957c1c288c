#pragma once
// The line's units kept in the station's record: a row for each unit before anything is written to
// it, and, with serial numbers, each unit's serial reserved before its job, laid over its own
// image, committed when it is confirmed and voided when it is not.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "line/unit_book.h"
#include "record/serial_format.h"
#include "record/station_record.h"

namespace vantor::line {

struct BookSettings {
    std::string station;
    std::string imageName;
    std::string imageSha256;  // of the line's image, the units' without a serial
    std::string toolVersion;
    std::string job;
    // Where each unit's serial goes and where it comes from; none: units get no serial.
    std::optional<record::SerialPlacement> placement;
    record::SerialScheme scheme;
};

class StationBook : public UnitBook {
public:
    // The record and the image must outlive the book.
    StationBook(record::StationRecord& record, std::span<const std::uint8_t> image,
                BookSettings settings);

    std::optional<UnitPlan> Begin(const job::Target& target,
                                  const std::optional<std::string>& firmwareBefore,
                                  PatchedBlocks& patches, BookRefusal& refusal) override;
    bool End(const UnitPlan& plan, const PortResult& result, std::string& why) override;

private:
    // The unit's serial laid over its image; none, with the refusal, when none can be had.
    std::optional<record::Serial> TakeSerial(const job::Target& target, PatchedBlocks& patches,
                                             BookRefusal& refusal);

    record::StationRecord& record_;
    std::span<const std::uint8_t> image_;
    BookSettings settings_;
};

}  // namespace vantor::line
