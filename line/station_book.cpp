/*
 * Keeps one row in the station record per unit: Begin opens it before the unit is written, End
 * closes it with the job's result. When a placement is set, Begin first has TakeSerial reserve a
 * serial and lay its bytes into the caller's patches. What End needs to know about the unit
 * travels in the UnitPlan, so the book holds no state per unit, and its settings and image are
 * only read after construction.
 */
#include "line/station_book.h"

#include "device/hid_host.h"
#include "image/patched_blocks.h"
#include "job/exit_code.h"
#include "line/production_line.h"

namespace vantor::line {
namespace {

constexpr const char* kNothingWritten = ": nothing was written.";

}  // namespace

StationBook::StationBook(record::StationRecord& record, std::span<const std::uint8_t> image,
                         BookSettings settings)
    : record_(record), image_(image), settings_(std::move(settings)) {}

std::optional<record::Serial> StationBook::TakeSerial(const job::Target& target,
                                                      PatchedBlocks& patches,
                                                      BookRefusal& refusal) {
    // Read without a check: Begin calls this only when a placement is set.
    const record::SerialPlacement& placement = *settings_.placement;
    record::Error error;
    const auto serial = record_.ReserveSerial(settings_.scheme, 0, error);
    // Running out of numbers gets its own exit code, apart from a record that failed. Nothing is
    // reserved yet, so there is nothing to void.
    if (!serial) {
        refusal = error.failure == record::Failure::kExhausted
                      ? BookRefusal{job::kExitNoSerial,
                                    "No serial number is left for the unit on " + target.port +
                                        " (" + error.message + ")" + kNothingWritten}
                      : BookRefusal{job::kExitRecord,
                                    "The station record could not reserve a serial number (" +
                                        error.message + ")" + kNothingWritten};
        return std::nullopt;
    }
    const auto bytes = placement.format.Encode(serial->value);
    // An address past what this machine can index is past the image too.
    const bool inside = placement.address <= image_.size();
    // The order of the tests matters: bytes is dereferenced only once it is known to be there, and
    // the address is narrowed to size_t only once it is known not to exceed the image's size. An
    // address equal to the size passes the first test and is left to Patch.
    if (!bytes || !inside ||
        !patches.Patch(image_, static_cast<std::size_t>(placement.address), *bytes)) {
        // Checked before the line started; never given again all the same.
        record::Error ignored;
        record_.VoidSerial(serial->id, ignored);
        refusal = {job::kExitNoSerial, "Serial number " + std::to_string(serial->value) +
                                           " does not fit " + placement.format.Name() +
                                           " inside the image" + kNothingWritten};
        return std::nullopt;
    }
    return serial;
}

std::optional<UnitPlan> StationBook::Begin(const job::Target& target,
                                           const std::optional<std::string>& firmwareBefore,
                                           PatchedBlocks& patches, BookRefusal& refusal) {
    record::UnitStart start;
    start.station = settings_.station;
    start.port = target.port;
    start.vidPid = IdPair(target.ids);
    start.firmwareBefore = firmwareBefore;
    start.imageName = settings_.imageName;
    start.imageSha256 = settings_.imageSha256;
    start.toolVersion = settings_.toolVersion;
    start.job = settings_.job;
    UnitPlan plan;
    // The serial comes before the row because the row carries its id and the hash of the image
    // that includes it.
    if (settings_.placement) {
        const auto serial = TakeSerial(target, patches, refusal);
        if (!serial) {
            return std::nullopt;
        }
        plan.serial = serial->value;
        plan.serialId = serial->id;
        start.serialId = serial->id;
        // Hashes the line's image with the patches laid over it, so it must follow TakeSerial.
        // Without a placement the line's own hash stays.
        start.imageSha256 = Sha256Hex(image_, patches);
    }
    record::Error error;
    const auto unit = record_.BeginUnit(start, error);
    if (!unit) {
        // No row will ever refer to this serial, so it is voided here. A separate error object
        // keeps BeginUnit's reason for the refusal below.
        if (plan.serialId) {
            record::Error ignored;
            record_.VoidSerial(*plan.serialId, ignored);
        }
        refusal = {job::kExitRecord, "The station record could not take the unit's row (" +
                                         error.message + ")" + kNothingWritten};
        return std::nullopt;
    }
    plan.unit = *unit;
    plan.sha256 = start.imageSha256;
    return plan;
}

bool StationBook::End(const UnitPlan& plan, const PortResult& result, std::string& why) {
    record::UnitEnd end;
    end.result = job::ResultName(result.code);
    end.exitCode = result.code;
    end.message = result.message;
    end.bytesWritten = result.bytesWritten;
    end.bytesSkipped = result.bytesSkipped;
    record::Error error;
    // Only a confirmed unit commits its serial, in one call with its end; any other result goes to
    // the plain EndUnit below.
    if (result.code == job::kExitOk && plan.serialId) {
        if (record_.CommitAndEndUnit(plan.unit, *plan.serialId, end, error)) {
            return true;
        }
        why = error.message;
        // The unit holds the serial but is not confirmed on record: its end says so, and voids
        // the serial (never given again).
        end.result = job::ResultName(job::kExitRecord);
        end.exitCode = job::kExitRecord;
        end.message =
            "Confirmed by the loader, but its serial number could not be committed (" + why + ").";
        // The outcome is false whether or not this second attempt is recorded, and why keeps the
        // reason the commit failed.
        record::Error ignored;
        record_.EndUnit(plan.unit, end, ignored);
        return false;
    }
    if (!record_.EndUnit(plan.unit, end, error)) {
        why = error.message;
        return false;
    }
    return true;
}

}  // namespace vantor::line
