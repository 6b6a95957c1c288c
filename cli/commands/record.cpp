// record: one question answered from the station record that flash --all and watch keep.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <random>
#include <vector>

#include "cli/frame/commands.h"
#include "cli/frame/file_io.h"
#include "cli/frame/result.h"
#include "line/report.h"
#include "platform/file_name.h"
#include "record/station_record.h"

namespace vantor::cli {
namespace {

// Turns the options into one question, checks that they fit together, and answers it from the
// station record. RunRecord makes the usage, missing-record and export-target checks before it
// opens the record, then hands the open record to one Answer function. Each of those queries it,
// reports a failed read through RecordRefusal, and otherwise ends in Finish, whose callback fills
// the JSON fields. UnitJson is the one list of columns behind the JSON output, the single-unit
// view and both export formats, so a column changed there changes in all of them.
constexpr const char* kCommand = "record";
constexpr std::uint64_t kDefaultLatest = 20;

// kLatest and kPort are both answered by AnswerList; they differ in the port filter and in the
// name the JSON gives the question.
enum class Question { kLatest, kPort, kUnit, kExport, kSummary };

// Only AnswerList takes its JSON "question" value from here. The unit, export and summary answers
// write theirs as literals, so a name changed here has to be changed there too.
const char* QuestionName(Question question) {
    switch (question) {
        case Question::kLatest:
            return "latest";
        case Question::kPort:
            return "port";
        case Question::kUnit:
            return "unit";
        case Question::kExport:
            return "export";
        case Question::kSummary:
            return "summary";
    }
    return "latest";
}

// The text often quotes what the user typed, so it goes through Printable before it reaches the
// terminal.
int Usage(Console& console, const std::string& text) {
    return Finish(console, kCommand, kExitUsage,
                  "vantor-cli: " + Printable(text) + "\nTry 'vantor-cli record --help'.");
}

// --since as the record writes its times, "2026-12-18T07:00:00.000Z", so that it compares as
// text; none unless it is YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS] naming a real moment.
std::optional<std::string> ParseSince(std::string_view text) {
    // Reads exactly count decimal digits at a fixed position. The bounds test comes first, so a
    // text that is too short gives false instead of a read past its end; signs and blanks are
    // refused, and "07" gives 7.
    const auto digits = [&](std::size_t at, std::size_t count, int& value) {
        if (at + count > text.size()) {
            return false;
        }
        value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return false;
            }
            value = value * 10 + (text[i] - '0');
        }
        return true;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length test stands before text[4] and text[7] are indexed; the || chain stops at the
    // first failure, so the order of these conditions matters.
    if (!digits(0, 4, year) || text.size() < 10 || text[4] != '-' || !digits(5, 2, month) ||
        text[7] != '-' || !digits(8, 2, day)) {
        return std::nullopt;
    }
    // Past the date only lengths 16 (to the minute) and 19 (to the second) pass, so a trailing "Z"
    // is refused. A date alone leaves hour, minute and second at 0, which means midnight UTC.
    if (text.size() > 10) {
        const bool withSeconds = text.size() == 19;
        if ((text.size() != 16 && !withSeconds) || text[10] != 'T' || !digits(11, 2, hour) ||
            text[13] != ':' || !digits(14, 2, minute) ||
            (withSeconds && (text[16] != ':' || !digits(17, 2, second)))) {
            return std::nullopt;
        }
    }
    // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes kDays. For 2024-02-29 the limit is 28 + 1, so it
    // passes; 2026-02-29 is refused, and so is a leap second written as :60.
    if (month < 1 || month > 12 || day < 1 ||
        day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    // The result takes 24 characters and the terminating null, well within the buffer.
    // "2026-12-18" becomes "2026-12-18T00:00:00.000Z"; the zero padding is what makes comparing as
    // text agree with comparing as time.
    char normal[32];
    std::snprintf(normal, sizeof normal, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", year, month, day,
                  hour, minute, second);
    return normal;
}

// "2026-12-18 07:00:00 UTC", for the operator.
std::string SinceWords(const std::string& sinceUtc) {
    // Relies on the fixed layout ParseSince produces: ten characters of date, a "T", then eight of
    // time. An empty string would make the second substr throw, so callers test for one first.
    return sinceUtc.substr(0, 10) + " " + sinceUtc.substr(11, 8) + " UTC";
}

// The record's own words for why it can't be used, one line for each cause.
std::string WhyNotUsable(const std::string& path, const record::Error& error) {
    const std::string name = Printable(path);
    // Causes with advice of their own get a sentence here; any other falls to the default, which
    // quotes the record's message through Printable.
    switch (error.failure) {
        case record::Failure::kDirectory:
            return name + " is a folder, not a station record.";
        case record::Failure::kReadOnly:
            return "The station record " + name +
                   " can't be written, and opening it registers this program in it; "
                   "'sqlite3 -readonly' can still read it.";
        case record::Failure::kLocked:
            return "The station record " + name +
                   " stayed locked by another program for longer than this one waits; "
                   "try again.";
        case record::Failure::kNotADatabase:
            return name + " is not an SQLite database, so not a station record.";
        case record::Failure::kForeignSchema:
            return name + " is another program's SQLite database, not a station record.";
        case record::Failure::kNewerSchema:
            return "The station record " + name +
                   " was written by a later vantor than this one; read it with that version.";
        case record::Failure::kDiskFull:
            return "The disk holding the station record " + name + " is full.";
        case record::Failure::kNetworkShare:
            return "The station record " + name +
                   " is on a network share, where its locks can't be trusted; keep it on a "
                   "local disk.";
        default:
            return "The station record " + name + " can't be read: " + Printable(error.message) +
                   ".";
    }
}

Refusal RecordRefusal(const std::string& path, const record::Error& error) {
    // The callback captures path by value because the Refusal is returned and may be used after
    // the caller's reference has gone.
    return {kExitRecord, WhyNotUsable(path, error), [path](JsonValue& o) { o["record"] = path; }};
}

// Every column of the units table, under its own name; NULL as null.
JsonValue UnitJson(const record::Unit& u) {
    // Keeps a missing value distinct from a zero or an empty text: an empty optional becomes JSON
    // null, which the single-unit view shows as "NULL" and a CSV export as an empty field.
    const auto optional = [](const auto& value) -> JsonValue {
        return value ? JsonValue(*value) : JsonValue(nullptr);
    };
    return {{"id", u.id},
            {"session_id", u.sessionId},
            {"station", u.station},
            {"port", u.port},
            {"vid_pid", u.vidPid},
            {"firmware_before", optional(u.firmwareBefore)},
            {"image_name", u.imageName},
            {"image_sha256", u.imageSha256},
            {"serial", optional(u.serial)},
            {"job", u.job},
            {"state", u.state},
            {"result", optional(u.result)},
            {"exit_code", optional(u.exitCode)},
            {"message", u.message},
            {"started_utc", u.startedUtc},
            {"started_local", u.startedLocal},
            {"ended_utc", optional(u.endedUtc)},
            {"ended_local", optional(u.endedLocal)},
            {"bytes_written", u.bytesWritten},
            {"bytes_skipped", u.bytesSkipped},
            {"tool_version", u.toolVersion}};
}

// Rows of cells, each column as wide as its widest cell and two spaces apart; the last column
// is not padded. Cells are shown as they are: Printable them first.
void ShowTable(Console& console, const std::vector<std::vector<std::string>>& rows) {
    // Two passes: the first finds the widths, the second pads. Widths are measured with
    // DisplayWidth rather than size(), since a character can take several bytes in the string.
    std::vector<std::size_t> width;
    for (const auto& row : rows) {
        // Rows may differ in length; taking the larger size keeps a short row from dropping the
        // widths already found.
        width.resize(std::max(width.size(), row.size()));
        for (std::size_t c = 0; c < row.size(); ++c) {
            width[c] = std::max(width[c], DisplayWidth(row[c]));
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) {
                line.append(width[c] - DisplayWidth(row[c]) + 2, ' ');
            }
        }
        // An empty last cell would leave the padding of the cell before it at the end of the line.
        // For an all-blank line find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
        // line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        console.Info(line);
    }
}

void ShowUnits(Console& console, const std::vector<record::Unit>& units) {
    std::vector<std::vector<std::string>> rows = {{"ID", "STARTED (LOCAL)", "STATION", "PORT",
                                                   "RESULT", "SERIAL", "FIRMWARE BEFORE",
                                                   "MESSAGE"}};
    for (const record::Unit& u : units) {
        std::string started = u.startedLocal;
        // Shows "2026-12-18T07:00" as "2026-12-18 07:00"; a text without a "T" at that position is
        // shown unchanged.
        if (started.size() > 10 && started[10] == 'T') {
            started[10] = ' ';
        }
        // The RESULT column holds the result only for a unit whose state is "done" and that has
        // one; otherwise it shows the state, so an unfinished unit is still told apart.
        rows.push_back(
            {std::to_string(u.id), Printable(started), Printable(u.station), Printable(u.port),
             Printable(u.state == "done" && u.result ? *u.result : u.state),
             u.serial ? std::to_string(*u.serial) : "-",
             u.firmwareBefore ? Printable(*u.firmwareBefore) : "-", Printable(u.message)});
    }
    ShowTable(console, rows);
}

// One unit, every column on a line of its own.
void ShowUnitColumns(Console& console, const record::Unit& unit) {
    std::vector<std::vector<std::string>> rows;
    // Going through UnitJson gives this view the same column names as the JSON output and the
    // exports. Only strings need Printable; numbers are shown as JSON writes them.
    const JsonValue columns = UnitJson(unit);
    for (const auto& [column, value] : columns.items()) {
        rows.push_back({"  " + column, value.is_null()     ? "NULL"
                                       : value.is_string() ? Printable(value.get<std::string>())
                                                           : value.dump()});
    }
    ShowTable(console, rows);
}

std::string UnitCount(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " unit" : " units");
}

