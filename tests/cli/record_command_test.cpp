// The record command against a station record built here with the record library itself, its
// times then set to fixed moments so that --since and the summary have known answers.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/frame/cli.h"
#include "record/station_record.h"
#include "tests/cli/cli_rig.h"
#include "tests/support/csv_reader.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;
using testing::CliRig;

// Runs the record command and checks its exit code, its text or JSON output and the files it
// writes or leaves alone. All but two tests start from a RecordRig, whose constructor seeds four
// units through StationRecord, closes it and then rewrites their times with plain SQL; the other
// two use a bare CliRig because they need a missing, empty or unusable record. Record() puts the
// command and the seeded path in front of a test's own arguments. ResultObject() and UnitIds()
// read the output of the latest run, so they have to be called before the next one.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Binary mode keeps the bytes as they are on disk, with no newline translation, so before and
// after can be compared exactly. A file that can't be opened reads as an empty string, not as an
// error.
std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Goes straight to SQLite, past the record library, to put a file in a state the library would not
// write itself. sqlite3_open makes a missing file, which is how a foreign database gets created
// below. It returns void because ASSERT_* needs that, and a failed ASSERT_* leaves only this
// function, not the calling test.
void ExecSql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    // SQLite leaves the message null on success, and a std::string must not be built from null.
    // The words are copied here because the next line frees them.
    const std::string words = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    // Asserted only after the close: a failing ASSERT_* returns at once and would otherwise leave
    // the database open.
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << words;
}

// The record every test reads, in the order the units started:
//   1  station-a 1-1.1 job-1  ok              serial 100 committed
//   2  station-a 1-1.2 job-1  not-confirmed   serial 101 voided with it; an escape in its
//                                             firmware, a comma and quotes in its message
//   3  station-b 1-1.1 job-2  device-failed   no serial, no firmware known, message "=1+1"
//   4  station-b 1-1.3 job-1  interrupted     (its program closed the record first)
// Serial 102 was voided with no unit; the rest of the lease too, when the record was closed.
struct RecordRig : CliRig {
    // Declared with its initializer so that it is set before the constructor body runs Seed(),
    // which opens this path.
    std::string path = Scratch("station.db");

    // The work sits in Seed() because ASSERT_* returns from the function it is in, which a
    // constructor does not allow.
    RecordRig() { Seed(); }

