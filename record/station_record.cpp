/*
 * Keeps a station's history in an SQLite file: the programs that used it, the units they worked on
 * and the serial numbers given out. Opening checks and migrates the file, registers this program
 * as a session whose lock shows it is alive, and closes what dead sessions left. Serials are
 * leased in batches, handed out from memory and then committed or voided, so rows and the maps
 * leases_ and handedOut_ must agree; a change is committed first and the maps follow. Once open,
 * the record's calls are serialized by mutex_.
 */
#include "record/station_record.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <unordered_map>

#include "platform/local_time.h"
#include "record/system.h"

namespace vantor::record {

// The statements a station runs for every unit and serial, prepared once per connection: a
// reservation costs about half as much CPU time when SQLite does not parse its SQL again.
class StatementCache {
public:
    explicit StatementCache(sqlite3* db) : db_(db) {}
    // ~StationRecord destroys the cache before it closes the connection, so the statements are
    // finalized while db_ is still open.
    ~StatementCache() {
        for (auto& [sql, stmt] : statements_) {
            sqlite3_finalize(stmt);
        }
    }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    sqlite3* Db() const { return db_; }
    // The statement ready to bind, or null with rc set.
    sqlite3_stmt* Get(const char* sql, int& rc) {
        // A hit leaves rc as it was, so the caller has to start it at SQLITE_OK, as Statement
        // does. The key is the SQL text itself: equal text in two places shares one statement, and
        // two Statement objects with the same text must not be alive at once, or they would share
        // one cursor and one set of bound values.
        auto found = statements_.find(sql);
        if (found != statements_.end()) {
            return found->second;
        }
        sqlite3_stmt* stmt = nullptr;
        rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            return nullptr;
        }
        statements_.emplace(sql, stmt);
        return stmt;
    }

private:
    sqlite3* db_;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

namespace {

// The schema, one step per version: steps[i] takes a record from version i to i + 1. Every step
// of an open runs in one transaction with the new user_version, so a record is never left
// between two versions.
const char* const kMigrations[] = {
    // 0 -> 1
    R"sql(
CREATE TABLE meta (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE sessions (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    pid         INTEGER NOT NULL,
    token       TEXT NOT NULL,
    host        TEXT NOT NULL,
    started_utc TEXT NOT NULL,
    ended_utc   TEXT,
    end_state   TEXT CHECK (end_state IN ('closed', 'died'))
);
CREATE TABLE units (
    id              INTEGER PRIMARY KEY,
    session_id      INTEGER NOT NULL REFERENCES sessions(id),
    station         TEXT NOT NULL,
    port            TEXT NOT NULL,
    vid_pid         TEXT NOT NULL,
    firmware_before TEXT,
    image_name      TEXT NOT NULL,
    image_sha256    TEXT NOT NULL,
    serial          INTEGER,
    job             TEXT NOT NULL,
    state           TEXT NOT NULL CHECK (state IN ('in-progress', 'done', 'interrupted')),
    result          TEXT,
    exit_code       INTEGER,
    message         TEXT NOT NULL DEFAULT '',
    started_utc     TEXT NOT NULL,
    started_local   TEXT NOT NULL,
    ended_utc       TEXT,
    ended_local     TEXT,
    bytes_written   INTEGER NOT NULL DEFAULT 0,
    bytes_skipped   INTEGER NOT NULL DEFAULT 0,
    tool_version    TEXT NOT NULL
);
CREATE INDEX units_by_job ON units(job, result);
CREATE INDEX units_by_port ON units(port);
CREATE INDEX units_by_start ON units(started_utc);
CREATE INDEX units_by_session ON units(session_id, state);
CREATE TABLE schemes (
    id         INTEGER PRIMARY KEY,
    key        TEXT NOT NULL UNIQUE,
    next_index INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE serials (
    id           INTEGER PRIMARY KEY,
    value        INTEGER NOT NULL UNIQUE,
    scheme_id    INTEGER NOT NULL REFERENCES schemes(id),
    state        TEXT NOT NULL CHECK (state IN ('reserved', 'committed', 'voided')),
    unit_id      INTEGER REFERENCES units(id),
    session_id   INTEGER NOT NULL REFERENCES sessions(id),
    reserved_utc TEXT NOT NULL,
    done_utc     TEXT
);
CREATE INDEX serials_by_unit ON serials(unit_id);
CREATE INDEX serials_by_session ON serials(session_id, state);
)sql",
    // 1 -> 2: a serial may be 'leased', taken durably by a program that hands it out from memory.
    // SQLite can't change a CHECK constraint in place: the table is built again.
    R"sql(
CREATE TABLE serials_v2 (
    id           INTEGER PRIMARY KEY,
    value        INTEGER NOT NULL UNIQUE,
    scheme_id    INTEGER NOT NULL REFERENCES schemes(id),
    state        TEXT NOT NULL CHECK (state IN ('leased', 'reserved', 'committed', 'voided')),
    unit_id      INTEGER REFERENCES units(id),
    session_id   INTEGER NOT NULL REFERENCES sessions(id),
    reserved_utc TEXT NOT NULL,
    done_utc     TEXT
);
INSERT INTO serials_v2(id, value, scheme_id, state, unit_id, session_id, reserved_utc, done_utc)
    SELECT id, value, scheme_id, state, unit_id, session_id, reserved_utc, done_utc FROM serials;
DROP TABLE serials;
ALTER TABLE serials_v2 RENAME TO serials;
CREATE INDEX serials_by_unit ON serials(unit_id);
CREATE INDEX serials_by_session ON serials(session_id, state);
)sql",
};
// Ties the steps to the version: adding a step without raising kSchemaVersion, or the reverse,
// does not compile.
static_assert(std::size(kMigrations) == kSchemaVersion);

Failure FailureOf(sqlite3* db, int code) {
    // Extended result codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517,
    // and 517 & 0xff is 5, which is SQLITE_BUSY.
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return Failure::kLocked;
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return Failure::kReadOnly;
        case SQLITE_NOTADB:
            return Failure::kNotADatabase;
        case SQLITE_FULL:
            return Failure::kDiskFull;
        default:
            break;
    }
    // The remaining codes don't tell a full disk from a forbidden file, so the system error behind
    // the failure decides. Without a connection there is none to ask.
    return db ? system::FailureOfSystemError(sqlite3_system_errno(db)) : Failure::kIo;
}

Error SqlError(sqlite3* db, int code, std::string_view what) {
    Error error{FailureOf(db, code), std::string(what) + ": "};
    // sqlite3_errmsg speaks of the connection's latest call, so an error has to be built before
    // anything else is run on db.
    error.message += db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return error;
}

// A prepared statement with its values bound by position, 1 first.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        // A failure to prepare is only kept in rc_. Callers may go on chaining Bind and Step: Step
        // then does nothing, and Ok and Failed report the failure.
        rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    }
    // One of the cache's, handed back reset and cleared.
    Statement(StatementCache& cache, const char* sql) : db_(cache.Db()), cached_(true) {
        stmt_ = cache.Get(sql, rc_);
    }
    ~Statement() {
        // A cached statement belongs to the cache and is only made ready for its next user. The
        // reset ends a SELECT that was not read to its end; clearing the values matters to
        // FinishLeased, which leaves a parameter unbound when it means NULL.
        if (cached_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        } else {
            sqlite3_finalize(stmt_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int i, std::int64_t value) {
        Check(sqlite3_bind_int64(stmt_, i, value));
        return *this;
    }
    Statement& Bind(int i, std::string_view text) {
        // SQLITE_TRANSIENT makes SQLite copy the text during the call, so a temporary such as the
        // result of UtcNow() may be bound.
        Check(sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement& Bind(int i, const std::string& text) { return Bind(i, std::string_view(text)); }
    Statement& Bind(int i, const char* text) { return Bind(i, std::string_view(text)); }
    Statement& BindOptional(int i, const std::optional<std::string>& text) {
        if (text) {
            return Bind(i, std::string_view(*text));
        }
        Check(sqlite3_bind_null(stmt_, i));
        return *this;
    }

    // True with a row, false at the end or on an error (Ok tells which).
    bool Step() {
        // Besides a failed prepare or bind this stops a second step after SQLITE_DONE:
        // sqlite3_step would start the statement over, and an INSERT would run twice.
        if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW) {
            return false;
        }
        rc_ = sqlite3_step(stmt_);
        return rc_ == SQLITE_ROW;
    }
    // Runs a statement that returns no rows.
    bool Run() {
        Step();
        return Ok();
    }
    bool Ok() const { return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }
    Error Failed(std::string_view what) const { return SqlError(db_, rc_, what); }

    // For the next run of the same statement, with new values.
    void Reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        // An error outlives the reset, so the next Step still returns false and Ok still tells of
        // it; only a normal run goes back to SQLITE_OK.
        if (rc_ == SQLITE_ROW || rc_ == SQLITE_DONE) {
            rc_ = SQLITE_OK;
        }
    }

    std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    double Real(int column) const { return sqlite3_column_double(stmt_, column); }
    bool Null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::string Text(int column) const {
        // Asked for before the length, so that sqlite3_column_bytes counts the bytes of this UTF-8
        // text. A NULL column gives an empty string; OptText keeps the two apart.
        const auto* text = sqlite3_column_text(stmt_, column);
        return text ? std::string(reinterpret_cast<const char*>(text),
                                  static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                    : std::string();
    }
    std::optional<std::string> OptText(int column) const {
        return Null(column) ? std::nullopt : std::optional<std::string>(Text(column));
    }

private:
    void Check(int rc) {
        // Keeps the first failure of a chain of binds, so that is the one Failed reports.
        if (rc_ == SQLITE_OK && rc != SQLITE_OK) {
            rc_ = rc;
        }
    }

    sqlite3* db_;
    bool cached_ = false;
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

// Runs all the statements in sql, not just the first, as a migration step needs. It stops at the
// first that fails and leaves the ones before it in effect unless the caller's transaction is
// rolled back.
bool Exec(sqlite3* db, const char* sql, std::string_view what, Error& error) {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        error = SqlError(db, rc, what);
        return false;
    }
    return true;
}

// A write transaction taken at once (BEGIN IMMEDIATE): the busy timeout applies to getting it,
// and nothing read inside it can change before the commit. Rolled back unless committed.
class WriteTransaction {
public:
    WriteTransaction(sqlite3* db, Error& error) : db_(db) {
        // On failure error is filled and open_ stays false: callers must look at Open() before
        // they go on, and the destructor has nothing to undo.
        open_ = Exec(db, "BEGIN IMMEDIATE", "taking the record for a change", error);
    }
    ~WriteTransaction() {
        // Declare the transaction before the statements that work in it: they are then destroyed
        // first and are already reset or finalized when the rollback runs.
        if (open_) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    bool Open() const { return open_; }
    bool Commit(Error& error) {
        if (!Exec(db_, "COMMIT", "writing the change", error)) {
            return false;  // the destructor rolls back what is left
        }
        open_ = false;
        return true;
    }

private:
    sqlite3* db_;
    bool open_ = false;
};

// UTC text has milliseconds and ends in Z; local text has whole seconds and the offset from UTC.
// The fields have fixed widths, so UTC texts of four-digit years sort as strings in order of time.
// The sinceUtc filter and the min and max in Summarize depend on that.
std::string FormatTime(std::chrono::system_clock::time_point when, bool utc) {
    const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(when);
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm local{};
    std::tm tm{};
    char text[128];
    if (utc) {
        platform::BreakDownTime(t, local, tm);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(when - seconds).count();
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      static_cast<int>(ms));
    } else {
        const platform::LocalTime at = platform::LocalTimeAt(seconds);
        tm = at.local;
        const long offset = at.offsetSeconds;
        // The sign is printed apart from the digits, since dividing -1800 by 3600 gives 0 and
        // would lose it. An offset of -12600 seconds has magnitude 12600, so 3 hours and 1800 / 60
        // minutes, and prints as -03:30.
        const long magnitude = offset < 0 ? -offset : offset;
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
    }
    return text;
}

std::string UtcNow() {
    return FormatTime(std::chrono::system_clock::now(), true);
}

std::string RandomToken() {
    std::random_device random;
    std::string token;
    // Four draws, each padded to eight hex digits, give a token of 32 characters; part has room
    // for eight and the terminator.
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        token += part;
    }
    return token;
}

// ReadUnit takes these columns by position, counted from 0, so a column added or moved here has to
// be added or moved there too.
constexpr const char* kUnitColumns =
    "id, station, port, vid_pid, firmware_before, image_name, image_sha256, serial, state, "
    "result, exit_code, message, started_utc, started_local, ended_utc, ended_local, "
    "bytes_written, bytes_skipped, tool_version, job, session_id";

Unit ReadUnit(const Statement& s) {
    Unit u;
    u.id = s.Int(0);
    u.station = s.Text(1);
    u.port = s.Text(2);
    u.vidPid = s.Text(3);
    u.firmwareBefore = s.OptText(4);
    u.imageName = s.Text(5);
    u.imageSha256 = s.Text(6);
    // Int gives 0 for NULL, which would look like a real serial, or like a real exit code further
    // down, so NULL leaves the field unset.
    if (!s.Null(7)) {
        u.serial = s.Int(7);
    }
    u.state = s.Text(8);
    u.result = s.OptText(9);
    if (!s.Null(10)) {
        u.exitCode = static_cast<int>(s.Int(10));
    }
    u.message = s.Text(11);
    u.startedUtc = s.Text(12);
    u.startedLocal = s.Text(13);
    u.endedUtc = s.OptText(14);
    u.endedLocal = s.OptText(15);
    u.bytesWritten = static_cast<std::uint64_t>(s.Int(16));
    u.bytesSkipped = static_cast<std::uint64_t>(s.Int(17));
    u.toolVersion = s.Text(18);
    u.job = s.Text(19);
    u.sessionId = s.Int(20);
    return u;
}

// A filter as SQL: " AND column op ?N" for each field given, N numbering its value in values
// from 1 on. Only these fixed fragments reach the SQL; the values are bound.
struct Conditions {
    std::string sql;
    std::vector<std::string> values;
};

Conditions ConditionsOf(const UnitFilter& filter) {
    Conditions conditions;
    const auto add = [&](const char* test, const std::string& value) {
        // An empty field adds no test. With only job and port given, sql becomes " AND job = ?1
        // AND port = ?2" and values holds the two in that order, which is the order BindConditions
        // counts in. The leading AND is why the queries start from WHERE 1.
        if (!value.empty()) {
            conditions.values.push_back(value);
            conditions.sql +=
                std::string(" AND ") + test + " ?" + std::to_string(conditions.values.size());
        }
    };
    add("started_utc >=", filter.sinceUtc);
    add("job =", filter.job);
    add("station =", filter.station);
    add("port =", filter.port);
    return conditions;
}

void BindConditions(Statement& s, const Conditions& conditions) {
    int i = 1;
    for (const std::string& value : conditions.values) {
        s.Bind(i++, std::string_view(value));
    }
}

// One statement: every row comes from one snapshot of the file, however long each takes.
bool EachUnit(sqlite3* db, const UnitQuery& query, const std::function<bool(const Unit&)>& each,
              Error& error) {
    const Conditions conditions = ConditionsOf(query.filter);
    // The limit takes the number after the filter's last: with two conditions it is ?3.
    const std::string sql = std::string("SELECT ") + kUnitColumns + " FROM units WHERE 1" +
                            conditions.sql + " ORDER BY id " +
                            (query.oldestFirst ? "ASC" : "DESC") + " LIMIT ?" +
                            std::to_string(conditions.values.size() + 1);
    Statement s(db, sql.c_str());
    BindConditions(s, conditions);
    s.Bind(static_cast<int>(conditions.values.size()) + 1, query.limit.value_or(-1));  // -1: all
    while (s.Step()) {
        // A callback that returns false ends the walk early, and that still counts as success.
        if (!each(ReadUnit(s))) {
            return true;
        }
    }
    // Step returns false both at the end and on an error. Without this test a read that broke off
    // would pass for a complete one.
    if (!s.Ok()) {
        error = s.Failed("reading units");
        return false;
    }
    return true;
}

// What the file holds: ours (at some version), foreign, or empty.
struct Identity {
    std::int64_t applicationId = 0;
    std::int64_t version = 0;
    std::int64_t objects = 0;
};

std::optional<Identity> ReadIdentity(sqlite3* db, Error& error) {
    Statement s(db,
                "SELECT (SELECT application_id FROM pragma_application_id), "
                "(SELECT user_version FROM pragma_user_version), "
                "(SELECT count(*) FROM sqlite_schema)");
    if (!s.Step()) {
        error = s.Failed("reading the record's header");
        return std::nullopt;
    }
    return Identity{s.Int(0), s.Int(1), s.Int(2)};
}

bool CheckIdentity(const Identity& id, const std::string& path, Error& error) {
    // Holds for a file that SQLite has just created, and for an existing database with nothing in
    // it. Setup may build the schema in either. An older version of ours passes as well and is
    // migrated.
    const bool empty = id.applicationId == 0 && id.version == 0 && id.objects == 0;
    if (!empty && id.applicationId != kApplicationId) {
        error = {Failure::kForeignSchema, path + " is an SQLite database but not a station record"};
        return false;
    }
    if (id.version > kSchemaVersion) {
        error = {Failure::kNewerSchema,
                 path + " is a station record of version " + std::to_string(id.version) +
                     "; this program knows up to version " + std::to_string(kSchemaVersion)};
        return false;
    }
    return true;
}

// Hashes each value's eight bytes, lowest first, so the result doesn't depend on the machine's
// byte order. It becomes part of a list's key in the schemes table: a change here would give known
// lists new keys, and Lease would start them again at index 0.
std::uint64_t Fnv1a(const std::vector<std::uint64_t>& values) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const std::uint64_t v : values) {
        for (int i = 0; i < 8; ++i) {
            hash ^= (v >> (8 * i)) & 0xff;
            hash *= 0x100000001b3ULL;
        }
    }
    return hash;
}