int AnswerList(record::StationRecord& record, const std::string& path, Question question,
               const record::UnitQuery& query, Console& console) {
    record::Error error;
    // An empty optional means the read failed; an empty list is a proper answer and still exits
    // with kExitOk.
    const auto units = record.Units(query, error);
    if (!units) {
        return Finish(console, kCommand, RecordRefusal(path, error));
    }
    std::string what;
    if (units->empty()) {
        // Tells a filter that matched nothing from a record without units. The limit doesn't count
        // as narrowing, since it can't hide the only unit there is.
        const bool narrowed = !query.filter.sinceUtc.empty() || !query.filter.job.empty() ||
                              !query.filter.station.empty() || !query.filter.port.empty();
        what = narrowed ? "No unit on record matches." : "No units on record yet.";
    } else {
        ShowUnits(console, *units);
        what = UnitCount(units->size()) +
               (query.filter.port.empty() ? "" : " on port " + Printable(query.filter.port)) +
               ", the latest first.";
    }
    // The JSON repeats every column of each unit, not just those the table has room for.
    return Finish(console, kCommand, kExitOk, what, [&](JsonValue& o) {
        o["record"] = path;
        o["question"] = QuestionName(question);
        JsonValue list = JsonValue::array();
        for (const record::Unit& unit : *units) {
            list.push_back(UnitJson(unit));
        }
        o["units"] = std::move(list);
    });
}

