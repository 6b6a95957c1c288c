#pragma once
// The station's record: one SQLite file per station (or shared by the stations of a line) with a
// row per unit flashed and every serial number ever handed out. docs/record.md gives the schema
// with examples of plain SQL on it.
//
// Schema version 2 (PRAGMA user_version = 2, PRAGMA application_id = 0x564E5452 "VNTR"):
//
//   meta      key TEXT PRIMARY KEY, value TEXT          created_utc, created_by (tool version)
//   sessions  id INTEGER PRIMARY KEY AUTOINCREMENT, pid, token (random, 32 hex), host,
//             started_utc, ended_utc (NULL while the program runs), end_state ('closed' | 'died')
//   units     id INTEGER PRIMARY KEY, session_id, station, port, vid_pid, firmware_before (NULL:
//             not known), image_name, image_sha256 (of what was written to this unit), serial
//             (NULL: none; the value reserved for the unit, see serials.state), job, state
//             ('in-progress' | 'done' | 'interrupted'), result ("ok", "not-confirmed", ...),
//             exit_code, message, started_utc, started_local, ended_utc, ended_local,
//             bytes_written, bytes_skipped, tool_version
//   schemes   id INTEGER PRIMARY KEY, key TEXT UNIQUE ("counter:start=1,step=1" or
//             "list:<count>:<hash of the values>"), next_index (the next candidate)
//   serials   id INTEGER PRIMARY KEY, value INTEGER UNIQUE, scheme_id, state ('leased' |
//             'reserved' | 'committed' | 'voided'), unit_id (NULL: none), session_id (the leasing
//             or reserving process: sessions.pid and sessions.token), reserved_utc, done_utc
//
// Times: *_utc "2026-12-18T07:03:07.123Z", *_local "2026-12-18T08:03:07+01:00".
//
// A value in serials is never handed out again, whatever its state: a voided serial may already
// sit in a device whose job failed after the image was written.
//
// Safe from several threads (one connection, one lock) and from several processes (SQLite's
// locks, BEGIN IMMEDIATE for every change, a busy timeout). Serials come from a per-program lease:
// see Settings::serialLease.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace vantor::record {

class StatementCache;
namespace system {
class LiveFile;
}

inline constexpr int kSchemaVersion = 2;
inline constexpr std::int32_t kApplicationId = 0x564E5452;  // "VNTR"

// Why something failed. Each kind is distinct so that the command line can map it to its own
// message and exit code before any unit is flashed.
enum class Failure {
    kNone,
    kDirectory,      // the name is a directory
    kReadOnly,       // the file, or its folder, can't be written
    kLocked,         // another program held the file beyond the busy timeout
    kNotADatabase,   // the file is not an SQLite database
    kForeignSchema,  // an SQLite database, but not a station record
    kNewerSchema,    // a station record of a later version than this program knows
    kDiskFull,
    kNetworkShare,  // SQLite's locks can't be trusted there
    kExhausted,     // no serial left: the list has ended or the next one does not fit the width
    kNotFound,      // no unit or serial with that id
    kWrongState,    // e.g. committing a serial that was voided
    kIo,            // anything else, with SQLite's or the system's words
};

const char* FailureName(Failure failure);

struct Error {
    Failure failure = Failure::kNone;
    std::string message;

    explicit operator bool() const { return failure != Failure::kNone; }
};

struct Settings {
    // How long a change waits for another program that holds the file.
    std::chrono::milliseconds busyTimeout{5000};
    // Every change reaches the disk before it returns (synchronous=FULL): a serial reserved just
    // before a power cut is still known afterwards. Off: the last moments' changes may be lost
    // to a power cut (never to a crash of the program).
    bool durable = true;
    // Serials taken from the record at once, in one transaction, and handed out from memory: a
    // reservation then costs no disk write until the lease is used up. The ones still unused when
    // the program ends are voided (never handed out again): 1 for a scarce list of values.
    std::size_t serialLease = 64;
};

// What is known of a unit when its job starts.
struct UnitStart {
    std::string station;
    std::string port;
    std::string vidPid;  // "0547:6686"
    std::optional<std::string> firmwareBefore;
    std::string imageName;
    std::string imageSha256;
    std::string toolVersion;
    std::string job;
    // A serial this program handed out for no unit yet (ReserveSerial with unit 0): the unit's row
    // names it from its start, so that a unit interrupted with it shows which value it held.
    std::optional<std::int64_t> serialId;
};