// Marks a serial handed out from this program's lease committed or voided, with the unit it went
// to on both sides; nothing when it is no longer leased.
bool FinishLeased(StatementCache& cache, std::int64_t sessionId, std::int64_t serialId,
                  std::uint64_t value, std::int64_t unitId, const char* state,
                  const std::string& now, Error& error) {
    // Runs inside the caller's transaction. The tests on state and session_id make it change
    // nothing for a serial that has been settled already, for instance voided by another program's
    // recovery; that is no error here, and callers that care look at sqlite3_changes.
    Statement update(cache,
                     "UPDATE serials SET state = ?2, done_utc = ?3, unit_id = ?4 "
                     "WHERE id = ?1 AND state = 'leased' AND session_id = ?5");
    update.Bind(1, serialId).Bind(2, std::string_view(state)).Bind(3, now).Bind(5, sessionId);
    // For a serial without a unit ?4 stays unbound, which SQLite reads as NULL.
    if (unitId != 0) {
        update.Bind(4, unitId);
    }
    if (!update.Run()) {
        error = update.Failed("recording the serial");
        return false;
    }
    // The unit gets its serial only if the update above found its row. sqlite3_changes tells of
    // the latest change alone, so after this method it is 0 just when the serial's row was not
    // touched; EndLocked and FinishSerial rely on that.
    if (unitId != 0 && sqlite3_changes(cache.Db()) > 0) {
        Statement unit(cache, "UPDATE units SET serial = ?2 WHERE id = ?1");
        if (!unit.Bind(1, unitId).Bind(2, static_cast<std::int64_t>(value)).Run()) {
            error = unit.Failed("noting the serial on the unit");
            return false;
        }
    }
    return true;
}

}  // namespace