    // The order of calls fixes what the tests expect: unit ids run 1 to 4 in the order of the
    // begin() calls, and serials 100, 101 and 102 go out in the order of the reservations. Adding
    // a unit or a serial in the middle shifts the expected ids, counts and messages throughout the
    // tests.
    void Seed() {
        record::Error error;
        auto station = record::StationRecord::Open(path, record::Settings{}, error);
        ASSERT_TRUE(station) << error.message;
        // Counts from 100 in steps of 1, so the three reservations below get 100, 101 and 102.
        const auto scheme = record::SerialScheme::Counter(100, 1, UINT32_MAX);
        // Gives 0 when the unit could not be begun, the same value that stands for "no unit" when
        // a serial is reserved further down. The reason is then in the shared error.
        const auto begin = [&](const char* stationName, const char* port, const char* job,
                               std::optional<std::string> firmware) {
            record::UnitStart start;
            start.station = stationName;
            start.port = port;
            start.vidPid = "0547:6686";
            start.firmwareBefore = std::move(firmware);
            start.imageName = "fw.rom";
            start.imageSha256 = std::string(64, 'a');
            start.toolVersion = "0.10.0";
            start.job = job;
            return station->BeginUnit(start, error).value_or(0);
        };
        const auto end = [&](std::int64_t unit, const char* result, int code, const char* message) {
            // The 1200 comes back as bytes_written in the JSON check of unit 3.
            record::UnitEnd unitEnd{result, code, message, 1200, 48};
            return station->EndUnit(unit, unitEnd, error);
        };
        const auto u1 = begin("station-a", "1-1.1", "job-1", "1.0");
        const auto s100 = station->ReserveSerial(scheme, u1, error);
        // A serial is committed by the id of its reservation, not by its value. The left side of
        // the && guards the dereference when nothing was reserved.
        ASSERT_TRUE(s100 && station->CommitSerial(s100->id, error)) << error.message;
        ASSERT_TRUE(end(u1, "ok", 0, "Done")) << error.message;

        // The escape byte starts a terminal colour sequence. Table and CSV have to show it as
        // visible text, while the JSON export has to give the byte back unchanged.
        const auto u2 = begin("station-a", "1-1.2", "job-1", "1.0\x1b[31m");
        // This serial is neither committed nor voided by hand: ending the unit as not-confirmed
        // voids it, which the lookup of serial 101 relies on.
        ASSERT_TRUE(station->ReserveSerial(scheme, u2, error)) << error.message;
        ASSERT_TRUE(end(u2, "not-confirmed", 1, "checksum, \"bad\"")) << error.message;

        const auto u3 = begin("station-b", "1-1.1", "job-2", std::nullopt);
        ASSERT_TRUE(end(u3, "device-failed", 6, "=1+1")) << error.message;

        // Unit 0 ties the serial to no unit, so 102 is on record as voided but leads to nobody.
        const auto s102 = station->ReserveSerial(scheme, 0, error);
        ASSERT_TRUE(s102 && station->VoidSerial(s102->id, error)) << error.message;
        // Begun and never ended, so closing the record on the next line is what turns this unit
        // into an interrupted one.
        ASSERT_NE(begin("station-b", "1-1.3", "job-1", "1.1"), 0) << error.message;
        station.reset();

        // Units 1 and 2 start one millisecond apart, on either side of 07:00:00.000 UTC, so a
        // --since of 07:00 tells an inclusive bound from an exclusive one and a wrong rounding
        // from a right one. Local times are an hour ahead of UTC, which shows up any mix of the
        // two. Unit 4 gets only a start, so its end stays null.
        ExecSql(path,
                "UPDATE units SET started_utc = '2026-12-18T06:59:59.999Z', "
                "started_local = '2026-12-18T07:59:59+01:00', "
                "ended_utc = '2026-12-18T07:00:30.000Z', ended_local = '2026-12-18T08:00:30+01:00' "
                "WHERE id = 1;"
                "UPDATE units SET started_utc = '2026-12-18T07:00:00.000Z', "
                "started_local = '2026-12-18T08:00:00+01:00', "
                "ended_utc = '2026-12-18T07:01:00.000Z', ended_local = '2026-12-18T08:01:00+01:00' "
                "WHERE id = 2;"
                "UPDATE units SET started_utc = '2026-12-18T07:30:00.000Z', "
                "started_local = '2026-12-18T08:30:00+01:00', "
                "ended_utc = '2026-12-18T07:31:00.000Z', ended_local = '2026-12-18T08:31:00+01:00' "
                "WHERE id = 3;"
                "UPDATE units SET started_utc = '2026-12-19T01:00:00.000Z', "
                "started_local = '2026-12-19T02:00:00+01:00' WHERE id = 4;");
    }

    // The result object, the last line of a --json run, parsed whole (it holds arrays).
    nlohmann::json ResultObject() const {
        std::istringstream lines(out());
        std::string line, last;
        while (std::getline(lines, line)) {
            if (!line.empty()) {
                last = line;
            }
        }
        // Throws when the run printed nothing or its last line is no JSON, which fails the test.
        return nlohmann::json::parse(last);
    }

    // Keeps the order of the output, so comparing the result with a list checks the sorting as
    // well as the selection.
    std::vector<std::int64_t> UnitIds() const {
        std::vector<std::int64_t> ids;
        // Held in a variable because looping over ResultObject()["units"] directly would refer
        // into a temporary that is already gone, in language versions before C++23.
        const auto result = ResultObject();
        for (const auto& unit : result["units"]) {
            ids.push_back(unit["id"]);
        }
        return ids;
    }

