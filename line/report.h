#pragma once
// The production line's record: one CSV row per loader and attempt, appended to a file the
// operator names. The header goes in once, when the file is new or empty; every row reaches the
// system before the next job's row is taken, so a crash loses no finished row.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::line {

struct ReportRow {
    std::string time;  // IsoTime
    std::string port;
    std::string ids;                            // "0547:6686"
    std::optional<std::string> firmwareBefore;  // none: the loader did not answer the query
    std::string image;
    std::string imageSha256;
    std::string result;  // ResultName of the exit code
    int exitCode = 0;
    double seconds = 0;
    std::uint64_t bytesWritten = 0;
    std::uint64_t bytesSkipped = 0;
};

// The first line of every report file.
extern const char* const kReportHeader;

// A text cell: always quoted, quotes doubled, and a leading = + - @ (or tab, carriage return)
// turned into text with a leading apostrophe, so a spreadsheet shows the cell and never runs it
// as a formula.
std::string CsvText(std::string_view text);

// One row with its line end.
std::string CsvRow(const ReportRow& row);

// Local time with its offset from UTC: "2026-12-15T14:03:07+01:00".
std::string IsoTime(std::chrono::system_clock::time_point when);
// The same from broken-down local time and the zone's offset east of UTC in seconds.
std::string FormatIsoTime(const std::tm& local, long offsetSeconds);

// The open report file. Only a regular file is taken (a FIFO or a device would hang the line or
// swallow the record), and only an empty one or one whose first line is the report's header:
// rows are never appended to some other file the operator named by mistake.
class ReportFile {
public:
    virtual ~ReportFile() = default;
    // Null with the reason in error when the file can't be used.
    static std::unique_ptr<ReportFile> Open(const std::string& name, std::string& error);

    // Appends the row in one write and pushes it to the disk. Safe from several threads. False
    // with the system's reason; the rows after a failure are still tried.
    bool Append(const ReportRow& row, std::string& error);

protected:
    // The platform's part. Existing: the file's first line (up to 4 KiB) and whether it ends in a
    // line end. Write: the whole text, in one call where the system allows, then flushed to disk.
    struct Existing {
        std::uint64_t size = 0;
        std::string head;
        bool endsWithNewline = true;
    };
    virtual bool ReadExisting(Existing& existing, std::string& error) = 0;
    virtual bool Write(std::string_view text, std::string& error) = 0;

    // Checks what the file holds and writes the header into an empty one.
    bool Prepare(std::string& error);

private:
    std::mutex mutex_;
    bool needsNewline_ = false;  // the last row in the file was cut short (a crash mid-write)
};

}  // namespace vantor::line