const char* FailureName(Failure failure) {
    switch (failure) {
        case Failure::kNone:
            return "none";
        case Failure::kDirectory:
            return "directory";
        case Failure::kReadOnly:
            return "read-only";
        case Failure::kLocked:
            return "locked";
        case Failure::kNotADatabase:
            return "not-a-database";
        case Failure::kForeignSchema:
            return "foreign-schema";
        case Failure::kNewerSchema:
            return "newer-schema";
        case Failure::kDiskFull:
            return "disk-full";
        case Failure::kNetworkShare:
            return "network-share";
        case Failure::kExhausted:
            return "exhausted";
        case Failure::kNotFound:
            return "not-found";
        case Failure::kWrongState:
            return "wrong-state";
        case Failure::kIo:
            return "io";
    }
    return "io";
}

bool IsNetworkFileSystem(std::int64_t fsType) {
    // The kernel's magic numbers (linux/magic.h and the file systems' own headers).
    static constexpr std::int64_t kNetwork[] = {
        0x6969,      // NFS
        0x517B,      // SMB
        0xFF534D42,  // CIFS
        0xFE534D42,  // SMB2
        0x01021997,  // 9P
        0x5346414F,  // AFS (OpenAFS)
        0x6B414653,  // AFS (kernel)
        0x73757245,  // Coda
        0x564C,      // NCP
        0x00C36400,  // Ceph
        0x0BD00BD0,  // Lustre
        0x01161970,  // GFS2
        0x7461636F,  // OCFS2
        0x47504653,  // GPFS
    };
    // statfs' f_type is signed on some machines: compare the low 32 bits.
    const auto type = static_cast<std::uint32_t>(fsType);
    for (const auto network : kNetwork) {
        if (type == static_cast<std::uint32_t>(network)) {
            return true;
        }
    }
    return false;
}

