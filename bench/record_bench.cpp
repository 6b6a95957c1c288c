// The station record's costs on one station: serial reservations per second (the target is at
// least 5,000 a second, durably) with the default lease of 64 and with none (one transaction per
// serial), and a unit's row from start to end, each with the record's durable default (every
// change synced to the disk) and without the syncs. The file lives in a fresh folder under
// the system's temporary folder, on that folder's disk: TMPDIR=/dev/shm leaves out the disk and
// shows the record's own cost.
//
//   record_bench [Google Benchmark options]

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "record/station_record.h"

namespace {

namespace fs = std::filesystem;
using vantor::record::Error;
using vantor::record::SerialScheme;
using vantor::record::Settings;
using vantor::record::StationRecord;

// A new record in a folder of its own, removed with it.
class Scratch {
public:
    explicit Scratch(bool durable, std::size_t lease = 64) {
        std::string pattern = (fs::temp_directory_path() / "vantor-record-bench-XXXXXX").string();
        folder_ = mkdtemp(pattern.data()) ? pattern : "";
        Settings settings;
        settings.durable = durable;
        settings.serialLease = lease;
        Error error;
        record_ = StationRecord::Open(folder_ + "/station.db", settings, error);
        if (!record_) {
            std::fprintf(stderr, "record_bench: %s\n", error.message.c_str());
        }
    }
    ~Scratch() {
        record_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    StationRecord* Record() { return record_.get(); }

private:
    std::string folder_;
    std::unique_ptr<StationRecord> record_;
};

// Reservations alone, as a station takes one for each unit before its image is written. The
// lease's durable transaction is in the time, once every lease serials.
void ReserveSerial(benchmark::State& state) {
    Scratch scratch(state.range(0) != 0, static_cast<std::size_t>(state.range(1)));
    StationRecord* record = scratch.Record();
    if (!record) {
        state.SkipWithError("no record");
        return;
    }
    const auto scheme = SerialScheme::Counter(1, 1, UINT32_MAX);
    Error error;
    for (auto _ : state) {
        if (!record->ReserveSerial(scheme, 0, error)) {
            state.SkipWithError(error.message.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ReserveSerial)
    ->ArgNames({"durable", "lease"})
    ->Args({1, 64})
    ->Args({1, 1})
    ->Args({0, 64})
    ->UseRealTime();

// A serial's whole life: reserved, then committed; the commit reaches the disk before it returns.
void ReserveAndCommitSerial(benchmark::State& state) {
    Scratch scratch(state.range(0) != 0);
    StationRecord* record = scratch.Record();
    if (!record) {
        state.SkipWithError("no record");
        return;
    }
    const auto scheme = SerialScheme::Counter(1, 1, UINT32_MAX);
    Error error;
    for (auto _ : state) {
        const auto serial = record->ReserveSerial(scheme, 0, error);
        if (!serial || !record->CommitSerial(serial->id, error)) {
            state.SkipWithError(error.message.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ReserveAndCommitSerial)->ArgName("durable")->Arg(1)->Arg(0)->UseRealTime();

// A unit's row: BeginUnit when its job starts, EndUnit when it ends.
void BeginAndEndUnit(benchmark::State& state) {
    Scratch scratch(state.range(0) != 0);
    StationRecord* record = scratch.Record();
    if (!record) {
        state.SkipWithError("no record");
        return;
    }
    vantor::record::UnitStart start;
    start.station = "station-a";
    start.port = "1-1.2";
    start.vidPid = "0547:6686";
    start.firmwareBefore = "1.0";
    start.imageName = "fw.rom";
    start.imageSha256 = std::string(64, 'a');
    start.toolVersion = "0.10.0";
    start.job = "bench";
    vantor::record::UnitEnd end;
    end.result = "ok";
    end.bytesWritten = 65536;
    Error error;
    for (auto _ : state) {
        const auto id = record->BeginUnit(start, error);
        if (!id || !record->EndUnit(*id, end, error)) {
            state.SkipWithError(error.message.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BeginAndEndUnit)->ArgName("durable")->Arg(1)->Arg(0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