    // Takes the arguments by value, since it inserts in front of them and the test tables they
    // come from are const.
    int Record(std::vector<std::string> args) {
        args.insert(args.begin(), {"record", "--record", path});
        return Run(args);
    }

    // Files in the scratch folder other than the record's own.
    std::vector<std::string> OtherFiles() const {
        // The prefix also covers the side files SQLite puts beside a database, such as
        // station.db-wal and station.db-journal. The names come in whatever order the folder gives
        // them, so a caller that expects several has to sort.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("station.db", 0) != 0) {
                names.push_back(name);
            }
        }
        return names;
    }
};

TEST(RecordCommandTest, ListsTheLatestUnitsAsAnAlignedTableWithDeviceTextEscaped) {
    RecordRig rig;
    ASSERT_EQ(rig.Record({}), cli::kExitOk) << rig.err();
    std::vector<std::string> lines;
    std::istringstream in(rig.out());
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // One heading, four units and the closing count.
    ASSERT_EQ(lines.size(), 6u) << rig.out();
    EXPECT_EQ(lines.back(), "4 units, the latest first.");
    const std::string& header = lines[0];
    EXPECT_EQ(header.rfind("ID  STARTED (LOCAL)", 0), 0u) << header;
    // Latest first; each cell under its heading, however wide the escaped text beside it.
    const struct {
        std::size_t line;
        const char* heading;
        const char* cell;
    } cells[] = {
        {1, "ID", "4"},
        {1, "RESULT", "interrupted"},
        {1, "STARTED (LOCAL)", "2026-12-19 02:00:00+01:00"},
        {2, "MESSAGE", "=1+1"},
        {2, "SERIAL", "-"},
        {2, "FIRMWARE BEFORE", "-"},
        {3, "FIRMWARE BEFORE", "1.0\\x1b[31m"},
        {3, "SERIAL", "101"},
        {3, "MESSAGE", "checksum, \"bad\""},
        {4, "STATION", "station-a"},
        {4, "PORT", "1-1.1"},
        {4, "RESULT", "ok"},
    };
    for (const auto& c : cells) {
        SCOPED_TRACE(std::string(c.heading) + " " + c.cell);
        // The heading's offset is where the cell must start in its row. Unit 2's firmware takes 8
        // bytes raw but 11 characters once escaped, so widths measured on the raw text would push
        // the cells after it out of line.
        const std::size_t column = header.find(c.heading);
        ASSERT_NE(column, std::string::npos);
        // Compares only as many characters as the expected cell has, so the padding or further
        // cells after it do not matter.
        EXPECT_EQ(lines[c.line].compare(column, std::strlen(c.cell), c.cell), 0) << lines[c.line];
    }
    EXPECT_FALSE(Contains(rig.out(), "\x1b")) << "a device's escape reached the terminal";

    ASSERT_EQ(rig.Record({"--latest", "2", "--json"}), cli::kExitOk) << rig.out();
    // Unit 4 comes first and unit 3 second, as in the table. Where the table prints "-", JSON has
    // a real null.
    const auto result = rig.ResultObject();
    EXPECT_EQ(result["command"], "record");
    EXPECT_EQ(result["question"], "latest");
    ASSERT_EQ(result["units"].size(), 2u);
    const auto& unit3 = result["units"][1];
    EXPECT_EQ(unit3.size(), 21u) << "every column of the units table: " << unit3.dump();
    EXPECT_EQ(unit3["id"], 3);
    EXPECT_TRUE(unit3["firmware_before"].is_null());
    EXPECT_TRUE(unit3["serial"].is_null());
    EXPECT_TRUE(unit3["session_id"].is_number());
    EXPECT_EQ(unit3["result"], "device-failed");
    EXPECT_EQ(unit3["exit_code"], 6);
    EXPECT_EQ(unit3["message"], "=1+1");
    EXPECT_EQ(unit3["started_utc"], "2026-12-18T07:30:00.000Z");
    EXPECT_EQ(unit3["bytes_written"], 1200);
    const auto& unit4 = result["units"][0];
    EXPECT_EQ(unit4["state"], "interrupted");
    // Interrupted is a state here and the result stays null, although the table shows the word
    // under RESULT.
    EXPECT_TRUE(unit4["result"].is_null());
    EXPECT_TRUE(unit4["ended_utc"].is_null());
}