bool IsUncPath(std::string_view path) {
    const auto slash = [&](std::size_t i) {
        return i < path.size() && (path[i] == '\\' || path[i] == '/');
    };
    // Two slashes of either kind, mixed or not, have to come first; anything else is a drive path
    // or a relative one.
    if (!slash(0) || !slash(1)) {
        return false;
    }
    if (path.size() > 2 && (path[2] == '?' || path[2] == '.') && slash(3)) {
        // The long form: a share only as \\?\UNC\server\...
        const std::string_view rest = path.substr(4);
        // In \\?\UNC\srv\x the rest starts at index 4 with UNC, index 7 is the slash after it, and
        // index 8 must begin the server's name. \\?\C:\x and \\.\COM1 fail the test and count as
        // local.
        return rest.size() > 4 && (rest.substr(0, 3) == "UNC" || rest.substr(0, 3) == "unc") &&
               slash(7) && !slash(8);
    }
    // \\srv\x is a share; two slashes with nothing after them, or three in a row, are not.
    return path.size() > 2 && !slash(2);
}

SerialScheme SerialScheme::Counter(std::uint64_t start, std::uint64_t step,
                                   std::uint64_t maxValue) {
    SerialScheme scheme;
    // The key finds the scheme's row again in later runs. maxValue is not part of it, so the same
    // start and step used with a wider format go on from the same position.
    scheme.key = "counter:start=" + std::to_string(start) + ",step=" + std::to_string(step);
    scheme.start = start;
    scheme.step = step;
    scheme.maxValue = maxValue;
    return scheme;
}

SerialScheme SerialScheme::List(std::vector<std::uint64_t> values) {
    SerialScheme scheme;
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a(values)));
    // A list is known by its length and contents, not by its file's name: a renamed file goes on
    // where it stopped, while one with a value added is a new scheme. The key is made before
    // values is moved from below.
    scheme.key = "list:" + std::to_string(values.size()) + ":" + hash;
    scheme.list = true;
    scheme.values = std::move(values);
    return scheme;
}

std::unique_ptr<StationRecord> StationRecord::Open(const std::string& path,
                                                   const Settings& settings, Error& error) {
    std::unique_ptr<StationRecord> record(new StationRecord());
    // On failure the half-built record is destroyed here. EndSession then does nothing unless a
    // session was registered, so the destructor copes with whichever step Setup had reached.
    if (!record->Setup(path, settings, error)) {
        return nullptr;
    }
    return record;
}

// The order of the steps matters. Checks come before any change to the file's contents; the live
// file is named after the opened database; the session is registered before recovery, which has to
// leave it out. Each failure returns at once with error set, and the destructor cleans up.
bool StationRecord::Setup(const std::string& path, const Settings& settings, Error& error) {
    // First, so that a name on a share is refused before the share is asked anything.
    const auto network = system::OnNetworkShare(path, error);
    if (!network) {
        return false;
    }
    if (*network) {
        error = {Failure::kNetworkShare,
                 path + " is on a network share, where the record's locks can't be trusted"};
        return false;
    }
    const auto kind = system::KindOf(path, error);
    if (!kind) {
        return false;
    }
    if (*kind == system::PathKind::kDirectory) {
        error = {Failure::kDirectory, path + " is a directory"};
        return false;
    }
    if (*kind == system::PathKind::kOther) {
        error = {Failure::kIo, path + " is not a regular file"};
        return false;
    }

    // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so mutex_ has to guard
    // db_ once several threads share the record.
    int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still leaves a handle in db_: it carries the message, and the
        // destructor closes it.
        error = SqlError(db_, rc, "opening " + path);
        return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    statements_ = std::make_unique<StatementCache>(db_);
    // SQLite opens a file it may not write as read-only and reports success, so this has to be
    // asked for separately.
    if (sqlite3_db_readonly(db_, "main") == 1) {
        error = {Failure::kReadOnly, path + " can't be written"};
        return false;
    }
    sqlite3_busy_timeout(db_, static_cast<int>(settings.busyTimeout.count()));
    // With a batch of 0 Lease could not take a single serial.
    serialLease_ = std::max<std::size_t>(settings.serialLease, 1);

    // Nothing is changed in a file that is not ours, not even its journal mode.
    const auto identity = ReadIdentity(db_, error);
    if (!identity) {
        error.message = path + ": " + error.message;
        return false;
    }
    if (!CheckIdentity(*identity, path, error)) {
        return false;
    }

    // WAL lets readers go on while a station writes; where the file system can't share the
    // memory it needs, SQLite keeps the rollback journal.
    {
        Statement wal(db_, "PRAGMA journal_mode=WAL");
        if (wal.Step()) {
            journalMode_ = wal.Text(0);
        } else if (wal.Failed("").failure == Failure::kLocked) {
            error = wal.Failed("setting the journal of " + path);
            return false;
        }
    }
    if (journalMode_ != "wal") {
        Statement rollback(db_, "PRAGMA journal_mode=DELETE");
        journalMode_ = rollback.Step() ? rollback.Text(0) : "delete";
    }
    // Both settings belong to the connection and not to the file, so each open makes them again.
    // SQLite ignores a change of foreign_keys inside a transaction, which is why it comes before
    // the migration.
    if (!Exec(db_, settings.durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL",
              "setting the record's durability", error) ||
        !Exec(db_, "PRAGMA foreign_keys=ON", "turning on foreign keys", error)) {
        return false;
    }

    // Another program may have created or migrated the file since the look above: look again
    // inside the transaction that migrates.
    {
        WriteTransaction transaction(db_, error);
        if (!transaction.Open()) {
            return false;
        }
        const auto current = ReadIdentity(db_, error);
        if (!current || !CheckIdentity(*current, path, error)) {
            return false;
        }
        if (current->version < kSchemaVersion) {
            // Step v leads from version v to v + 1: a new file at version 0 runs both steps, a
            // record at version 1 only the second.
            for (auto v = current->version; v < kSchemaVersion; ++v) {
                if (!Exec(db_, kMigrations[v], "migrating the record", error)) {
                    return false;
                }
            }
            // PRAGMAs take no bound values; both are this program's own constants.
            const std::string stamp = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                                      "; PRAGMA user_version=" + std::to_string(kSchemaVersion);
            if (!Exec(db_, stamp.c_str(), "stamping the record's version", error)) {
                return false;
            }
            // OR IGNORE keeps the creation time that an older record already has.
            Statement meta(db_,
                           "INSERT OR IGNORE INTO meta(key, value) VALUES ('created_utc', ?1)");
            if (!meta.Bind(1, UtcNow()).Run()) {
                error = meta.Failed("writing the record's creation");
                return false;
            }
        }
        if (!transaction.Commit(error)) {
            return false;
        }
    }

    // Named after the file as SQLite resolved it (links followed), as its -wal and -shm are: two
    // programs that reach the record by different names must still see each other's sessions.
    const char* resolved = sqlite3_db_filename(db_, "main");
    const std::string livePath =
        std::string(resolved && *resolved ? resolved : path.c_str()) + "-live";
    live_ = system::LiveFile::Open(livePath, error);
    if (!live_) {
        return false;
    }
    if (!RegisterSession(error)) {
        return false;
    }
    // A count of 0 is a success; only an empty optional makes the open fail.
    return RecoverLocked(error).has_value();
}