int AnswerUnit(record::StationRecord& record, const std::string& path, std::uint64_t serial,
               Console& console) {
    record::Error error;
    // Both results are an optional within an optional: the outer one is empty when the read
    // failed, the inner one when the record holds no such serial or unit.
    const auto entry = record.SerialByValue(serial, error);
    // The unit is asked for only when the serial lookup worked, so error still describes the query
    // that failed.
    const auto unit = entry ? record.UnitBySerial(serial, error) : std::nullopt;
    if (!entry || !unit) {
        return Finish(console, kCommand, RecordRefusal(path, error));
    }
    const std::string value = std::to_string(serial);
    // Shared by both endings below. serial_state is null for a serial the record never handed out,
    // and units is an array even for one unit or none, the same shape the list answer has.
    const auto extra = [&](JsonValue& o) {
        o["record"] = path;
        o["question"] = "unit";
        o["serial"] = serial;
        o["serial_state"] = *entry ? JsonValue((*entry)->state) : JsonValue(nullptr);
        o["units"] = *unit ? JsonValue::array({UnitJson(**unit)}) : JsonValue::array();
        if (!*unit) {
            // Exit 1 is flash's "not-confirmed"; here it says the serial went to no unit.
            o["status"] = "not-found";
        }
    };
    // The serial's own entry explains why no unit holds it: there is no entry, it was voided, or
    // it is in some other state and still waits for a unit.
    if (!*unit) {
        std::string why = "No unit on record holds serial " + value + ".";
        if (!*entry) {
            why += " The record never handed it out.";
        } else if ((*entry)->state == "voided") {
            why += " It was voided without one.";
        } else {
            why += " It is " + Printable((*entry)->state) + ", not handed to a unit yet.";
        }
        return Finish(console, kCommand, kExitNotConfirmed, why, extra);
    }
    ShowUnitColumns(console, **unit);
    return Finish(console, kCommand, kExitOk,
                  "Serial " + value + " went to unit " + std::to_string((*unit)->id) + " (" +
                      Printable((*entry)->state) + ").",
                  extra);
}