// How a unit's job ended.
struct UnitEnd {
    std::string result;  // "ok", "not-confirmed", ...
    int exitCode = 0;
    std::string message;
    std::uint64_t bytesWritten = 0;
    std::uint64_t bytesSkipped = 0;
};

struct Unit {
    std::int64_t id = 0;
    std::string station, port, vidPid;
    std::optional<std::string> firmwareBefore;
    std::string imageName, imageSha256;
    std::optional<std::int64_t> serial;
    std::string state;  // "in-progress", "done", "interrupted"
    std::optional<std::string> result;
    std::optional<int> exitCode;
    std::string message;
    std::string startedUtc, startedLocal;
    std::optional<std::string> endedUtc, endedLocal;
    std::uint64_t bytesWritten = 0, bytesSkipped = 0;
    std::string toolVersion, job;
    std::int64_t sessionId = 0;  // the program that ran the job
};

// Which units a question covers. An empty field matches every unit.
struct UnitFilter {
    std::string sinceUtc;  // started at or after: "2026-12-18T07:00:00.000Z" (a prefix will do)
    std::string job;
    std::string station;
    std::string port;
};

struct UnitQuery {
    UnitFilter filter;
    std::optional<std::int64_t> limit;  // none: every unit
    bool oldestFirst = false;           // otherwise the latest first
};

// A serial as the record keeps it.
struct SerialEntry {
    std::uint64_t value = 0;
    std::string state;                   // "leased", "reserved", "committed", "voided"
    std::optional<std::int64_t> unitId;  // the unit it went to, once committed or voided with one
    std::string reservedUtc;
    std::optional<std::string> doneUtc;
};

// Where serials come from. The key names the scheme in the record, so that a counter or a list
// used again continues where it stopped.
struct SerialScheme {
    std::string key;
    bool list = false;
    std::uint64_t start = 1, step = 1, maxValue = 0;  // a counter
    std::vector<std::uint64_t> values;                // a list

    static SerialScheme Counter(std::uint64_t start, std::uint64_t step, std::uint64_t maxValue);
    static SerialScheme List(std::vector<std::uint64_t> values);
};

struct Serial {
    std::int64_t id = 0;
    std::uint64_t value = 0;
};

struct Count {
    std::string name;
    std::int64_t units = 0;
    std::int64_t ok = 0;
};

struct Summary {
    std::int64_t units = 0;  // every unit in the range
    std::int64_t ended = 0;  // done or interrupted
    std::int64_t ok = 0;
    double yield = 0;             // ok / ended, 0 when none ended
    double unitsPerHour = 0;      // ended units over the hours from the first start to the last end
    std::vector<Count> perHour;   // name: "2026-12-18T07" (UTC)
    std::vector<Count> failures;  // name: the result ("interrupted" for an interrupted unit)
    std::vector<Count> perPort;
    std::vector<Count> perStation;
};

// True for the file systems (statfs f_type) whose locking SQLite can't rely on: NFS, SMB/CIFS,
// 9P, AFS, Coda, Ceph, Lustre, cluster file systems.
bool IsNetworkFileSystem(std::int64_t fsType);
// True for a Windows name on a share: \\server\share\..., //server/share/... or \\?\UNC\...;
// not for a local name in the long form (\\?\C:\...) nor for a device (\\.\...).
bool IsUncPath(std::string_view path);

class StationRecord {
public:
    // Opens or creates the record, migrates an older schema forward, and marks the units of
    // programs that died as interrupted. Null with the reason in error.
    static std::unique_ptr<StationRecord> Open(const std::string& path, const Settings& settings,
                                               Error& error);
    // Ends this program's session: its units still in progress are interrupted, its serials not
    // committed (handed out or not) voided.
    ~StationRecord();
    StationRecord(const StationRecord&) = delete;
    StationRecord& operator=(const StationRecord&) = delete;

    // "wal" or "delete": the journal the file system allowed.
    const std::string& JournalMode() const { return journalMode_; }
    std::int64_t SessionId() const { return sessionId_; }