bool StationRecord::RegisterSession(Error& error) {
    WriteTransaction transaction(db_, error);
    if (!transaction.Open()) {
        return false;
    }
    Statement insert(db_,
                     "INSERT INTO sessions(pid, token, host, started_utc) VALUES (?1, ?2, ?3, ?4)");
    insert.Bind(1, system::ProcessId())
        .Bind(2, RandomToken())
        .Bind(3, system::HostName())
        .Bind(4, UtcNow());
    if (!insert.Run()) {
        error = insert.Failed("registering this program");
        return false;
    }
    // AUTOINCREMENT keeps SQLite from reusing the id of a committed session, so a byte of the live
    // file stands for one session for good.
    const std::int64_t id = sqlite3_last_insert_rowid(db_);
    // The lock is taken before the row is committed: no other program ever sees the session
    // without it, so it can't be taken for dead in between.
    if (!live_->Hold(id, error)) {
        return false;
    }
    if (!transaction.Commit(error)) {
        // The rollback takes the row away and the next session may get the same id, so its byte
        // must not stay locked through this file.
        live_->Release(id);
        return false;
    }
    // Set last, because EndSession takes a non-zero id to mean that the session's row exists.
    sessionId_ = id;
    return true;
}

std::optional<std::int64_t> StationRecord::RecoverInterrupted(Error& error) {
    std::lock_guard lock(mutex_);
    return RecoverLocked(error);
}

std::optional<std::int64_t> StationRecord::RecoverLocked(Error& error) {
    // Callers hold mutex_, except Setup, whose record nobody else has yet. The transaction keeps
    // two programs from recovering the same session: the second waits, and then finds ended_utc
    // set.
    WriteTransaction transaction(db_, error);
    if (!transaction.Open()) {
        return std::nullopt;
    }
    // The ids are collected first, so that the SELECT is finished before the loop below updates
    // the table it reads.
    std::vector<std::int64_t> dead;
    {
        Statement open(db_, "SELECT id FROM sessions WHERE ended_utc IS NULL AND id != ?1");
        // This program's own session must be left out: a lock doesn't conflict with a test made
        // through the same open file, so Alive would call it dead.
        open.Bind(1, sessionId_);
        while (open.Step()) {
            if (!live_->Alive(open.Int(0))) {
                dead.push_back(open.Int(0));
            }
        }
        if (!open.Ok()) {
            error = open.Failed("reading the sessions");
            return std::nullopt;
        }
    }
    std::int64_t interrupted = 0;
    const std::string now = UtcNow();
    for (const std::int64_t session : dead) {
        Statement units(db_,
                        "UPDATE units SET state = 'interrupted', "
                        "message = 'the program ended before the job did' "
                        "WHERE session_id = ?1 AND state = 'in-progress'");
        // Leased serials are voided and not freed, because the dead program may have handed them
        // out from its memory without a trace in the record.
        Statement serials(db_,
                          "UPDATE serials SET state = 'voided', done_utc = ?2 "
                          "WHERE session_id = ?1 AND state IN ('leased', 'reserved')");
        Statement ended(db_,
                        "UPDATE sessions SET ended_utc = ?2, end_state = 'died' WHERE id = ?1");
        if (!units.Bind(1, session).Run()) {
            error = units.Failed("interrupting a dead program's units");
            return std::nullopt;
        }
        // Read before the next update replaces the count.
        interrupted += sqlite3_changes(db_);
        if (!serials.Bind(1, session).Bind(2, now).Run() ||
            !ended.Bind(1, session).Bind(2, now).Run()) {
            // The || stops at the first failure, so if serials is still Ok it was ended that
            // failed.
            error = (serials.Ok() ? ended : serials).Failed("voiding a dead program's serials");
            return std::nullopt;
        }
    }
    if (!transaction.Commit(error)) {
        return std::nullopt;
    }
    return interrupted;
}

void StationRecord::EndSession() {
    // No session was registered when Setup failed early, and then there is nothing to end. mutex_
    // is not taken: this runs from the destructor, when no other call may be using the record.
    if (db_ == nullptr || sessionId_ == 0) {
        return;
    }
    // Best effort: should it fail, the lock goes with the file below and the next opener does
    // the same for this session.
    Error error;
    WriteTransaction transaction(db_, error);
    if (!transaction.Open()) {
        return;
    }
    const std::string now = UtcNow();
    // The serials handed out keep their units; then the rest of the lease is voided.
    for (const auto& [id, serial] : handedOut_) {
        if (!FinishLeased(*statements_, sessionId_, id, serial.value, serial.unitId, "voided", now,
                          error)) {
            return;
        }
    }
    Statement units(db_,
                    "UPDATE units SET state = 'interrupted', "
                    "message = 'the record was closed before the job ended' "
                    "WHERE session_id = ?1 AND state = 'in-progress'");
    Statement serials(db_,
                      "UPDATE serials SET state = 'voided', done_utc = ?2 "
                      "WHERE session_id = ?1 AND state IN ('leased', 'reserved')");
    Statement ended(db_, "UPDATE sessions SET ended_utc = ?2, end_state = 'closed' WHERE id = ?1");
    // All three updates or none: if one fails, the commit is skipped and the transaction's
    // destructor undoes everything, the loop above included.
    if (units.Bind(1, sessionId_).Run() && serials.Bind(1, sessionId_).Bind(2, now).Run() &&
        ended.Bind(1, sessionId_).Bind(2, now).Run()) {
        transaction.Commit(error);
    }
}

StationRecord::~StationRecord() {
    // Each step needs what the later ones take down: ending the session uses statements and
    // connection, and the statements are finalized before the connection closes. The live file
    // goes last, so the session's lock holds until its row says closed and no other program takes
    // it for dead halfway.
    EndSession();
    statements_.reset();
    sqlite3_close_v2(db_);
    live_.reset();
}

std::optional<std::int64_t> StationRecord::BeginUnit(const UnitStart& start, Error& error) {
    std::lock_guard lock(mutex_);
    WriteTransaction transaction(db_, error);
    if (!transaction.Open()) {
        return std::nullopt;
    }
    // The clock is read once, so started_utc and started_local name the same moment.
    const auto now = std::chrono::system_clock::now();
    Statement insert(*statements_,
                     "INSERT INTO units(session_id, station, port, vid_pid, firmware_before, "
                     "image_name, image_sha256, job, state, started_utc, started_local, "
                     "tool_version) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'in-progress', ?9, ?10, ?11)");
    insert.Bind(1, sessionId_)
        .Bind(2, std::string_view(start.station))
        .Bind(3, std::string_view(start.port))
        .Bind(4, std::string_view(start.vidPid))
        .BindOptional(5, start.firmwareBefore)
        .Bind(6, std::string_view(start.imageName))
        .Bind(7, std::string_view(start.imageSha256))
        .Bind(8, std::string_view(start.job))
        .Bind(9, FormatTime(now, true))
        .Bind(10, FormatTime(now, false))
        .Bind(11, std::string_view(start.toolVersion));
    if (!insert.Run()) {
        error = insert.Failed("recording the unit's start");
        return std::nullopt;
    }
    const std::int64_t id = sqlite3_last_insert_rowid(db_);
    // Points into handedOut_ and stays valid to the end of the method, as nothing is added to or
    // erased from the map in between.
    Leased* serial = nullptr;
    if (start.serialId) {
        const auto handed = handedOut_.find(*start.serialId);
        // The serial must have come from ReserveSerial with unit 0 and not be settled or given to
        // another unit since. Returning here also undoes the unit inserted above.
        if (handed == handedOut_.end() || handed->second.unitId != 0) {
            error = {Failure::kWrongState, "serial " + std::to_string(*start.serialId) +
                                               " was not handed out by this program for no unit"};
            return std::nullopt;
        }
        serial = &handed->second;
        // Still leased: the unit's link is on both rows from the start.
        Statement link(*statements_, "UPDATE serials SET unit_id = ?2 WHERE id = ?1");
        Statement unit(*statements_, "UPDATE units SET serial = ?2 WHERE id = ?1");
        if (!link.Bind(1, serial->id).Bind(2, id).Run() ||
            !unit.Bind(1, id).Bind(2, static_cast<std::int64_t>(serial->value)).Run()) {
            error = (link.Ok() ? unit : link).Failed("noting the unit's serial");
            return std::nullopt;
        }
    }
    if (!transaction.Commit(error)) {
        return std::nullopt;
    }
    // Set only after the commit. Had it been set earlier, a failed commit would tie the serial to
    // a unit that does not exist, and a second try would be refused above.
    if (serial) {
        serial->unitId = id;
    }
    return id;
}

