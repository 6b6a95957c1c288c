/*
 * Exercises the station record, an SQLite database of units, serials and program sessions, from
 * opening and migration to queries, serial leases and recovery. Most tests act through
 * StationRecord and then look at the rows over a raw connection of their own. Where a test needs
 * separate processes that race or get killed, it starts this program again with --record-child,
 * and RunChild passes that run on to ReserveChild or HoldChild. Much depends on when a record
 * closes: closing ends its units and voids its unused serials, so inner scopes and reset() calls
 * come before the checks that rely on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "record/station_record.h"
#include "tests/record/child_process.h"
#include "tests/record/record_fixture.h"

namespace vantor::record {
namespace {

// Each case puts something at path_ that cannot serve as a record and expects Open to fail with
// that case's own kind and a message. For the kinds that mean somebody else's file, the bytes are
// compared before and after too.
TEST_F(StationRecordTest, RefusesWhatItCantUseEachWithItsOwnKind) {
    struct Case {
        const char* name;
        // Prepares path_; what it returns is kept alive while the record is opened.
        std::function<std::shared_ptr<void>(const std::string&)> prepare;
        Failure failure;
    };
    const Case cases[] = {
        {"directory",
         [](const std::string& path) {
             std::filesystem::create_directories(path);
             return nullptr;
         },
         Failure::kDirectory},
        {"not a database",
         [](const std::string& path) {
             // The text runs past the 100 bytes of SQLite's file header, so it is no short or
             // empty file that could pass for a fresh database.
             std::ofstream(path) << "port,result\n1-1.2,ok\n" << std::string(600, 'x');
             return nullptr;
         },
         Failure::kNotADatabase},
        {"foreign schema",
         [](const std::string& path) {
             RawDb raw(path);
             raw.Exec("CREATE TABLE parts(name TEXT); INSERT INTO parts VALUES ('bolt')");
             return nullptr;
         },
         Failure::kForeignSchema},
        {"another program's id",
         [](const std::string& path) {
             // This database has an id but no tables, so the id alone must be enough to refuse it.
             RawDb(path).Exec("PRAGMA application_id = 1234");
             return nullptr;
         },
         Failure::kForeignSchema},
        {"newer version",
         [](const std::string& path) {
             Error error;
             // The opened record is dropped at the end of the statement. That leaves a closed,
             // complete record on disk, whose version is then raised by one.
             StationRecord::Open(path, {}, error);
             RawDb(path).Exec("PRAGMA user_version = " + std::to_string(kSchemaVersion + 1));
             return nullptr;
         },
         Failure::kNewerSchema},
        {"locked beyond the busy timeout",
         [](const std::string& path) -> std::shared_ptr<void> {
             Error error;
             StationRecord::Open(path, {}, error);
             auto holder = std::make_shared<RawDb>(path);
             // BEGIN IMMEDIATE takes SQLite's single write lock, and opening a record has to write
             // its session row. The connection is returned so that the lock lasts as long as the
             // caller keeps it; dropped here, it would roll back and the open would succeed.
             holder->Exec("BEGIN IMMEDIATE");
             return holder;
         },
         Failure::kLocked},
    };
    Settings settings;
    // Open waits this long for the lock before it gives up, so a short timeout keeps the locked
    // case quick.
    settings.busyTimeout = std::chrono::milliseconds(100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case leaves a directory, hence remove_all. SQLite finds the -wal and -shm
        // files by the database's name, so leftovers of one case would be taken as belonging to
        // the next.
        std::filesystem::remove_all(path_);
        std::filesystem::remove(path_ + "-wal");
        std::filesystem::remove(path_ + "-shm");
        // Lives to the end of this pass of the loop: past the Open below, but gone before the next
        // case removes the files.
        const auto keep = c.prepare(path_);
        // A directory has no bytes to compare, so it leaves this empty; the comparison below is
        // made only for cases that prepare a file.
        const std::string before =
            std::filesystem::is_regular_file(path_) ? Read(path_) : std::string();
        Error error;
        EXPECT_FALSE(StationRecord::Open(path_, settings, error));
        EXPECT_EQ(error.failure, c.failure) << FailureName(error.failure) << ": " << error.message;
        EXPECT_FALSE(error.message.empty());
        if (c.failure == Failure::kForeignSchema || c.failure == Failure::kNotADatabase) {
            EXPECT_EQ(Read(path_), before) << "a file that is not ours is left as it was";
        }
    }
    // The same refusal while the other program still has its database open. WAL mode is stored in
    // the file itself, so "delete" here shows that the journal mode was not switched before the
    // schema was judged.
    RawDb foreign(Name("foreign.db"));
    foreign.Exec("CREATE TABLE parts(name TEXT); INSERT INTO parts VALUES ('bolt')");
    Error error;
    EXPECT_FALSE(StationRecord::Open(Name("foreign.db"), settings, error));
    EXPECT_EQ(foreign.Value("SELECT name FROM parts"), "bolt");
    EXPECT_EQ(foreign.Value("PRAGMA journal_mode"), "delete");
}

TEST(NetworkFileSystem, TellsSharesFromLocalDisks) {
    struct Case {
        std::int64_t type;
        bool network;
    };
    // As a signed 32-bit number 0xFF534D42 is -11317950, and widening it to 64 bits fills the
    // upper half with ones. It must still count as CIFS, although only its low 32 bits equal the
    // plain constant in the row above.
    const Case cases[] = {
        {0x6969, true},                                 // NFS
        {0xFF534D42, true},                             // CIFS
        {static_cast<std::int32_t>(0xFF534D42), true},  // CIFS, where f_type is a signed 32 bits
        {0xFE534D42, true},                             // SMB2
        {0x01021997, true},                             // 9P
        {0xEF53, false},                                // ext4
        {0x01021994, false},                            // tmpfs
        {0x9123683E, false},                            // btrfs
        {0x58465342, false},                            // XFS
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsNetworkFileSystem(c.type), c.network) << std::hex << c.type;
    }
}

TEST(NetworkFileSystem, TellsUncNamesFromLocalOnes) {
    struct Case {
        const char* path;
        bool unc;
    };
    // Two leading slashes are not enough. A server name has to follow, so the bare pair and the
    // triple slash are local, and after the ? prefix only UNC means a share, while a drive letter
    // means a local disk. The dot prefix names a device.
    const Case cases[] = {
        {R"(\\server\share\station.db)", true},
        {"//server/share/station.db", true},
        {R"(\\?\UNC\server\share\station.db)", true},
        {R"(\\?\C:\line\station.db)", false},
        {R"(\\.\pipe\x)", false},
        {R"(C:\line\station.db)", false},
        {"/tmp/station.db", false},
        {R"(\\)", false},
        {R"(\\\x)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsUncPath(c.path), c.unc) << c.path;
    }
}

TEST_F(StationRecordTest, CreatesTheSchemaOnceAndOpensItAgain) {
    std::ofstream{path_};  // an empty file, as a script may make ready for the station
    {
        auto record = OpenRecord();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->JournalMode(), "wal");
    }
    auto again = OpenRecord();
    ASSERT_TRUE(again);
    RawDb raw(path_);
    EXPECT_EQ(raw.Value("PRAGMA user_version"), std::to_string(kSchemaVersion));
    EXPECT_EQ(raw.Value("PRAGMA application_id"), std::to_string(kApplicationId));
    // Each open adds a session row, so two opens make two. The first was closed by the end of its
    // scope, which is why row 1 reads closed while the second record is still open.
    EXPECT_EQ(raw.Value("SELECT count(*) FROM sessions"), "2");
    EXPECT_EQ(raw.Value("SELECT end_state FROM sessions WHERE id = 1"), "closed");
}

TEST_F(StationRecordTest, MigratesAVersion1RecordKeepingItsSerials) {
    // Creates the file with the current schema and closes it at once; the script below then turns
    // it back into version 1.
    OpenRecord();
    {
        // Version 1 differs in the serials' states only: no 'leased'.
        RawDb raw(path_);
        // Session 7 plays a program that is gone: it has no end and still holds serial 6 as
        // reserved. The scheme's next_index of 2 says that indexes 0 and 1, the values 5 and 6,
        // are spent, so the next value is 5 + 2 * 1 = 7. The key must be spelled as the record
        // spells it for Counter(5, 1, ...), or the counter would not be found again.
        raw.Exec(R"sql(
BEGIN;
CREATE TABLE serials_v1 (
    id INTEGER PRIMARY KEY, value INTEGER NOT NULL UNIQUE,
    scheme_id INTEGER NOT NULL REFERENCES schemes(id),
    state TEXT NOT NULL CHECK (state IN ('reserved', 'committed', 'voided')),
    unit_id INTEGER REFERENCES units(id), session_id INTEGER NOT NULL REFERENCES sessions(id),
    reserved_utc TEXT NOT NULL, done_utc TEXT);
DROP TABLE serials;
ALTER TABLE serials_v1 RENAME TO serials;
INSERT INTO sessions(id, pid, token, host, started_utc) VALUES (7, 1, 'gone', 'h', 'then');
INSERT INTO schemes(id, key, next_index) VALUES (1, 'counter:start=5,step=1', 2);
INSERT INTO serials(value, scheme_id, state, session_id, reserved_utc)
    VALUES (5, 1, 'committed', 7, 'then'), (6, 1, 'reserved', 7, 'then');
PRAGMA user_version = 1;
COMMIT;
)sql");
    }
    // A lease of two puts the values 7 and 8 in the table at the first request, few enough to list
    // in full below.
    Settings leaseOf2;
    leaseOf2.serialLease = 2;
    auto record = OpenRecord(leaseOf2);
    ASSERT_TRUE(record);
    Error error;
    const auto next = record->ReserveSerial(SerialScheme::Counter(5, 1, 99), 0, error);
    ASSERT_TRUE(next) << error.message;
    EXPECT_EQ(next->value, 7u);
    RawDb raw(path_);
    EXPECT_EQ(raw.Value("PRAGMA user_version"), std::to_string(kSchemaVersion));
    // Read while the record is open, so the rest of the lease is not voided yet. The value 7 still
    // reads leased although it was just handed out: it was asked for without a unit and is not
    // committed.
    EXPECT_EQ(raw.Value("SELECT group_concat(value || ':' || state, ' ') FROM serials"),
              "5:committed 6:voided 7:leased 8:leased")
        << "the dead program's reserved serial is voided, and the new table takes leases";
}

TEST_F(StationRecordTest, KeepsAUnitFromStartToEndWithDeviceTextAsData) {
    auto record = OpenRecord();
    ASSERT_TRUE(record);
    Error error;
    UnitStart start = Start("1-1.2");
    // Were this text pasted into a statement, its quote would end the literal and the rest would
    // run as SQL. It has to come back byte for byte, with the line feed and the terminal escape in
    // it.
    start.firmwareBefore = "x'); DROP TABLE units; --\n\x1b[31m";
    start.station = "o'brien";
    const auto id = record->BeginUnit(start, error);
    ASSERT_TRUE(id) << error.message;

    auto latest = record->LatestUnits(10, error);
    ASSERT_TRUE(latest && latest->size() == 1u);
    EXPECT_EQ(latest->front().state, "in-progress");
    // A running unit has no result at all, which differs from an empty one.
    EXPECT_FALSE(latest->front().result);

    ASSERT_TRUE(record->EndUnit(*id, End("ok", 0), error)) << error.message;
    latest = record->LatestUnits(10, error);
    ASSERT_TRUE(latest && latest->size() == 1u);
    const Unit& unit = latest->front();
    EXPECT_EQ(unit.id, *id);
    EXPECT_EQ(unit.station, "o'brien");
    EXPECT_EQ(unit.firmwareBefore, start.firmwareBefore);
    EXPECT_EQ(unit.state, "done");
    EXPECT_EQ(unit.result, "ok");
    EXPECT_EQ(unit.exitCode, 0);
    EXPECT_EQ(unit.bytesWritten, 1200u);
    EXPECT_EQ(unit.bytesSkipped, 48u);
    // The form is 2026-12-18T06:59:59.999Z, 24 characters. With a fixed width and a fixed zone,
    // comparing the texts is comparing the times, which the check on endedUtc relies on.
    EXPECT_EQ(unit.startedUtc.size(), 24u) << unit.startedUtc;
    EXPECT_EQ(unit.startedUtc.back(), 'Z');
    ASSERT_TRUE(unit.endedLocal);
    EXPECT_GE(*unit.endedUtc, unit.startedUtc);

    // A unit ends once: a second end is refused by its state, while an id that was never given out
    // is reported as not found.
    EXPECT_FALSE(record->EndUnit(*id, End("ok", 0), error));
    EXPECT_EQ(error.failure, Failure::kWrongState);
    EXPECT_FALSE(record->EndUnit(*id + 100, End("ok", 0), error));
    EXPECT_EQ(error.failure, Failure::kNotFound);
}

TEST_F(StationRecordTest, CountsAJobsConfirmedUnitsAcrossRestarts) {
    {
        auto record = OpenRecord();
        ASSERT_TRUE(record);
        Error error;
        // Only the first element names std::pair; the braces after it take their type from that
        // one. Of job-1's four units two end with ok, one is not confirmed and one is left
        // running, so the count must be 2.
        for (const auto& [job, result] : {std::pair{"job-1", "ok"},
                                          {"job-1", "not-confirmed"},
                                          {"job-1", "ok"},
                                          {"job-2", "ok"}}) {
            const auto id = record->BeginUnit(Start("1-1.2", job), error);
            ASSERT_TRUE(id && record->EndUnit(*id, End(result, 0), error)) << error.message;
        }
        ASSERT_TRUE(record->BeginUnit(Start("1-1.3", "job-1"), error));  // still running
    }
    auto record = OpenRecord();
    ASSERT_TRUE(record);
    Error error;
    EXPECT_EQ(record->CountConfirmed("job-1", error), 2);
    EXPECT_EQ(record->CountConfirmed("job-2", error), 1);
    EXPECT_EQ(record->CountConfirmed("job-3", error), 0);
}

TEST_F(StationRecordTest, SummarizesYieldFailuresPortsAndStations) {
    auto record = OpenRecord();
    ASSERT_TRUE(record);
    Error error;
    struct Row {
        const char* port;
        const char* station;
        const char* result;  // nullptr: left running
    };
    // Seven units start, six end and three of those are ok, so the yield is 3 / 6 = 0.5. The
    // running unit counts among the units but not in the yield; counted there, it would give 3 /
    // 7.
    const Row rows[] = {
        {"1-1.1", "a", "ok"},
        {"1-1.1", "a", "ok"},
        {"1-1.2", "a", "no-device"},
        {"1-1.2", "b", "ok"},
        {"1-1.2", "b", "not-confirmed"},
        {"1-1.3", "b", "no-device"},
        {"1-1.3", "b", nullptr},
    };
    for (const auto& row : rows) {
        UnitStart start = Start(row.port);
        start.station = row.station;
        const auto id = record->BeginUnit(start, error);
        ASSERT_TRUE(id) << error.message;
        if (row.result) {
            ASSERT_TRUE(record->EndUnit(*id, End(row.result, 1), error)) << error.message;
        }
    }
    const auto summary = record->Summarize("", "", error);
    ASSERT_TRUE(summary) << error.message;
    EXPECT_EQ(summary->units, 7);
    EXPECT_EQ(summary->ended, 6);
    EXPECT_EQ(summary->ok, 3);
    EXPECT_DOUBLE_EQ(summary->yield, 0.5);
    EXPECT_GT(summary->unitsPerHour, 0);
    // The running unit has no result and so makes no failure entry. The two no-device units come
    // before the single not-confirmed one.
    ASSERT_EQ(summary->failures.size(), 2u);
    EXPECT_EQ(summary->failures[0].name, "no-device");
    EXPECT_EQ(summary->failures[0].units, 2);
    EXPECT_EQ(summary->failures[1].name, "not-confirmed");
    // Port 1-1.2 has three units against two on each of the others, and station b has four against
    // three, so each stands first in its list.
    ASSERT_EQ(summary->perPort.size(), 3u);
    EXPECT_EQ(summary->perPort[0].name, "1-1.2");
    EXPECT_EQ(summary->perPort[0].units, 3);
    EXPECT_EQ(summary->perPort[0].ok, 1);
    ASSERT_EQ(summary->perStation.size(), 2u);
    EXPECT_EQ(summary->perStation[0].name, "b");
    EXPECT_EQ(summary->perStation[0].ok, 1);
    ASSERT_EQ(summary->perHour.size(), 1u);  // unless the test straddles the hour
    EXPECT_EQ(summary->perHour[0].units, 7);

    // A start date in the future matches nothing. That is an answer and not an error, and the
    // yield is 0 instead of the result of dividing zero by zero.
    const auto none = record->Summarize("2999-01-01", "", error);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->units, 0);
    EXPECT_EQ(none->yield, 0);
    const auto byPort = record->UnitsByPort("1-1.3", 10, error);
    ASSERT_TRUE(byPort);
    // One ended and one still running: asking by port leaves neither out.
    EXPECT_EQ(byPort->size(), 2u);
}

// Every field of a filter narrows, in SQL's own comparison of the bound text: a quote in a value
// is a character to match, nothing more.
TEST_F(StationRecordTest, AnswersAFilteredQueryInEitherOrderAndStopsWhenAsked) {
    auto record = OpenRecord();
    ASSERT_TRUE(record);
    Error error;
    // The database is new, so the rows get the ids 1 to 5 in this order. Row 1 starts one
    // millisecond before seven o'clock and row 2 exactly on it, which tests both sides of the time
    // limit.
    const struct {
        const char* port;
        const char* station;
        const char* job;
        const char* startedUtc;
    } rows[] = {
        {"1-1.1", "a", "job-1", "2026-12-18T06:59:59.999Z"},
        {"1-1.2", "a", "job-1", "2026-12-18T07:00:00.000Z"},
        {"1-1.1", "b", "job-1", "2026-12-18T07:10:00.000Z"},
        {"1-1.1", "a", "job-2", "2026-12-18T07:20:00.000Z"},
        {"1-1.1", "a", "job-1", "2026-12-18T07:30:00.000Z"},
    };
    for (const auto& row : rows) {
        UnitStart start = Start(row.port, row.job);
        start.station = row.station;
        const auto id = record->BeginUnit(start, error);
        ASSERT_TRUE(id && record->EndUnit(*id, End("ok", 0), error)) << error.message;
        // BeginUnit stamps the time itself, so the fixed start times are written afterwards
        // through a raw connection.
        RawDb(path_).Exec("UPDATE units SET started_utc = '" + std::string(row.startedUtc) +
                          "' WHERE id = " + std::to_string(*id));
    }
    const auto ids = [&](const UnitQuery& query) {
        std::vector<std::int64_t> found;
        for (const Unit& unit : record->Units(query, error).value_or(std::vector<Unit>{})) {
            found.push_back(unit.id);
        }
        return found;
    };
    UnitQuery query;
    EXPECT_EQ(ids(query), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
    // Rows 1 to 4 each miss in exactly one field: the time, the port, the station and the job. If
    // any one field were ignored, a second id would turn up beside 5.
    query.filter = {"2026-12-18T07:00:00.000Z", "job-1", "a", "1-1.1"};
    EXPECT_EQ(ids(query), (std::vector<std::int64_t>{5}));
    // Times compare as text, so the unfinished "2026-12-18T07" sorts before each time within that
    // hour and after 06:59. An empty field does not narrow. Station a then leaves 2, 4 and 5, and
    // the limit keeps the oldest two.
    query.filter = {"2026-12-18T07", "", "a", ""};
    query.oldestFirst = true;
    query.limit = 2;
    EXPECT_EQ(ids(query), (std::vector<std::int64_t>{2, 4}));
    query = {};
    // Run as SQL, this would be true for each row and return all five; as plain text it equals no
    // port.
    query.filter.port = "1-1.1' OR '1'='1";
    EXPECT_EQ(ids(query), std::vector<std::int64_t>());

    int seen = 0;
    // The callback returns true for the first unit and false for the second. Stopping early is no
    // failure, so ForEachUnit still returns true.
    EXPECT_TRUE(record->ForEachUnit(
        {}, [&](const Unit&) { return ++seen < 2; }, error));
    EXPECT_EQ(seen, 2) << "each stops the walk when it says so";

    UnitFilter stationB;
    stationB.station = "b";
    const auto summary = record->Summarize(stationB, error);
    ASSERT_TRUE(summary) << error.message;
    EXPECT_EQ(summary->units, 1);
    ASSERT_EQ(summary->perPort.size(), 1u);
    EXPECT_EQ(summary->perPort[0].name, "1-1.1");
}

// Follows one counter through voiding, committing, closing and reopening. Whatever becomes of a
// value, its row stays in the table, and that row keeps it from being given again.
TEST_F(StationRecordTest, NeverHandsOutASerialTwiceEvenAfterVoidingIt) {
    Error error;
    // Kept outside the scope, because the lookups after reopening compare against it.
    std::int64_t unitOf110 = 0;
    Settings leaseOf4;
    // The first request writes 100, 110, 120 and 130 as one lease; the second is then served from
    // that lease.
    leaseOf4.serialLease = 4;
    {
        auto record = OpenRecord(leaseOf4);
        ASSERT_TRUE(record);
        const auto scheme = SerialScheme::Counter(100, 10, UINT32_MAX);
        // A unit of 0 means that the serial is not tied to any unit yet.
        const auto first = record->ReserveSerial(scheme, 0, error);
        ASSERT_TRUE(first) << error.message;
        EXPECT_EQ(first->value, 100u);
        ASSERT_TRUE(record->VoidSerial(first->id, error));

        unitOf110 = record->BeginUnit(Start("1-1.2"), error).value_or(0);
        const auto second = record->ReserveSerial(scheme, unitOf110, error);
        ASSERT_TRUE(second) << error.message;
        EXPECT_EQ(second->value, 110u);
        ASSERT_TRUE(record->CommitSerial(second->id, error));
        EXPECT_FALSE(record->CommitSerial(second->id, error));
        EXPECT_EQ(error.failure, Failure::kWrongState);
        EXPECT_FALSE(record->VoidSerial(first->id + 50, error));
        EXPECT_EQ(error.failure, Failure::kNotFound);
        // An unknown unit is refused without using up a value: the table below holds only the four
        // of the lease.
        EXPECT_FALSE(record->ReserveSerial(scheme, unitOf110 + 50, error));
        EXPECT_EQ(error.failure, Failure::kNotFound);
        // 120 and 130 are leased to this program but were never handed out.
        EXPECT_FALSE(record->CommitSerial(second->id + 1, error));
        EXPECT_EQ(error.failure, Failure::kWrongState);
    }
    RawDb raw(path_);
    EXPECT_EQ(raw.Value("SELECT group_concat(value || ':' || state, ' ') FROM serials"),
              "100:voided 110:committed 120:voided 130:voided")
        << "the unused rest of the lease is voided when the record is closed";
    auto record = OpenRecord(leaseOf4);
    ASSERT_TRUE(record);
    // The same counter goes on past its lease; another that crosses it skips what was given.
    EXPECT_EQ(record->ReserveSerial(SerialScheme::Counter(100, 10, UINT32_MAX), 0, error)
                  .value_or(Serial{})
                  .value,
              140u);
    // Counting by 5 from 100, the values 100, 110, 120 and 130 are spent and 140 was handed out
    // just above. That leaves 105, 115, 125, 135 and 145.
    std::vector<std::uint64_t> crossing;
    for (int i = 0; i < 5; ++i) {
        crossing.push_back(
            record->ReserveSerial(SerialScheme::Counter(100, 5, UINT32_MAX), 0, error)
                .value_or(Serial{})
                .value);
    }
    EXPECT_EQ(crossing, (std::vector<std::uint64_t>{105, 115, 125, 135, 145}));

    const auto unit = record->UnitBySerial(110, error);
    // Two layers of optional: the outer one is empty when the query failed, the inner one when
    // there is no such unit.
    ASSERT_TRUE(unit && *unit);
    EXPECT_EQ((*unit)->id, unitOf110);
    EXPECT_EQ((*unit)->serial, 110);
    // On a failed query value_or would supply a filled Unit and the check would fail, so this
    // passes only when the query worked and found nothing.
    EXPECT_FALSE(record->UnitBySerial(999, error).value_or(Unit{}));

    const auto voided = record->SerialByValue(100, error);
    ASSERT_TRUE(voided && *voided) << error.message;
    EXPECT_EQ((*voided)->state, "voided");
    EXPECT_FALSE((*voided)->unitId) << "voided before it went to any unit";
    const auto committed = record->SerialByValue(110, error).value_or(std::nullopt);
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->state, "committed");
    EXPECT_EQ(committed->unitId, unitOf110);
    EXPECT_TRUE(committed->doneUtc);
    // UINT64_MAX lies above the largest integer SQLite stores, 2^63 - 1. Looking it up must still
    // answer that there is none, without an error.
    for (const std::uint64_t never : {std::uint64_t{999}, std::uint64_t{UINT64_MAX}}) {
        const auto none = record->SerialByValue(never, error);
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
    }
}

TEST_F(StationRecordTest, RefusesPastTheListsEndAndTheWidthsRange) {
    auto record = OpenRecord();
    ASSERT_TRUE(record);
    struct Case {
        const char* name;
        SerialScheme scheme;
        std::vector<std::uint64_t> given;
    };
    // The cases share one record, so their values must not overlap, or one case would skip what
    // another was given. After 254 the next would be 256, past 255. A step of 0 has one value
    // only, as the next would repeat it. In the last case the scheme allows up to UINT64_MAX, but
    // after INT64_MAX the next value no longer fits SQLite's signed 64-bit integer.
    const Case cases[] = {
        {"list", SerialScheme::List({7, 3, 9}), {7, 3, 9}},
        {"u8 counter", SerialScheme::Counter(250, 2, 255), {250, 252, 254}},
        {"step 0", SerialScheme::Counter(5, 0, 255), {5}},
        {"beyond 2^63",
         SerialScheme::Counter(INT64_MAX - 1, 1, UINT64_MAX),
         {INT64_MAX - 1, INT64_MAX}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        for (const std::uint64_t value : c.given) {
            const auto serial = record->ReserveSerial(c.scheme, 0, error);
            ASSERT_TRUE(serial) << error.message;
            EXPECT_EQ(serial->value, value);
        }
        EXPECT_FALSE(record->ReserveSerial(c.scheme, 0, error));
        EXPECT_EQ(error.failure, Failure::kExhausted) << error.message;
        // The first refusal must not move the scheme on to a place from which it would give values
        // again.
        EXPECT_FALSE(record->ReserveSerial(c.scheme, 0, error)) << "and stays refused";
    }
}

TEST_F(StationRecordTest, AListUsedAgainGoesOnAndALongerOneSkipsWhatWasGiven) {
    Error error;
    Settings oneAtATime;  // a list's values are scarce: none is leased and left unused
    oneAtATime.serialLease = 1;
    const auto next = [&](StationRecord& record, const SerialScheme& scheme) {
        const auto serial = record.ReserveSerial(scheme, 0, error);
        EXPECT_TRUE(serial) << error.message;
        return serial.value_or(Serial{}).value;
    };
    {
        auto record = OpenRecord(oneAtATime);
        ASSERT_TRUE(record);
        // Closing after this leaves nothing to void, since the lease held only the 30. With a
        // larger lease 10 and 20 would be lost here, and the next open could not go on with 10.
        EXPECT_EQ(next(*record, SerialScheme::List({30, 10, 20})), 30u);
    }
    auto record = OpenRecord(oneAtATime);
    ASSERT_TRUE(record);
    EXPECT_EQ(next(*record, SerialScheme::List({30, 10, 20})), 10u);
    // The operator adds to the file: a new list, whose values already given are passed over.
    EXPECT_EQ(next(*record, SerialScheme::List({30, 10, 20, 40})), 20u);
    EXPECT_EQ(next(*record, SerialScheme::List({30, 10, 20, 40})), 40u);
    // The shorter list had got as far as 10, and its last value, 20, went out through the longer
    // one. So it is exhausted without having given 20 itself.
    EXPECT_FALSE(record->ReserveSerial(SerialScheme::List({30, 10, 20}), 0, error));
    EXPECT_EQ(error.failure, Failure::kExhausted);
}

// Every value once from 1 up without a gap, each committed or voided once its programs closed the
// record: ReserveMany's commits, and at most one unused lease of each record voided beside its
// voids.
void ExpectEverySerialOnce(const std::string& path, int count, int committed, int records,
                           int lease) {
    RawDb raw(path);
    // The number of rows is not known beforehand, only its bounds, because the unused part of each
    // last lease adds some. The checks below therefore measure against this number.
    const int rows = std::stoi(raw.Value("SELECT count(*) FROM serials"));
    EXPECT_GE(rows, count);
    EXPECT_LE(rows, count + records * lease);
    // As many distinct values as rows, the smallest 1 and the largest equal to the number of rows:
    // together these leave no room for a repeat or a gap.
    EXPECT_EQ(raw.Value("SELECT count(DISTINCT value) FROM serials"), std::to_string(rows));
    EXPECT_EQ(raw.Value("SELECT min(value) || '-' || max(value) FROM serials"),
              "1-" + std::to_string(rows));
    EXPECT_EQ(raw.Value("SELECT count(*) FROM serials WHERE state = 'committed'"),
              std::to_string(committed));
    EXPECT_EQ(raw.Value("SELECT count(*) FROM serials WHERE state NOT IN ('committed', 'voided')"),
              "0");
}

// Eight threads take 100 serials each from one record. That makes 800, of which ReserveMany
// commits every other one, hence 400.
TEST_F(StationRecordTest, ThreadsSharingARecordGetDistinctSerials) {
    auto record = OpenRecord(Quick());
    ASSERT_TRUE(record);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            const std::string failure = ReserveMany(*record, 100);
            EXPECT_EQ(failure, "");
            failed += failure.empty() ? 0 : 1;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failed, 0);
    // Closing voids what is left of the lease; before that, leased rows would still be there and
    // the last check of ExpectEverySerialOnce would fail. The threads use the record by reference,
    // so they are joined first.
    record.reset();
    ExpectEverySerialOnce(path_, 800, 400, 1, kQuickLease);
}

// The children's parts, each a run of this program (RunChild): "reserve PATH THREADS EACH" runs
// ReserveMany on as many threads; "hold PATH" starts a unit with a serial from a lease of 8, says
// 'r' on its output and waits to be killed.
int ReserveChild(const std::string& path, int threads, int each) {
    Error error;
    auto record = StationRecord::Open(path, Quick(), error);
    if (!record) {
        std::fprintf(stderr, "%s\n", error.message.c_str());
        return 2;
    }
    std::atomic<bool> ok{true};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&] {
            const std::string failed = ReserveMany(*record, each);
            if (!failed.empty()) {
                std::fprintf(stderr, "%s\n", failed.c_str());
                ok = false;
            }
        });
    }
    // The threads refer to the record and to ok on this stack, so both must outlive them.
    // Returning then closes the record, which voids the rest of its lease before the parent looks.
    for (auto& thread : running) {
        thread.join();
    }
    return ok ? 0 : 1;
}

// Does not return, so the record is never closed here. When the process is killed, its session,
// its unit and its lease stay in the file as a crash would leave them, for the next open to find.
int HoldChild(const std::string& path) {
    Error error;
    Settings leaseOf8;
    leaseOf8.serialLease = 8;
    auto record = StationRecord::Open(path, leaseOf8, error);
    // As the line does: the serial first (the unit's image holds it), then the unit's row naming
    // it, before anything is written.
    const auto serial =
        record ? record->ReserveSerial(SerialScheme::Counter(1, 1, 999), 0, error) : std::nullopt;
    UnitStart start = Start("1-1.4");
    if (serial) {
        start.serialId = serial->id;
    }
    const auto unit = serial ? record->BeginUnit(start, error) : std::nullopt;
    // Sent only after the unit's row is stored, so a parent that has read 'r' can count on finding
    // it. An 'f' says that a step failed. Output to a pipe is buffered, and without the flush the
    // parent would wait for a letter that stays here.
    std::fputc(unit ? 'r' : 'f', stdout);
    std::fflush(stdout);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));  // until killed
    }
}

TEST_F(StationRecordTest, ProcessesSharingTheFileGetDistinctSerials) {
    OpenRecord();  // created once, so that the children race on serials and not on the schema
    // That makes 4 * 4 * 125 = 2000 serials. Each thread commits the even ones from 0 to 124,
    // which is (125 + 1) / 2 = 63, so 4 * 4 * 63 = 1008 are committed.
    constexpr int kProcesses = 4, kThreads = 4, kEach = 125;
    std::vector<std::unique_ptr<ChildProcess>> children;
    // All children are started before the first is waited for; waiting inside this loop would run
    // them one after another, without a race.
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(ChildProcess::Start(
            {"--record-child", "reserve", path_, std::to_string(kThreads), std::to_string(kEach)}));
        ASSERT_TRUE(children.back());
    }
    // A child's record is closed by the time it exits with 0, so after this loop no lease is open
    // and the rows can be counted.
    for (const auto& child : children) {
        EXPECT_EQ(child->Wait(), 0);
    }
    // ReserveMany commits the even ones of each thread's kEach.
    ExpectEverySerialOnce(path_, kProcesses * kThreads * kEach,
                          kProcesses * kThreads * ((kEach + 1) / 2), kProcesses, kQuickLease);
}

TEST_F(StationRecordTest, AKilledProgramsUnitIsInterruptedAndItsSerialVoided) {
    OpenRecord();
    auto child = ChildProcess::Start({"--record-child", "hold", path_});
    ASSERT_TRUE(child);
    char word = 0;
    // Waits for the child's letter, so the unit and its lease are in the file before the parent
    // goes on.
    ASSERT_TRUE(child->Read(word));
    ASSERT_EQ(word, 'r');

    Error error;
    {
        // While the child runs, its unit is its own.
        auto record = OpenRecord();
        // This open and its close must leave the child's unit alone: a session that is not this
        // record's own is settled only when its program is gone.
        ASSERT_TRUE(record);
        EXPECT_EQ(record->RecoverInterrupted(error), 0);
        const auto units = record->LatestUnits(1, error);
        ASSERT_TRUE(units && units->size() == 1u);
        EXPECT_EQ(units->front().state, "in-progress");
    }
    child->Kill();
    // 137 is 128 + 9, the usual way to report an end by SIGKILL. Waiting also makes sure that the
    // child is gone before the next open looks for it.
    EXPECT_EQ(child->Wait(), 137);

    // Nothing here calls RecoverInterrupted: opening the record is enough to settle what the dead
    // program left.
    auto record = OpenRecord();
    ASSERT_TRUE(record);
    const auto units = record->LatestUnits(1, error);
    ASSERT_TRUE(units && units->size() == 1u);
    EXPECT_EQ(units->front().state, "interrupted");
    // The unit shows the serial it held, voided with its link kept.
    EXPECT_EQ(units->front().serial, 1);
    RawDb raw(path_);
    EXPECT_EQ(raw.Value("SELECT state || ':' || unit_id FROM serials WHERE value = 1"),
              "voided:" + std::to_string(units->front().id));
    // The serial handed out from the lease may be in the device: voided with the rest of the lease.
    EXPECT_EQ(raw.Value("SELECT group_concat(DISTINCT state) FROM serials"), "voided");
    // The whole lease of eight is spent, the seven values that were never handed out included.
    EXPECT_EQ(raw.Value("SELECT count(*) FROM serials"), "8");
    // Several sessions are in the table by now, so the child's is picked by its process id.
    EXPECT_EQ(
        raw.Value("SELECT end_state FROM sessions WHERE pid = " + std::to_string(child->Pid())),
        "died");
    const auto next = record->ReserveSerial(SerialScheme::Counter(1, 1, 999), 0, error);
    ASSERT_TRUE(next);
    // The values 1 to 8 are used up by the dead program's lease, so the counter goes on at 9.
    EXPECT_EQ(next->value, 9u);
}

// A confirmed unit's serial and its end go in together, or neither does: a serial handed out for
// another unit is refused, and the unit stays in progress with its serial still its own.
TEST_F(StationRecordTest, CommitsASerialWithItsUnitsEndOrNeither) {
    auto record = OpenRecord();
    ASSERT_TRUE(record);
    Error error;
    const auto scheme = SerialScheme::Counter(1, 1, 999);
    const auto first = record->ReserveSerial(scheme, 0, error);
    const auto second = record->ReserveSerial(scheme, 0, error);
    ASSERT_TRUE(first && second);
    UnitStart a = Start("1-1.1"), b = Start("1-1.2");
    a.serialId = first->id;
    b.serialId = second->id;
    const auto unitA = record->BeginUnit(a, error);
    const auto unitB = record->BeginUnit(b, error);
    ASSERT_TRUE(unitA && unitB);

    // Offers unit A the serial that belongs to unit B. The same unit ends properly two lines
    // further down, which it could not do if this refusal had already ended it.
    EXPECT_FALSE(record->CommitAndEndUnit(*unitA, second->id, End("ok", 0), error));
    EXPECT_EQ(error.failure, Failure::kWrongState);
    ASSERT_TRUE(record->CommitAndEndUnit(*unitA, first->id, End("ok", 0), error)) << error.message;
    // Unit B ends without a commit, so its serial 2 is voided but stays linked to it.
    ASSERT_TRUE(record->EndUnit(*unitB, End("not-confirmed", 1), error));

    RawDb raw(path_);
    // The subquery puts the rows in order of id, so that the joined text can be compared as a
    // whole.
    EXPECT_EQ(raw.Value("SELECT group_concat(state || ':' || result || ':' || serial) FROM "
                        "(SELECT * FROM units ORDER BY id)"),
              "done:ok:1,done:not-confirmed:2");
    // The rest of the lease has no unit and is left out here.
    EXPECT_EQ(raw.Value("SELECT group_concat(value || ':' || state || ':' || unit_id) FROM "
                        "(SELECT * FROM serials WHERE unit_id IS NOT NULL ORDER BY value)"),
              "1:committed:" + std::to_string(*unitA) + ",2:voided:" + std::to_string(*unitB));
}

// Asks for a new unit that takes an already reserved serial by its id, so a test can check that
// BeginUnit refuses one that is not free.
std::optional<std::int64_t> BeginUnitWithSerial(StationRecord& record, std::int64_t serialId,
                                                Error& error) {
    UnitStart start = Start("1-1.9");
    start.serialId = serialId;
    return record.BeginUnit(start, error);
}

// Unit 1 is left running with serial 1 and unit 2 ends without a commit of serial 2. Closing must
// then interrupt the first, leave the second as it ended, and void each serial that is still open.
TEST_F(StationRecordTest, ClosingEndsItsOwnUnfinishedWork) {
    Error error;
    {
        auto record = OpenRecord();
        ASSERT_TRUE(record);
        const auto unit = record->BeginUnit(Start("1-1.2"), error);
        ASSERT_TRUE(unit && record->ReserveSerial(SerialScheme::Counter(1, 1, 999), *unit, error));
        const auto ended = record->BeginUnit(Start("1-1.3"), error);
        const auto serial = record->ReserveSerial(SerialScheme::Counter(1, 1, 999), *ended, error);
        ASSERT_TRUE(serial);
        // A unit that ends without its serial committed did not get it.
        ASSERT_TRUE(record->EndUnit(*ended, End("not-confirmed", 1), error));
        // A serial handed out for another unit, or not by this record, is no new unit's.
        const auto other = BeginUnitWithSerial(*record, serial->id, error);
        // The refused start must leave no row either: the states read further down are those of
        // two units only.
        EXPECT_FALSE(other);
        EXPECT_EQ(error.failure, Failure::kWrongState);
        // A second record in the same program sees the first one alive.
        auto second = OpenRecord();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->RecoverInterrupted(error), 0);
    }
    RawDb raw(path_);
    // Unit 1 was cut short by closing, while unit 2 had ended before and keeps its state.
    EXPECT_EQ(raw.Value("SELECT group_concat(state) FROM (SELECT state FROM units ORDER BY id)"),
              "interrupted,done");
    // Each serial handed out is voided with its unit; the rest of the lease with none.
    EXPECT_EQ(raw.Value("SELECT group_concat(coalesce(serial, '-')) FROM units"), "1,2");
    EXPECT_EQ(raw.Value("SELECT group_concat(value || ':' || unit_id) FROM serials "
                        "WHERE unit_id IS NOT NULL"),
              "1:1,2:2");
    EXPECT_EQ(raw.Value("SELECT count(*) FROM serials WHERE state != 'voided'"), "0");
}

}  // namespace

// Returns false when the arguments are not meant for a child, and code is then left as it was, so
// the caller can go on with its normal run. On true the run belonged to a child and code is its
// exit code. It stands outside the unnamed namespace so that other files can call it.
bool RunChild(int argc, char** argv, int& code) {
    if (argc < 3 || std::string(argv[1]) != "--record-child") {
        return false;
    }
    const std::string role = argv[2];
    // The count includes the program's name, the flag and the role: 6 leaves PATH, THREADS and
    // EACH, and 4 leaves PATH alone.
    if (role == "reserve" && argc == 6) {
        code = ReserveChild(argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    } else if (role == "hold" && argc == 4) {
        code = HoldChild(argv[3]);
    } else {
        // An unknown role or a wrong number of arguments gets a code of its own, apart from the 0,
        // 1 and 2 of ReserveChild.
        code = 64;
    }
    return true;
}

}  // namespace vantor::record