// --port, --station, --job and --since narrow the list; --since is inclusive to the millisecond.
TEST(RecordCommandTest, NarrowsTheListByPortStationJobAndStart) {
    RecordRig rig;
    // The ids are expected latest first. Filters apply before the limit: port 1-1.1 with --latest
    // 1 gives unit 3, whereas taking the latest unit first would leave unit 4, which is on another
    // port, and so nothing. A --since of 07:00 keeps unit 2, which starts exactly then, and
    // 07:00:01 drops it; a date alone means midnight UTC.
    const struct {
        std::vector<std::string> args;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {{}, {4, 3, 2, 1}},
        {{"--latest", "2"}, {4, 3}},
        {{"--port", "1-1.1"}, {3, 1}},
        {{"--port", "1-1.1", "--latest", "1"}, {3}},
        {{"--port", "9-9"}, {}},
        {{"--station", "station-b"}, {4, 3}},
        {{"--job", "job-1"}, {4, 2, 1}},
        {{"--since", "2026-12-18T07:00"}, {4, 3, 2}},
        {{"--since", "2026-12-18T07:00:01"}, {4, 3}},
        {{"--since", "2026-12-19"}, {4}},
        {{"--since", "2026-12-18", "--job", "job-1", "--station", "station-a"}, {2, 1}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        SCOPED_TRACE(::testing::PrintToString(args));
        ASSERT_EQ(rig.Record(args), cli::kExitOk) << rig.out();
        EXPECT_EQ(rig.UnitIds(), c.ids);
    }
    // No match is an answer and not a failure: exit 0, and one sentence in place of an empty
    // table.
    EXPECT_EQ(rig.Record({"--port", "9-9"}), cli::kExitOk);
    EXPECT_EQ(rig.out(), "No unit on record matches.\n");
}

TEST(RecordCommandTest, SinceMustBeARealUtcTime) {
    RecordRig rig;
    // Covers days and months that do not exist, hours, minutes and seconds one past their range,
    // and near misses in form: a blank for the T, an hour without minutes, a trailing Z, single
    // digits, and a sign that a lenient number parser would take as part of the year.
    for (const char* since :
         {"2026-13-01", "2026-02-29", "2026-04-31", "2026-12-18T24:00", "2026-12-18T07:60",
          "2026-12-18T07:00:60", "2026-12-18 07:00", "2026-12-18T07", "2026-12-18T07:00Z",
          "18.12.2026", "2026-1-8", "+026-12-18"}) {
        SCOPED_TRACE(since);
        EXPECT_EQ(rig.Record({"--since", since}), cli::kExitUsage);
        EXPECT_TRUE(Contains(rig.err(), "--since")) << rig.err();
    }
    // 2024 is a leap year, so the day refused for 2026 is valid here, along with the last second
    // of a day.
    EXPECT_EQ(rig.Record({"--since", "2024-02-29T23:59:59"}), cli::kExitOk) << rig.err();
}

TEST(RecordCommandTest, OneQuestionAtATime) {
    RecordRig rig;
    // Serial 100 is on record, so its lookups would succeed alone and the usage error can come
    // only from the combination. The last three rows are --force with nothing to export, an
    // extension that is neither csv nor json, and a name that is just "csv" with no extension at
    // all.
    const std::vector<std::vector<std::string>> mistakes = {
        {"--unit", "100", "--summary"},
        {"--latest", "3", "--summary"},
        {"--latest", "3", "--unit", "100"},
        {"--port", "1-1.1", "--export", rig.Scratch("units.csv")},
        {"--summary", "--export", rig.Scratch("units.csv")},
        {"--unit", "100", "--since", "2026-12-18"},
        {"--unit", "100", "--station", "station-a"},
        {"--force"},
        {"--export", rig.Scratch("units.txt")},
        {"--export", rig.Scratch("csv")},
    };
    for (const auto& args : mistakes) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(rig.Record(args), cli::kExitUsage);
        EXPECT_TRUE(Contains(rig.err(), "Try 'vantor-cli record --help'")) << rig.err();
    }
    // The refused exports must not have left a file behind, not even an empty one.
    EXPECT_EQ(rig.OtherFiles(), std::vector<std::string>());
    // With --port, --latest says how many: one question.
    EXPECT_EQ(rig.Record({"--port", "1-1.1", "--latest", "5"}), cli::kExitOk) << rig.err();
}