std::string Percent(double fraction) {
    char text[32];
    // Takes a fraction, not a percentage: 0.985 gives "98.5 %".
    std::snprintf(text, sizeof text, "%.1f %%", fraction * 100);
    return text;
}

std::string OneDecimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// To 1 / scale: a figure to show, not to compute with.
double Rounded(double value, double scale) {
    // With scale 10, 98.46 becomes 984.6, rounds to 985 and comes out as 98.5.
    return std::round(value * scale) / scale;
}

int AnswerSummary(record::StationRecord& record, const std::string& path,
                  const record::UnitFilter& filter, Console& console) {
    record::Error error;
    const auto summary = record.Summarize(filter, error);
    if (!summary) {
        return Finish(console, kCommand, RecordRefusal(path, error));
    }
    // The printed tables and the JSON below both come from this one summary, so they can't
    // disagree through units added in between.
    const record::Summary& s = *summary;
    // Names each filter in force, so the figures can't be mistaken for those of the whole record.
    std::string range = "Units on record";
    if (!filter.job.empty()) {
        range += " of job " + Printable(filter.job);
    }
    if (!filter.station.empty()) {
        range += " at station " + Printable(filter.station);
    }
    if (!filter.sinceUtc.empty()) {
        range += " since " + SinceWords(filter.sinceUtc);
    }
    console.Info(range + ": " + std::to_string(s.units) + " (" + std::to_string(s.ended) +
                 " ended, " + std::to_string(s.ok) + " ok)");
    // The test is on ended units, not on all units: with units under way but none ended there is
    // no yield to show, and "0.0 %" would read as total failure.
    console.Info("Yield: " + (s.ended > 0 ? Percent(s.yield) + " of the ended units"
                                          : std::string("- (no unit has ended)")));
    console.Info("Units per hour: " + OneDecimal(s.unitsPerHour));
    // An empty breakdown prints nothing, not even its title. withOk adds the OK column, which the
    // failures table goes without.
    const auto breakdown = [&](const char* title, const char* column,
                               const std::vector<record::Count>& counts, bool withOk) {
        if (counts.empty()) {
            return;
        }
        console.Info("");
        console.Info(title);
        std::vector<std::vector<std::string>> rows;
        rows.push_back({std::string("  ") + column, "UNITS"});
        if (withOk) {
            rows.back().push_back("OK");
        }
        for (const record::Count& count : counts) {
            rows.push_back({"  " + Printable(count.name), std::to_string(count.units)});
            if (withOk) {
                rows.back().push_back(std::to_string(count.ok));
            }
        }
        ShowTable(console, rows);
    };
    breakdown("Failures by cause:", "RESULT", s.failures, false);
    breakdown("Per port:", "PORT", s.perPort, true);
    breakdown("Per station:", "STATION", s.perStation, true);
    breakdown("Per hour (UTC):", "HOUR", s.perHour, true);

    // Unlike the printed breakdown, an empty list still gives an array, so a reader of the JSON
    // finds each key whatever the record holds. The key argument names the thing counted, as
    // "port" or "hour".
    const auto counts = [](const std::vector<record::Count>& list, const char* key, bool withOk) {
        JsonValue array = JsonValue::array();
        for (const record::Count& count : list) {
            JsonValue item = {{key, count.name}, {"units", count.units}};
            if (withOk) {
                item["ok"] = count.ok;
            }
            array.push_back(std::move(item));
        }
        return array;
    };
    const std::string what =
        UnitCount(static_cast<std::size_t>(s.units)) + ", " +
        (s.ended > 0 ? Percent(s.yield) + " of those ended ok." : std::string("none ended."));
    return Finish(console, kCommand, kExitOk, what, [&](JsonValue& o) {
        o["record"] = path;
        o["question"] = "summary";
        // The JSON figures are rounded as numbers: the yield to a tenth of a percent, units per
        // hour to a hundredth. yield_percent is null when no unit has ended.
        o["summary"] = {
            {"units", s.units},
            {"ended", s.ended},
            {"ok", s.ok},
            {"yield_percent", s.ended > 0 ? JsonValue(Rounded(s.yield * 100, 10)) : nullptr},
            {"units_per_hour", Rounded(s.unitsPerHour, 100)},
            {"failures", counts(s.failures, "result", false)},
            {"per_port", counts(s.perPort, "port", true)},
            {"per_station", counts(s.perStation, "station", true)},
            {"per_hour_utc", counts(s.perHour, "hour", true)},
        };
    });
}