bool StationRecord::EndUnit(std::int64_t unitId, const UnitEnd& end, Error& error) {
    std::lock_guard lock(mutex_);
    // 0 is no serial's id, as SQLite numbers these rows from 1, so the unit's handed-out serials
    // are all voided.
    return EndLocked(unitId, end, 0, error);
}

bool StationRecord::CommitAndEndUnit(std::int64_t unitId, std::int64_t serialId, const UnitEnd& end,
                                     Error& error) {
    std::lock_guard lock(mutex_);
    const auto handed = handedOut_.find(serialId);
    // Asked of the map, since the row may not name the unit yet. A serial reserved for no unit has
    // unitId 0 until BeginUnit takes it up, so it is refused here before that.
    if (handed == handedOut_.end() || handed->second.unitId != unitId) {
        error = {Failure::kWrongState, "serial " + std::to_string(serialId) +
                                           " was not handed out for unit " +
                                           std::to_string(unitId)};
        return false;
    }
    return EndLocked(unitId, end, serialId, error);
}

// Ends the unit and settles its serials in one transaction: commitSerial becomes committed and the
// unit's other serials voided, so a crash leaves either the whole end or none of it. Callers hold
// mutex_.
bool StationRecord::EndLocked(std::int64_t unitId, const UnitEnd& end, std::int64_t commitSerial,
                              Error& error) {
    WriteTransaction transaction(db_, error);
    if (!transaction.Open()) {
        return false;
    }
    const auto now = std::chrono::system_clock::now();
    Statement update(*statements_,
                     "UPDATE units SET state = 'done', result = ?2, exit_code = ?3, message = ?4, "
                     "ended_utc = ?5, ended_local = ?6, bytes_written = ?7, bytes_skipped = ?8 "
                     "WHERE id = ?1 AND state = 'in-progress'");
    update.Bind(1, unitId)
        .Bind(2, std::string_view(end.result))
        .Bind(3, end.exitCode)
        .Bind(4, std::string_view(end.message))
        .Bind(5, FormatTime(now, true))
        .Bind(6, FormatTime(now, false))
        .Bind(7, static_cast<std::int64_t>(end.bytesWritten))
        .Bind(8, static_cast<std::int64_t>(end.bytesSkipped));
    if (!update.Run()) {
        error = update.Failed("recording the unit's end");
        return false;
    }
    // The test on state lets a unit end only once. When no row changed, a second look tells a unit
    // that is already done or interrupted from one that does not exist.
    if (sqlite3_changes(db_) == 0) {
        Statement state(*statements_, "SELECT state FROM units WHERE id = ?1");
        error = state.Bind(1, unitId).Step()
                    ? Error{Failure::kWrongState, "unit " + std::to_string(unitId) + " is " +
                                                      state.Text(0) + ", not in progress"}
                    : Error{Failure::kNotFound, "no unit " + std::to_string(unitId)};
        return false;
    }
    // Rows in state 'reserved' date from schema version 1. What this program hands out is still
    // 'leased' in the file and is settled in the loop below.
    Statement voided(*statements_,
                     "UPDATE serials SET state = 'voided', done_utc = ?2 "
                     "WHERE unit_id = ?1 AND state = 'reserved'");
    const std::string nowUtc = FormatTime(now, true);
    if (!voided.Bind(1, unitId).Bind(2, nowUtc).Run()) {
        error = voided.Failed("voiding the unit's serial");
        return false;
    }
    // Collects the ids for later: the map may change only after the commit, and erasing inside the
    // loop would break its iteration.
    std::vector<std::int64_t> finished;
    for (const auto& [id, serial] : handedOut_) {
        if (serial.unitId != unitId) {
            continue;
        }
        const bool commit = id == commitSerial;
        if (!FinishLeased(*statements_, sessionId_, id, serial.value, unitId,
                          commit ? "committed" : "voided", nowUtc, error)) {
            return false;
        }
        // A serial to be voided that is no longer leased is let pass. A commit that changed no row
        // must fail, or the caller would take a serial for the unit's that another program has
        // voided; the return rolls the unit's end back too.
        if (commit && sqlite3_changes(db_) == 0) {
            error = {Failure::kWrongState,
                     "serial " + std::to_string(id) + " is no longer this program's"};
            return false;
        }
        finished.push_back(id);
    }
    if (!transaction.Commit(error)) {
        return false;
    }
    for (const std::int64_t id : finished) {
        handedOut_.erase(id);
    }
    return true;
}

// Hands out the next value of this program's lease, and writes to the file only when the lease has
// run out. With a batch of 3 the first call leases three rows and the next two take theirs from
// memory. A serial once taken does not return to the queue, even when it is voided.
std::optional<Serial> StationRecord::ReserveSerial(const SerialScheme& scheme, std::int64_t unitId,
                                                   Error& error) {
    std::lock_guard lock(mutex_);
    if (unitId != 0) {
        // Checked now because the unit's id goes only into memory: a wrong one would otherwise not
        // show until the serial is committed or voided.
        Statement unit(*statements_, "SELECT 1 FROM units WHERE id = ?1");
        if (!unit.Bind(1, unitId).Step()) {
            error = unit.Ok() ? Error{Failure::kNotFound, "no unit " + std::to_string(unitId)}
                              : unit.Failed("looking up the unit");
            return std::nullopt;
        }
    }
    // Makes an empty queue for a scheme seen for the first time. Lease assigns to this same entry,
    // so the reference stays good and then sees the new batch.
    auto& lease = leases_[scheme.key];
    if (lease.empty() && !Lease(scheme, error)) {
        return std::nullopt;
    }
    Leased serial = lease.front();
    lease.pop_front();
    serial.unitId = unitId;
    // From here on the map is what knows the serial's unit, until it is committed or voided or its
    // unit ends.
    handedOut_.emplace(serial.id, serial);
    return Serial{serial.id, serial.value};
}