// A record that is not there is not made, nor is an empty file made into one; without --record
// or a default the command says which option it needs.
TEST(RecordCommandTest, NoRecordIsNeverCreated) {
    // A bare CliRig, because a RecordRig would already have put a record in the folder that has to
    // stay empty.
    CliRig rig;
    const std::string missing = rig.Scratch("missing.db");
    EXPECT_EQ(rig.Run({"record", "--record", missing}), cli::kExitRecord);
    EXPECT_EQ(rig.err(),
              "No station record at " + missing + ": flash --all or watch writes one.\n");
    EXPECT_TRUE(fs::is_empty(rig.dir())) << "the record, or a side file of it, was created";

    // SQLite accepts a zero-length file as an empty database and fills it at the first write, so a
    // size still at 0 shows that nothing was written.
    const std::string empty = rig.WriteFile("empty.db", {});
    rig.context.defaultRecord = empty;
    EXPECT_EQ(rig.Run({"record", "--summary", "--json"}), cli::kExitRecord);
    EXPECT_EQ(fs::file_size(empty), 0u);
    // A default-constructed directory_iterator is the end of the range, so this counts the
    // entries; the single one is empty.db itself.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(rig.dir()), {}).size(), 1u);

    rig.context.defaultRecord.clear();
    EXPECT_EQ(rig.Run({"record"}), cli::kExitUsage);
    EXPECT_TRUE(Contains(rig.err(), "--record FILE")) << rig.err();
}