// A new file beside path for the export to grow in, named so that it can't be taken for
// anything else; its name in temp.
File CreateBeside(const std::filesystem::path& path, std::string& temp, std::error_code& ec) {
    // On failure the returned File is not open and ec says why; on success temp holds the name the
    // caller must rename or remove.
    std::random_device random;
    File file;
    // Up to 16 random names are tried, moving on only when a name is already taken. Any other
    // error, such as a folder that can't be written to, would meet the next name as well and ends
    // the loop.
    for (int attempt = 0; attempt < 16 && !file.isOpen(); ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.part", static_cast<unsigned>(random()));
        auto tempPath = path;
        // For "units.csv" the name has the form ".units.csv.1a2b3c4d.part". Only the file name is
        // replaced, so the new file is in the target's folder and the later rename never has to
        // cross file systems.
        std::string name = ".";
        name += platform::Utf8FromPath(path.filename());
        name += suffix;
        tempPath.replace_filename(platform::PathFromUtf8(name));
        temp = platform::Utf8FromPath(tempPath);
        ec.clear();
        file = File::CreateNew(temp, ec);
        if (!file.isOpen() && ec != std::errc::file_exists) {
            break;
        }
    }
    return file;
}

// The ending must be given in lower case, because only the characters of name are lowered:
// "UNITS.CSV" ends with ".csv". The cast to unsigned char is needed because tolower is undefined
// for negative values.
bool EndsWith(std::string_view name, std::string_view ending) {
    if (name.size() < ending.size()) {
        return false;
    }
    return std::equal(ending.begin(), ending.end(), name.end() - ending.size(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
    });
}

// Compares the identity of the open files, not their names, so one file reached by two different
// paths is recognised. The answer is false when either can't be opened or its status can't be
// read.
bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    FileStatus one, two;
    const File first = File::OpenForReading(a, ec);
    const File second = File::OpenForReading(b, ec);
    return first.isOpen() && second.isOpen() && first.Status(one, ec) && second.Status(two, ec) &&
           one.id == two.id;
}

// Where an export may go: nothing there yet, or with --force a regular file other than the
// record. The refusal, or none.
std::optional<Refusal> CheckExportTarget(const std::string& name, const std::string& recordPath,
                                         bool force, bool& exists) {
    // Captures name by value in the callback, since the Refusal outlives this call.
    const auto refuse = [&](const std::string& why) {
        return Refusal{kExitFileError, Printable(name) + ": " + why,
                       [name](JsonValue& o) { o["file"] = name; }};
    };
    FileKind kind = FileKind::Missing;
    std::error_code ec;
    if (!Examine(name, kind, ec)) {
        return refuse("can't be written (" + Describe(ec) + ")");
    }
    if (kind != FileKind::Missing && kind != FileKind::Regular) {
        return refuse("not a regular file; only a regular file is replaced");
    }
    // This comes before the comparison with the record, so naming the record without --force is
    // answered as any existing file would be.
    if (kind == FileKind::Regular && !force) {
        return refuse("the file exists (use --force to replace it)");
    }
    if (kind == FileKind::Regular && SameFile(name, recordPath)) {
        return refuse("that is the station record itself");
    }
    // Set only when the target passes. AnswerExport gets this instead of --force as its permission
    // to replace, so a file that first appears during the export isn't covered by it.
    exists = kind == FileKind::Regular;
    return std::nullopt;
}