// Takes up to serialLease_ values of the scheme that were never handed out, as 'leased' to this
// session, in one transaction that is on the disk before any of them leaves this program: after
// a power cut they are this dead session's, and voided, never free again.
bool StationRecord::Lease(const SerialScheme& scheme, Error& error) {
    WriteTransaction transaction(db_, error);
    if (!transaction.Open()) {
        return false;
    }
    {
        // A new scheme starts with next_index 0 and a known one is left as it is, so the SELECT
        // that follows finds a row either way.
        Statement add(*statements_, "INSERT OR IGNORE INTO schemes(key) VALUES (?1)");
        if (!add.Bind(1, std::string_view(scheme.key)).Run()) {
            error = add.Failed("recording the serial scheme");
            return false;
        }
    }
    Statement cursor(*statements_, "SELECT id, next_index FROM schemes WHERE key = ?1");
    if (!cursor.Bind(1, std::string_view(scheme.key)).Step()) {
        error = cursor.Failed("reading the serial scheme");
        return false;
    }
    const std::int64_t schemeId = cursor.Int(0);
    auto index = static_cast<std::uint64_t>(cursor.Int(1));

    // The record keeps values as SQLite integers: up to 2^63 - 1.
    const std::uint64_t most = std::min<std::uint64_t>(scheme.maxValue, INT64_MAX);
    const std::string now = UtcNow();
    Statement check(*statements_, "SELECT 1 FROM serials WHERE value = ?1");
    Statement insert(*statements_,
                     "INSERT INTO serials(value, scheme_id, state, session_id, reserved_utc) "
                     "VALUES (?1, ?2, 'leased', ?3, ?4)");
    std::deque<Leased> taken;
    // Running out is not an error yet: a batch cut short is still leased, and this is reported
    // only when nothing was taken. A break leaves index where it is, so the next call meets the
    // same limit.
    Error exhausted;
    // Start 100, step 10 and a batch of 3 from index 0 take 100, 110 and 120 and leave index at 3.
    // Were 110 already in the table, it would take 100, 120 and 130 and leave 4. That index is
    // stored as next_index, so skipped values are not looked at again.
    for (; taken.size() < serialLease_; ++index) {
        std::uint64_t value = 0;
        if (scheme.list) {
            if (index >= scheme.values.size()) {
                exhausted = {Failure::kExhausted, "the serial list has no unused value left (" +
                                                      std::to_string(scheme.values.size()) +
                                                      " values)"};
                break;
            }
            value = scheme.values[index];
            if (value > static_cast<std::uint64_t>(INT64_MAX)) {
                exhausted = {Failure::kExhausted, "serial " + std::to_string(value) +
                                                      " is beyond what the record keeps"};
                break;
            }
        } else {
            // A step of 0 gives its start once.
            const bool beyond =
                scheme.start > most ||
                (scheme.step == 0 ? index > 0 : index > (most - scheme.start) / scheme.step);
            // Dividing avoids an overflow in start + step * index, and start > most is tested
            // first so that the subtraction can't wrap. With start 10, step 10 and most 35, (35 -
            // 10) / 10 is 2: index 2 gives 30, and index 3 is beyond.
            if (beyond) {
                exhausted = {Failure::kExhausted, "the next serial of " + scheme.key +
                                                      " would not fit (at most " +
                                                      std::to_string(most) + ")"};
                break;
            }
            value = scheme.start + scheme.step * index;
        }
        // A statement that has been stepped takes no new values until it is reset, so both are
        // reset on each round.
        check.Reset();
        const bool used = check.Bind(1, static_cast<std::int64_t>(value)).Step();
        if (!check.Ok()) {
            error = check.Failed("looking up a serial");
            return false;
        }
        // Values are unique across all schemes, so one that another counter or list has used is
        // stepped over, where an insert would fail.
        if (used) {
            continue;
        }
        insert.Reset();
        insert.Bind(1, static_cast<std::int64_t>(value))
            .Bind(2, schemeId)
            .Bind(3, sessionId_)
            .Bind(4, now);
        if (!insert.Run()) {
            error = insert.Failed("leasing serials");
            return false;
        }
        taken.push_back(Leased{sqlite3_last_insert_rowid(db_), value, 0});
    }
    if (taken.empty()) {
        error = exhausted;
        return false;
    }
    // Written in the same transaction as the rows, so the scheme's position and the leased values
    // can't drift apart.
    Statement advance(*statements_, "UPDATE schemes SET next_index = ?2 WHERE id = ?1");
    if (!advance.Bind(1, schemeId).Bind(2, static_cast<std::int64_t>(index)).Run()) {
        error = advance.Failed("advancing the serial scheme");
        return false;
    }
    if (!transaction.Commit(error)) {
        return false;
    }
    leases_[scheme.key] = std::move(taken);
    return true;
}

// The common end of CommitSerial and VoidSerial, which hold mutex_. state has to be a word that
// the table's CHECK allows.
bool StationRecord::FinishSerial(std::int64_t serialId, const char* state, Error& error) {
    WriteTransaction transaction(db_, error);
    if (!transaction.Open()) {
        return false;
    }
    const std::string now = UtcNow();
    const auto handed = handedOut_.find(serialId);
    // A serial handed out by this program takes its unit from the map, which may be the only place
    // that knows it.
    if (handed != handedOut_.end()) {
        const Leased& serial = handed->second;
        if (!FinishLeased(*statements_, sessionId_, serial.id, serial.value, serial.unitId, state,
                          now, error)) {
            return false;
        }
    } else {
        // A serial reserved one at a time by a program of schema version 1.
        Statement update(*statements_,
                         "UPDATE serials SET state = ?2, done_utc = ?3 "
                         "WHERE id = ?1 AND state = 'reserved'");
        if (!update.Bind(1, serialId).Bind(2, std::string_view(state)).Bind(3, now).Run()) {
            error = update.Failed("recording the serial");
            return false;
        }
    }
    // Looks at the last change made by whichever branch ran; 0 means that the serial was not in a
    // state from which it can be finished.
    if (sqlite3_changes(db_) == 0) {
        Statement current(*statements_, "SELECT state FROM serials WHERE id = ?1");
        // Tells three cases apart: no such row; a row still leased, so in another program's lease
        // or waiting in this one's queue; and a serial that is settled already.
        if (!current.Bind(1, serialId).Step()) {
            error = {Failure::kNotFound, "no serial " + std::to_string(serialId)};
        } else if (current.Text(0) == "leased") {
            error = {Failure::kWrongState,
                     "serial " + std::to_string(serialId) + " was not handed out by this program"};
        } else {
            error = {Failure::kWrongState,
                     "serial " + std::to_string(serialId) + " is already " + current.Text(0)};
        }
        return false;
    }
    // Only once the change is on the disk is the serial the unit's (or voided).
    if (!transaction.Commit(error)) {
        return false;
    }
    // After a failed commit the entry is still there, so the call can be made again.
    if (handed != handedOut_.end()) {
        handedOut_.erase(handed);
    }
    return true;
}

bool StationRecord::CommitSerial(std::int64_t serialId, Error& error) {
    std::lock_guard lock(mutex_);
    return FinishSerial(serialId, "committed", error);
}

bool StationRecord::VoidSerial(std::int64_t serialId, Error& error) {
    std::lock_guard lock(mutex_);
    return FinishSerial(serialId, "voided", error);
}