TEST(RecordCommandTest, AFileThatIsNoUsableRecordIsNamedForWhatItIs) {
    CliRig rig;
    const std::string text = rig.WriteFile("units.db", std::vector<std::uint8_t>(700, 'x'));
    const std::string foreign = rig.Scratch("parts.db");
    ExecSql(foreign, "CREATE TABLE parts(name TEXT)");
    const std::string newer = rig.Scratch("newer.db");
    {
        record::Error error;
        // Opening a path that does not exist makes the record. The handle is a temporary, so the
        // record is closed again before the SQL below changes it.
        ASSERT_TRUE(record::StationRecord::Open(newer, {}, error));
    }
    // One above the schema version this build knows is the smallest value that has to be refused
    // as later.
    ExecSql(newer, "PRAGMA user_version = " + std::to_string(record::kSchemaVersion + 1));
    const struct {
        std::string path;
        const char* says;
    } cases[] = {
        {text, "is not an SQLite database"},
        {foreign, "is another program's SQLite database"},
        {newer, "was written by a later vantor"},
        {rig.dir().string(), "is a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The folder case has no bytes to read, so it gets an empty string.
        const std::string before = fs::is_regular_file(c.path) ? ReadFile(c.path) : "";
        EXPECT_EQ(rig.Run({"record", "--record", c.path, "--json"}), cli::kExitRecord);
        const auto result = rig.Result();
        EXPECT_EQ(result.at("status"), "record-error");
        EXPECT_TRUE(Contains(result.at("message"), c.says)) << result.at("message");
        EXPECT_EQ(result.at("record"), c.path);
        if (c.path == text) {
            EXPECT_EQ(ReadFile(c.path), before);
        }
    }
}

// The unit a serial went to, whether the serial was committed or voided with it; a serial that
// went to no unit, or was never handed out, is exit 1.
TEST(RecordCommandTest, UnitFindsTheUnitASerialWentTo) {
    RecordRig rig;
    // An empty unit means that the units array must be empty too. Serial 102 was reserved for unit
    // 0 and 999 was never reserved, so both end in exit 1 and only the message and the state tell
    // them apart.
    const struct {
        const char* serial;
        int exit;
        std::optional<std::int64_t> unit;
        const char* state;  // null: the record has no such serial
        const char* says;
    } cases[] = {
        {"100", cli::kExitOk, 1, "committed", "Serial 100 went to unit 1 (committed)."},
        {"101", cli::kExitOk, 2, "voided", "Serial 101 went to unit 2 (voided)."},
        {"102", 1, std::nullopt, "voided",
         "No unit on record holds serial 102. It was voided without one."},
        {"999", 1, std::nullopt, nullptr,
         "No unit on record holds serial 999. The record never handed it out."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        EXPECT_EQ(rig.Record({"--unit", c.serial, "--json"}), c.exit) << rig.out();
        const auto result = rig.ResultObject();
        EXPECT_EQ(result["message"], c.says);
        EXPECT_EQ(result["status"], c.exit == 0 ? "ok" : "not-found");
        // The null state is turned into a JSON null here, because building a JSON string from a
        // null pointer is not allowed.
        EXPECT_EQ(result["serial_state"], c.state ? nlohmann::json(c.state) : nullptr);
        // Fatal on a mismatch, since the checks below index the first element.
        ASSERT_EQ(result["units"].size(), c.unit ? 1u : 0u);
        if (c.unit) {
            EXPECT_EQ(result["units"][0]["id"], *c.unit);
            EXPECT_EQ(result["units"][0]["serial"], std::stoll(c.serial));
        }
    }
    // In text, every column of the unit, and the answer last.
    EXPECT_EQ(rig.Record({"--unit", "101"}), cli::kExitOk);
    // Names are padded to one width, so each value starts 17 characters after its name does:
    // firmware_before has 15 letters and 2 blanks, message 7 and 10.
    for (const char* part :
         {"  firmware_before  1.0\\x1b[31m\n", "  message          checksum, \"bad\"\n",
          "  ended_local      2026-12-18T08:01:00+01:00\n",
          "Serial 101 went to unit 2 (voided).\n"}) {
        EXPECT_TRUE(Contains(rig.out(), part)) << part << "\n" << rig.out();
    }
    // Without --json, an answer of "not found" goes to stderr, with the same words as the JSON
    // message.
    EXPECT_EQ(rig.Record({"--unit", "999"}), 1);
    EXPECT_EQ(rig.err(), "No unit on record holds serial 999. The record never handed it out.\n");
}

TEST(RecordCommandTest, SummaryGivesYieldRateAndEachBreakdown) {
    RecordRig rig;
    ASSERT_EQ(rig.Record({"--summary", "--json"}), cli::kExitOk) << rig.out();
    // Copies the summary out before the temporary result object is destroyed.
    const auto summary = rig.ResultObject()["summary"];
    EXPECT_EQ(summary["units"], 4);
    EXPECT_EQ(summary["ended"], 4) << "an interrupted unit has ended";
    EXPECT_EQ(summary["ok"], 1);
    // One ok unit out of four that ended; the interrupted one counts against the yield.
    EXPECT_EQ(summary["yield_percent"], 25.0);
    // 4 ended units from 06:59:59.999 to the last start, 01:00 the next day: 18 hours.
    EXPECT_NEAR(summary["units_per_hour"].get<double>(), 4.0 / 18, 0.01);
    // Array comparison minds the order: causes with equal counts are expected by name.
    EXPECT_EQ(summary["failures"], nlohmann::json::parse(R"([{"result":"device-failed","units":1},
                                        {"result":"interrupted","units":1},
                                        {"result":"not-confirmed","units":1}])"));
    // Ports are counted across stations: 1-1.1 joins unit 1 of station-a with unit 3 of station-b.
    EXPECT_EQ(summary["per_port"], nlohmann::json::parse(R"([{"port":"1-1.1","units":2,"ok":1},
                                                             {"port":"1-1.2","units":1,"ok":0},
                                                             {"port":"1-1.3","units":1,"ok":0}])"));
    EXPECT_EQ(summary["per_station"],
              nlohmann::json::parse(R"([{"station":"station-a","units":2,"ok":1},
                                        {"station":"station-b","units":2,"ok":0}])"));
    // Units are placed by the UTC hour in which they start, so 06:59:59.999 still belongs to hour
    // 06. Hours without a unit are left out, not listed with zeros.
    EXPECT_EQ(summary["per_hour_utc"],
              nlohmann::json::parse(R"([{"hour":"2026-12-18T06","units":1,"ok":1},
                                        {"hour":"2026-12-18T07","units":2,"ok":0},
                                        {"hour":"2026-12-19T01","units":1,"ok":0}])"));

    // The filters leave units 2 and 4, neither of them ok, so this is a yield of 0 out of 2, as
    // opposed to the null further down where there is nothing to divide by.
    ASSERT_EQ(rig.Record({"--summary", "--since", "2026-12-18T07:00", "--job", "job-1"}),
              cli::kExitOk);
    for (const char* part :
         {"Units on record of job job-1 since 2026-12-18 07:00:00 UTC: 2 (2 ended, 0 ok)\n",
          "Yield: 0.0 % of the ended units\n", "Failures by cause:\n", "  interrupted    1\n",
          "  PORT   UNITS  OK\n  1-1.2  1      0\n", "2 units, 0.0 % of those ended ok.\n"}) {
        EXPECT_TRUE(Contains(rig.out(), part)) << part << "\n" << rig.out();
    }

    ASSERT_EQ(rig.Record({"--summary", "--since", "2030-01-01", "--json"}), cli::kExitOk);
    const auto none = rig.ResultObject()["summary"];
    EXPECT_EQ(none["units"], 0);
    EXPECT_TRUE(none["yield_percent"].is_null()) << "no yield of nothing";
    // An empty breakdown is still an array, so a reader can loop over it without a special case.
    EXPECT_EQ(none["per_port"], nlohmann::json::array());
}

// Every unit, oldest first; a cell a spreadsheet would run is shown as text, a comma or a quote
// stays inside its cell, and JSON keeps each text exactly.
TEST(RecordCommandTest, ExportsEveryUnitOldestFirstKeepingTextSafe) {
    RecordRig rig;
    const std::string csv = rig.Scratch("units.csv");
    ASSERT_EQ(rig.Record({"--export", csv}), cli::kExitOk) << rig.err();
    EXPECT_EQ(rig.out(), "Exported 4 units to " + csv + ".\n");
    const std::string raw = ReadFile(csv);
    EXPECT_EQ(raw.rfind("id,session_id,station,port,vid_pid,firmware_before,", 0), 0u);
    // The apostrophe in front keeps a spreadsheet from taking the device's message for a formula.
    EXPECT_TRUE(Contains(raw, ",\"'=1+1\",")) << raw;
    EXPECT_FALSE(Contains(raw, "\x1b"));
    // The cell checks run only when ReadCsv gives records back; the checks on the raw text above
    // do not depend on it.
    if (const auto records = testing::ReadCsv(csv)) {
        ASSERT_EQ(records->size(), 5u);
        const auto& header = (*records)[0];
        const auto cell = [&](std::size_t row, const char* column) {
            // A column that is not in the heading gives an index past its end, so at() throws on a
            // row of that length instead of returning a neighbouring cell.
            const auto at = std::find(header.begin(), header.end(), column) - header.begin();
            return (*records)[row].at(static_cast<std::size_t>(at));
        };
        EXPECT_EQ(header.size(), 21u);
        for (std::size_t row = 1; row <= 4; ++row) {
            EXPECT_EQ(cell(row, "id"), std::to_string(row)) << "oldest first";
        }
        EXPECT_EQ(cell(2, "message"), "checksum, \"bad\"");
        EXPECT_EQ(cell(2, "firmware_before"), "1.0\\x1b[31m");
        EXPECT_EQ(cell(3, "message"), "'=1+1");
        // A null becomes an empty cell in CSV, not the "-" of the table.
        EXPECT_EQ(cell(3, "firmware_before"), "");
        EXPECT_EQ(cell(4, "result"), "");
    }

    // The upper-case extension has to select JSON just as the lower-case one does.
    const std::string json = rig.Scratch("Units.JSON");
    ASSERT_EQ(rig.Record({"--export", json, "--since", "2026-12-18T07:00", "--json"}), cli::kExitOk)
        << rig.out();
    EXPECT_EQ(rig.ResultObject()["exported"], 3);
    EXPECT_EQ(rig.ResultObject()["format"], "json");
    const auto units = nlohmann::json::parse(ReadFile(json));
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0]["id"], 2);
    // The raw escape byte survives in JSON, and the message below has no apostrophe, unlike in
    // CSV.
    EXPECT_EQ(units[0]["firmware_before"], "1.0\x1b[31m");
    EXPECT_EQ(units[0]["message"], "checksum, \"bad\"");
    EXPECT_EQ(units[1]["message"], "=1+1");
    EXPECT_TRUE(units[1]["serial"].is_null());

    // An export that matches nothing still writes a file, and that file is valid JSON.
    const std::string nothing = rig.Scratch("none.json");
    ASSERT_EQ(rig.Record({"--export", nothing, "--job", "job-9"}), cli::kExitOk);
    EXPECT_EQ(nlohmann::json::parse(ReadFile(nothing)), nlohmann::json::array());
    auto files = rig.OtherFiles();
    // Folder order is unspecified. The sort is by byte value, so the capital U comes before the
    // lower-case n.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"Units.JSON", "none.json", "units.csv"}))
        << "no temporary file is left beside the exports";
}