    // A unit's row, in progress; its id or none. start.serialId, when given, must be a serial
    // handed out by this program for no unit yet (kWrongState otherwise): it becomes the unit's.
    std::optional<std::int64_t> BeginUnit(const UnitStart& start, Error& error);
    // Completes the unit's row. A serial handed out for the unit and not committed is voided.
    bool EndUnit(std::int64_t unitId, const UnitEnd& end, Error& error);
    // A confirmed unit's end with its serial committed, in one transaction (one sync of the disk
    // rather than two): both or neither. The serial must be the one handed out for the unit.
    bool CommitAndEndUnit(std::int64_t unitId, std::int64_t serialId, const UnitEnd& end,
                          Error& error);
    // Marks the units of programs no longer running as interrupted and voids their leased
    // serials; how many units. Open does this too.
    std::optional<std::int64_t> RecoverInterrupted(Error& error);

    // The next serial of the scheme that was never handed out, for the unit (0: none yet). It
    // comes from this program's lease, taken durably before any of its serials is handed out; the
    // unit's link to it is written when the serial is committed or voided.
    std::optional<Serial> ReserveSerial(const SerialScheme& scheme, std::int64_t unitId,
                                        Error& error);
    // Both are on the disk before they return (with durable on): a unit is confirmed only then.
    bool CommitSerial(std::int64_t serialId, Error& error);
    bool VoidSerial(std::int64_t serialId, Error& error);

    // Units of the job whose result is ok: a restarted watch continues the job's count.
    std::optional<std::int64_t> CountConfirmed(const std::string& job, Error& error);

    // The latest units first.
    std::optional<std::vector<Unit>> LatestUnits(int count, Error& error);
    std::optional<std::vector<Unit>> UnitsByPort(const std::string& port, int count, Error& error);
    // The unit the serial went to (committed or voided with it); none in the optional when none.
    std::optional<std::optional<Unit>> UnitBySerial(std::uint64_t serial, Error& error);
    // Units started at or after sinceUtc ("" for all), of one job ("" for all).
    std::optional<Summary> Summarize(const std::string& sinceUtc, const std::string& job,
                                     Error& error);
    std::optional<Summary> Summarize(const UnitFilter& filter, Error& error);

    std::optional<std::vector<Unit>> Units(const UnitQuery& query, Error& error);
    // The query's units one at a time, none of them kept: an export of the whole record costs a
    // unit's memory. each returns false to stop early; it runs with the record held and must not
    // call it. False only for an error of the record.
    bool ForEachUnit(const UnitQuery& query, const std::function<bool(const Unit&)>& each,
                     Error& error);
    // The serial's row; none in the optional when the record never handed the value out.
    std::optional<std::optional<SerialEntry>> SerialByValue(std::uint64_t value, Error& error);

private:
    StationRecord() = default;
    bool Setup(const std::string& path, const Settings& settings, Error& error);
    bool RegisterSession(Error& error);
    std::optional<std::int64_t> RecoverLocked(Error& error);
    void EndSession();
    bool Lease(const SerialScheme& scheme, Error& error);
    bool FinishSerial(std::int64_t serialId, const char* state, Error& error);
    // EndUnit's body, inside its transaction; commitSerial (0: none) is committed with it.
    bool EndLocked(std::int64_t unitId, const UnitEnd& end, std::int64_t commitSerial,
                   Error& error);

    // A serial of this program's lease; unitId once handed out (0: handed out for no unit).
    struct Leased {
        std::int64_t id = 0;
        std::uint64_t value = 0;
        std::int64_t unitId = 0;
    };

    mutable std::mutex mutex_;
    sqlite3* db_ = nullptr;
    std::unique_ptr<StatementCache> statements_;
    std::unique_ptr<system::LiveFile> live_;  // the side file whose byte sessionId_ it holds
    std::int64_t sessionId_ = 0;
    std::string journalMode_;
    std::size_t serialLease_ = 64;
    std::unordered_map<std::string, std::deque<Leased>> leases_;  // not yet handed out, by scheme
    std::unordered_map<std::int64_t, Leased> handedOut_;          // by serial id, until finished
};

}  // namespace vantor::record