// Every unit of the query, oldest first, into a file beside name that takes its place only when
// whole: a failed export leaves no half file, and an old one as it was.
int AnswerExport(record::StationRecord& record, const std::string& path, const std::string& name,
                 bool json, bool replace, record::UnitQuery query, Console& console) {
    const auto fileError = [&](const std::string& why) {
        return Finish(console, kCommand, kExitFileError, Printable(name) + ": " + why,
                      [&](JsonValue& o) {
                          o["record"] = path;
                          o["file"] = name;
                      });
    };
    // A link keeps its place: the export goes where it points.
    std::error_code ec;
    auto target = platform::PathFromUtf8(name);
    // Renaming onto the link itself would put a regular file in its place. Resolving it first also
    // puts the temporary file in the folder of the real target.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) {
        target = std::filesystem::weakly_canonical(target, ec);
        if (ec) {
            return fileError("can't be written (" + Describe(ec) + ")");
        }
    }
    std::string temp;
    File file = CreateBeside(target, temp, ec);
    if (!file.isOpen()) {
        return fileError("can't be written (" + Describe(ec) + ")");
    }
    std::uint64_t count = 0;
    record::Error error;
    bool read = false;
    {
        // The inner scope ends the stream and its buffer before the file is synced and closed
        // below.
        FileStreamBuf buffer(file);
        std::ostream out(&buffer);
        if (!json) {
            bool first = true;
            // The header comes from an empty Unit passed through the same UnitJson as the rows, so
            // names and values keep the same order.
            const JsonValue columns = UnitJson(record::Unit{});
            for (const auto& [column, value] : columns.items()) {
                out << (first ? "" : ",") << column;
                first = false;
            }
            out << "\r\n";
        }
        // query is a copy, so turning its order round doesn't touch the caller's.
        query.oldestFirst = true;
        read = record.ForEachUnit(
            query,
            [&](const record::Unit& unit) {
                const JsonValue row = UnitJson(unit);
                if (json) {
                    // The separator goes in front of each unit, so none trails after the last: the
                    // first writes "[" and each later one a comma.
                    out << (count == 0 ? "[\n" : ",\n") << JsonLine(row);
                } else {
                    bool first = true;
                    // A null becomes an empty field, a string goes through CsvText, and anything
                    // else is written as JSON writes it.
                    for (const auto& [column, value] : row.items()) {
                        out << (first ? "" : ",")
                            << (value.is_null()     ? std::string()
                                : value.is_string() ? line::CsvText(value.get<std::string>())
                                                    : value.dump());
                        first = false;
                    }
                    out << "\r\n";
                }
                ++count;
                // Hands the state of the stream back after each unit, so a failed write is known
                // at the unit where it happened.
                return out.good();
            },
            error);
        if (json) {
            // With no units the opening bracket was never written, so the whole array is written
            // here.
            out << (count == 0 ? "[]\n" : "\n]\n");
        }
        out.flush();
    }
    bool written = read && !file.error();
    // A failed read is reported from error further down; ec takes the file's own error only when
    // the read went well.
    if (!written && read) {
        ec = file.error();
    }
    // The chain stops at the first failure, leaving its cause in ec. The rename comes only after
    // both steps have succeeded, so an incomplete file never takes the target's name.
    written = written && file.Sync(ec) && file.Close(ec);
    if (written) {
        // Looked at again just before the rename, which would replace whatever is there now.
        FileKind now = FileKind::Missing;
        if (!Examine(platform::Utf8FromPath(target), now, ec)) {
            written = false;
        } else if (now != FileKind::Missing && now != FileKind::Regular) {
            written = false;
            // Something other than a regular file, such as a folder, has taken the name meanwhile;
            // Examine itself succeeded, so a cause has to be put into ec by hand.
            ec = std::make_error_code(std::errc::not_supported);
        } else {
            written = RenameFile(temp, platform::Utf8FromPath(target), replace, ec);
        }
    }
    if (!written) {
        // Cleaning up uses an error code of its own, so the cause in ec is still there for the
        // message.
        std::error_code ignored;
        file.Close(ignored);
        RemoveFile(temp, ignored);
        // Reading the record and writing the file fail with different exit codes, so a failed read
        // is told first.
        if (!read) {
            return Finish(console, kCommand, RecordRefusal(path, error));
        }
        // Reached when the target was missing at the first check and a file of that name turned up
        // before the rename.
        if (ec == std::errc::file_exists) {
            return fileError("the file exists (use --force to replace it)");
        }
        return fileError("can't write the file (" + Describe(ec) + ")");
    }
    return Finish(console, kCommand, kExitOk,
                  "Exported " + UnitCount(count) + " to " + Printable(name) + ".",
                  [&](JsonValue& o) {
                      o["record"] = path;
                      o["question"] = "export";
                      o["file"] = name;
                      o["format"] = json ? "json" : "csv";
                      o["exported"] = count;
                  });
}