// An existing file is replaced only with --force, and never when it is the record itself.
TEST(RecordCommandTest, ExportReplacesAnExistingFileOnlyWithForce) {
    RecordRig rig;
    const std::string csv = rig.WriteFile("units.csv", {'o', 'l', 'd'});
    EXPECT_EQ(rig.Record({"--export", csv, "--json"}), cli::kExitFileError);
    EXPECT_TRUE(Contains(rig.ResultObject()["message"], "the file exists (use --force"))
        << rig.out();
    EXPECT_EQ(ReadFile(csv), "old");

    ASSERT_EQ(rig.Record({"--export", csv, "--force"}), cli::kExitOk) << rig.err();
    EXPECT_EQ(ReadFile(csv).rfind("id,session_id,", 0), 0u);

    // The link is a second name for the same file, so comparing paths would not find it; only the
    // identity of the file does. Its .csv ending gets it past the check of the extension, and
    // --force past the check for an existing file.
    const std::string alias = rig.Scratch("station.csv");
    fs::create_hard_link(rig.path, alias);
    EXPECT_EQ(rig.Record({"--export", alias, "--force"}), cli::kExitFileError);
    EXPECT_TRUE(Contains(rig.err(), "that is the station record itself")) << rig.err();
    // The length is given because the 16-byte SQLite header ends in a NUL, which would otherwise
    // cut the expected string to 15.
    EXPECT_EQ(ReadFile(alias).substr(0, 16), std::string("SQLite format 3\0", 16));

    // Missing parent folders are not made for an export.
    EXPECT_EQ(rig.Record({"--export", rig.Scratch("no/such/folder.csv")}), cli::kExitFileError);
    EXPECT_TRUE(Contains(rig.err(), "can't be written")) << rig.err();
}

}  // namespace
}  // namespace vantor