std::optional<std::int64_t> StationRecord::CountConfirmed(const std::string& job, Error& error) {
    std::lock_guard lock(mutex_);
    Statement count(db_, "SELECT count(*) FROM units WHERE job = ?1 AND result = 'ok'");
    // count(*) gives a row even when no unit matches, so no row can only mean an error.
    if (!count.Bind(1, std::string_view(job)).Step()) {
        error = count.Failed("counting the job's units");
        return std::nullopt;
    }
    return count.Int(0);
}

std::optional<std::vector<Unit>> StationRecord::LatestUnits(int count, Error& error) {
    UnitQuery query;
    query.limit = count;
    // Units takes mutex_, so it is not taken here.
    return Units(query, error);
}

std::optional<std::vector<Unit>> StationRecord::UnitsByPort(const std::string& port, int count,
                                                            Error& error) {
    UnitQuery query;
    query.filter.port = port;
    query.limit = count;
    return Units(query, error);
}

std::optional<std::vector<Unit>> StationRecord::Units(const UnitQuery& query, Error& error) {
    std::lock_guard lock(mutex_);
    std::vector<Unit> units;
    if (!EachUnit(
            db_, query,
            [&](const Unit& unit) {
                units.push_back(unit);
                return true;
            },
            error)) {
        return std::nullopt;
    }
    return units;
}

bool StationRecord::ForEachUnit(const UnitQuery& query,
                                const std::function<bool(const Unit&)>& each, Error& error) {
    // Held until the last callback has returned, so a slow one makes other threads' calls wait. In
    // exchange the units pass one at a time and a large record is not gathered in memory, as Units
    // does.
    std::lock_guard lock(mutex_);
    return EachUnit(db_, query, each, error);
}

// Two levels of optional: the outer one empty means that the lookup failed and error says why; the
// inner one empty means that it worked and the record has no such serial. UnitBySerial answers in
// the same way.
std::optional<std::optional<SerialEntry>> StationRecord::SerialByValue(std::uint64_t value,
                                                                       Error& error) {
    std::lock_guard lock(mutex_);
    if (value > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::optional<SerialEntry>();  // beyond what the record keeps: never handed out
    }
    Statement s(db_,
                "SELECT value, state, unit_id, reserved_utc, done_utc FROM serials "
                "WHERE value = ?1");
    if (s.Bind(1, static_cast<std::int64_t>(value)).Step()) {
        SerialEntry entry;
        entry.value = static_cast<std::uint64_t>(s.Int(0));
        entry.state = s.Text(1);
        if (!s.Null(2)) {
            entry.unitId = s.Int(2);
        }
        entry.reservedUtc = s.Text(3);
        entry.doneUtc = s.OptText(4);
        return std::optional<SerialEntry>(std::move(entry));
    }
    if (!s.Ok()) {
        error = s.Failed("looking up the serial");
        return std::nullopt;
    }
    return std::optional<SerialEntry>();
}

std::optional<std::optional<Unit>> StationRecord::UnitBySerial(std::uint64_t serial, Error& error) {
    std::lock_guard lock(mutex_);
    if (serial > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::optional<Unit>();
    }
    // Goes by the link on the serial's row, where value is unique, so at most one unit is found. A
    // serial reserved for a unit but not yet finished has no link in the file, and finds none.
    const std::string sql = std::string("SELECT ") + kUnitColumns +
                            " FROM units WHERE id = "
                            "(SELECT unit_id FROM serials WHERE value = ?1)";
    Statement s(db_, sql.c_str());
    if (s.Bind(1, static_cast<std::int64_t>(serial)).Step()) {
        return std::optional<Unit>(ReadUnit(s));
    }
    if (!s.Ok()) {
        error = s.Failed("looking up the serial");
        return std::nullopt;
    }
    return std::optional<Unit>();
}

std::optional<Summary> StationRecord::Summarize(const std::string& sinceUtc, const std::string& job,
                                                Error& error) {
    UnitFilter filter;
    filter.sinceUtc = sinceUtc;
    filter.job = job;
    return Summarize(filter, error);
}

std::optional<Summary> StationRecord::Summarize(const UnitFilter& filter, Error& error) {
    std::lock_guard lock(mutex_);
    // The range, the same for every query below.
    const Conditions range = ConditionsOf(filter);
    // The same numbered parameters appear in each query below, so BindConditions has to be called
    // on each statement anew.
    const std::string where = " FROM units WHERE 1" + range.sql + " ";
    Summary summary;
    {
        // SQLite comparisons give 1 or 0, so a sum counts the matches; over no rows a sum is NULL,
        // hence coalesce. julianday counts days, so times 24 gives the hours from the first start
        // to the last end, with a unit that has no end counted by its start.
        const std::string sql =
            "SELECT count(*), coalesce(sum(state != 'in-progress'), 0), "
            "coalesce(sum(result = 'ok'), 0), "
            "(julianday(max(coalesce(ended_utc, started_utc))) - julianday(min(started_utc)))"
            " * 24" +
            where;
        Statement s(db_, sql.c_str());
        BindConditions(s, range);
        if (!s.Step()) {
            error = s.Failed("summing up the units");
            return std::nullopt;
        }
        summary.units = s.Int(0);
        summary.ended = s.Int(1);
        summary.ok = s.Int(2);
        const double hours = s.Null(3) ? 0 : s.Real(3);
        // Nine ok of ten ended units in two hours give a yield of 0.9 and 5 units per hour. Both
        // are 0 when there is nothing to divide by, as with no units or a single one still in
        // progress.
        summary.yield = summary.ended > 0 ? double(summary.ok) / double(summary.ended) : 0;
        summary.unitsPerHour = hours > 0 ? double(summary.ended) / hours : 0;
    }
    // name, units, ok: one query per breakdown, each over the same range.
    const auto breakdown = [&](const char* name, const char* only,
                               std::vector<Count>& into) -> bool {
        // The numbers in GROUP BY and ORDER BY are result columns: largest groups first, equal
        // ones by name. name and only go into the SQL as text, so they must stay fixed fragments
        // such as those below, while the filter's values are bound.
        const std::string sql = std::string("SELECT ") + name +
                                ", count(*), coalesce(sum(result = 'ok'), 0)" + where + only +
                                " GROUP BY 1 ORDER BY 2 DESC, 1";
        Statement s(db_, sql.c_str());
        BindConditions(s, range);
        while (s.Step()) {
            into.push_back(Count{s.Text(0), s.Int(1), s.Int(2)});
        }
        if (!s.Ok()) {
            error = s.Failed("summing up the units");
            return false;
        }
        return true;
    };
    // The first 13 characters of a UTC time end with the hour, so each group is one hour. The
    // failures need the IS NULL test because an interrupted unit has no result, and in SQL NULL !=
    // 'ok' is not true.
    if (!breakdown("substr(started_utc, 1, 13)", "", summary.perHour) ||
        !breakdown("CASE WHEN state = 'interrupted' THEN 'interrupted' ELSE result END",
                   "AND state != 'in-progress' AND (result IS NULL OR result != 'ok')",
                   summary.failures) ||
        !breakdown("port", "", summary.perPort) || !breakdown("station", "", summary.perStation)) {
        return std::nullopt;
    }
    // The query put the busiest hour first. Sorting by name puts the hours in order of time, as
    // their text has a fixed width.
    std::sort(summary.perHour.begin(), summary.perHour.end(),
              [](const Count& a, const Count& b) { return a.name < b.name; });
    return summary;
}

}  // namespace vantor::record