int RunRecord(const Options& options, CliContext& context, Console& console) {
    // What was asked, and whether it makes sense, before the record is looked at.
    std::vector<std::pair<Question, const char*>> asked;
    if (options.unitSerial) {
        asked.emplace_back(Question::kUnit, "--unit");
    }
    if (options.port) {
        asked.emplace_back(Question::kPort, "--port");
    }
    if (options.exportFile) {
        asked.emplace_back(Question::kExport, "--export");
    }
    if (options.summary) {
        asked.emplace_back(Question::kSummary, "--summary");
    }
    if (options.latest && !options.port) {  // with --port, --latest says how many
        asked.emplace_back(Question::kLatest, "--latest");
    }
    // One pair is enough to explain the refusal, so just the first two are named, in the order
    // tested above: --summary with --unit gives "--unit and --summary are two questions".
    if (asked.size() > 1) {
        return Usage(console, std::string(asked[0].second) + " and " + asked[1].second +
                                  " are two questions; ask one at a time");
    }
    const Question question = asked.empty() ? Question::kLatest : asked.front().first;
    if (question == Question::kUnit && (options.since || options.job || options.station)) {
        return Usage(console, "--unit names one unit: --since, --job and --station don't apply");
    }
    // Refused rather than ignored, like the filters with --unit above: an option without effect
    // would suggest that it had one.
    if (options.force && question != Question::kExport) {
        return Usage(console, "--force goes with --export");
    }
    record::UnitQuery query;
    if (options.since) {
        const auto since = ParseSince(*options.since);
        if (!since) {
            return Usage(console, "--since " + *options.since +
                                      ": expected a UTC time, as 2026-12-18, 2026-12-18T07:00 "
                                      "or 2026-12-18T07:00:30");
        }
        query.filter.sinceUtc = *since;
    }
    // An empty string stands for no filter, which is also how the answers test for one.
    query.filter.job = options.job.value_or("");
    query.filter.station = options.station.value_or("");
    query.filter.port = options.port.value_or("");
    // The default of 20 must not reach an export or a summary, which cover every unit that
    // matches.
    if (question == Question::kLatest || question == Question::kPort) {
        query.limit = static_cast<std::int64_t>(options.latest.value_or(kDefaultLatest));
    }
    bool json = false;
    // The ending alone decides the format, in either case of letters. It is checked before any
    // file is touched.
    if (options.exportFile) {
        json = EndsWith(*options.exportFile, ".json");
        if (!json && !EndsWith(*options.exportFile, ".csv")) {
            return Usage(console, "--export " + *options.exportFile +
                                      ": expected a file name ending .csv or .json");
        }
    }
    const std::string path = options.record.value_or(context.defaultRecord);
    if (path.empty()) {
        return Usage(console, "record needs the station record's file: --record FILE");
    }

    // Opening would create a missing record, and make an empty file one: neither is read.
    FileKind kind = FileKind::Missing;
    std::error_code ec;
    std::uintmax_t size = 0;
    // A folder or other special file isn't measured and goes on to Open, which names the cause.
    // The same holds when ec reports an error here.
    if (Examine(path, kind, ec) && kind == FileKind::Regular) {
        size = std::filesystem::file_size(platform::PathFromUtf8(path), ec);
    }
    if (!ec && (kind == FileKind::Missing || (kind == FileKind::Regular && size == 0))) {
        return Finish(
            console, kCommand, kExitRecord,
            "No station record at " + Printable(path) + ": flash --all or watch writes one.",
            [&](JsonValue& o) { o["record"] = path; });
    }
    bool exists = false;
    if (options.exportFile) {
        // Checked before the record is opened, so a refused export doesn't add a session row to
        // it.
        if (auto refused = CheckExportTarget(*options.exportFile, path, options.force, exists)) {
            return Finish(console, kCommand, *refused);
        }
    }
    record::Error error;
    const auto opened = record::StationRecord::Open(path, record::Settings{}, error);
    if (!opened) {
        return Finish(console, kCommand, RecordRefusal(path, error));
    }
    switch (question) {
        case Question::kUnit:
            return AnswerUnit(*opened, path, *options.unitSerial, console);
        case Question::kExport:
            // exists, not options.force, is the permission to replace.
            return AnswerExport(*opened, path, *options.exportFile, json, exists, query, console);
        case Question::kSummary:
            return AnswerSummary(*opened, path, query.filter, console);
        case Question::kLatest:
        case Question::kPort:
            break;
    }
    return AnswerList(*opened, path, question, query, console);
}

}  // namespace

