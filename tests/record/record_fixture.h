#pragma once
// What the station record's tests share: the fixture, a raw look at the file, a unit's start and
// end, and many reservations at once.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "record/station_record.h"
#include "record/system.h"
#include "tests/support/scratch_folder.h"

namespace vantor::record {

// A connection of the test's own to look at, or meddle with, the file behind the record's back.
class RawDb {
public:
    explicit RawDb(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void Exec(const std::string& sql) {
        char* message = nullptr;
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << sql << ": " << (message ? message : "");
    }
    // The first column of the first row, as text ("" for none).
    std::string Value(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        std::string value;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0)) {
            value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
        return value;
    }

private:
    sqlite3* db_ = nullptr;
};

inline UnitStart Start(const std::string& port, const std::string& job = "job-1") {
    UnitStart start;
    start.station = "station-a";
    start.port = port;
    start.vidPid = "0547:6686";
    start.firmwareBefore = "1.0";
    start.imageName = "fw.rom";
    start.imageSha256 = std::string(64, 'a');
    start.toolVersion = "0.10.0";
    start.job = job;
    return start;
}

inline UnitEnd End(const std::string& result, int exitCode) {
    UnitEnd end;
    end.result = result;
    end.exitCode = exitCode;
    end.bytesWritten = 1200;
    end.bytesSkipped = 48;
    return end;
}

class StationRecordTest : public testing::ScratchFolderTest {
protected:
    // A folder named with the process id as well: the same test may run at once in another build
    // tree, and its children must not share the record with this one's.
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ = std::filesystem::temp_directory_path() /
                  ("vantor-record-" + std::to_string(system::ProcessId()) + "-" + test->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        path_ = Name("station.db");
    }

    std::unique_ptr<StationRecord> OpenRecord(const Settings& settings = {}) {
        Error error;
        auto record = StationRecord::Open(path_, settings, error);
        EXPECT_TRUE(record) << FailureName(error.failure) << ": " << error.message;
        return record;
    }

    std::string path_;
};

// Reserves count serials, committing every other one and voiding the rest; the first error's
// words, or "".
inline std::string ReserveMany(StationRecord& record, int count) {
    const auto scheme = SerialScheme::Counter(1, 1, UINT32_MAX);
    for (int i = 0; i < count; ++i) {
        Error error;
        const auto serial = record.ReserveSerial(scheme, 0, error);
        if (!serial || !(i % 2 ? record.VoidSerial(serial->id, error)
                               : record.CommitSerial(serial->id, error))) {
            return std::string(FailureName(error.failure)) + ": " + error.message;
        }
    }
    return "";
}

// Uniqueness rests on the transactions, not on how soon they reach the disk: the many-reservation
// tests skip the disk's syncs to stay quick. A short lease makes the programs lease often.
constexpr int kQuickLease = 8;
inline Settings Quick() {
    Settings settings;
    settings.durable = false;
    settings.serialLease = kQuickLease;
    settings.busyTimeout = std::chrono::seconds(60);  // many writers on a shared two-core machine
    return settings;
}

}  // namespace vantor::record