// Without this declaration the const below would have internal linkage, and other source files
// could not link to it.
extern const Command kRecordCommand;
// The nullptr sits where make-sample names its FILE operand: record takes options only. The mask
// lists what is accepted at all; which options go together is decided in RunRecord.
const Command kRecordCommand = {
    "record",
    "what the station record holds: the latest units, a\n"
    "port's, a serial's unit, a summary, an export",
    "Answers one question from the station record that flash --all and watch keep\n"
    "(--record FILE, else the user's default record). A missing record is not\n"
    "created; nothing in it is changed but the short session row every program that\n"
    "opens it adds. One question at a time:\n"
    "  --latest N     the latest N units, latest first (the default question, N 20)\n"
    "  --port PORT    the latest units on that port (--latest N: how many)\n"
    "  --unit SERIAL  the unit a serial number went to, and whether the serial was\n"
    "                 committed or voided; exit 1 when no unit holds it\n"
    "  --export FILE  every unit, oldest first, to FILE.csv or FILE.json (by its\n"
    "                 ending); an existing FILE is replaced only with --force, and\n"
    "                 only once the new one is whole\n"
    "  --summary      units, ended, ok, yield, units per hour; failures by cause,\n"
    "                 units per port, per station and per UTC hour\n"
    "--since TIME (UTC: 2026-12-18, 2026-12-18T07:00 or 2026-12-18T07:00:30),\n"
    "--job NAME and --station NAME narrow every question but --unit.\n"
    "A list shows each unit's id, start (local time), station, port, result (or\n"
    "state), serial, firmware before and message; --json gives every column.\n"
    "Exit codes of record: 0 answered; 1 no unit holds the --unit serial; 2 usage\n"
    "(also two questions at once, or a bad --since); 8 the --export file exists\n"
    "(without --force) or can't be written; 10 no record at that name, or it can't\n"
    "be used (a folder, read-only, locked, not a station record, of a later\n"
    "version, a full disk, a network share).\n"
    "Any SQLite client may read the file (sqlite3, Python's sqlite3, a spreadsheet's\n"
    "ODBC driver); docs/record.md gives its tables.",
    nullptr,
    kOptRecord | kOptLatest | kOptUnit | kOptPort | kOptExport | kOptSummary | kOptSince | kOptJob |
        kOptStation | kOptForce | kOptJson,
    RunRecord,
};

}  // namespace vantor::cli
