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
#include <span>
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

// A text cell: always quoted, quotes doubled; what a device or a file name may carry that a
// terminal would obey or a line tool would split on (control characters, line breaks, the
// bidirectional overrides) escaped as the console shows it; and a leading = + - @ turned into text
// with a leading apostrophe, so a spreadsheet shows the cell and never runs it as a formula.
std::string CsvText(std::string_view text);

// One row with its line end.
std::string CsvRow(const ReportRow& row);

// Local time with its offset from UTC: "2026-12-15T14:03:07+01:00".
std::string IsoTime(std::chrono::system_clock::time_point when);
// The same from broken-down local time and the zone's offset east of UTC in seconds.
std::string FormatIsoTime(const std::tm& local, long offsetSeconds);

// Where a CSV text ends: inside a quoted cell, inside a row, just after a carriage return, or at
// the start of a line. Read from the file itself, so a row cut short by a crash, a full disk or
// another station is closed before the next row goes in. A line feed outside a quoted cell always
// starts a line, and the rows written here escape every line break in a cell: what follows a
// report's last line feed, fed to a fresh tail, tells as much as the whole file would.
class CsvTail {
public:
    void Feed(std::string_view bytes);
    // What closes a torn last row: "" at the start of a line, "\n" after a lone carriage return,
    // "\r\n" inside a row, "\"\r\n" inside a quoted cell.
    std::string_view Closing() const;

private:
    bool quoted_ = false;
    bool lineStart_ = true;
    bool afterCr_ = false;
};

// The open report file. Only a regular file is taken (a FIFO or a device would hang the line or
// swallow the record; neither is even opened), and only an empty one or one whose first line is
// the report's header: rows are never appended to some other file the operator named by mistake.
// Stations may share one file: the header goes in once however many start on a new file at once,
// and every row goes in whole at the end in one write.
class ReportFile {
public:
    virtual ~ReportFile() = default;
    // Null with the reason in error when the file can't be used.
    static std::unique_ptr<ReportFile> Open(const std::string& name, std::string& error);

    // Appends the row in one write and pushes it to the disk, after closing a row the file ends
    // in the middle of. Safe from several threads. False with the system's reason; the rows after
    // a failure are still tried.
    bool Append(const ReportRow& row, std::string& error);
    // How many rows Append could not write whole.
    unsigned RowsNotWritten() const;

    // How much is read at a time, looking back from the end of the file for its last line.
    static constexpr std::size_t kTailChunk = 64 * 1024;

protected:
    // The platform's part. TryLock: a lock between processes (advisory), held while the file is
    // checked and its header written, and while a row is appended; false with busy set when
    // another holds it. Write: appends
    // the whole text at the end, in one call where the system allows, then flushes it to disk;
    // written tells how much went in, whatever the outcome.
    virtual bool TryLock(bool& busy, std::string& error) = 0;
    virtual void Unlock() = 0;
    virtual bool ReadAt(std::uint64_t offset, std::span<char> buffer, std::size_t& got,
                        std::string& error) = 0;
    virtual bool Size(std::uint64_t& size, std::string& error) = 0;
    virtual bool Write(std::string_view text, std::size_t& written, std::string& error) = 0;

    // Checks what the file holds and writes the header into an empty one.
    bool Prepare(std::string& error);

private:
    // TryLock until it is had, for a while: false when another program holds it too long.
    bool Lock(std::string& error);
    bool CheckHead(std::string& error);
    // Learns where the file ends now from what was appended since the last look (by anyone):
    // only the part after the last line feed is read, so the time taken does not grow with the
    // file.
    bool CatchUp(std::string& error);
    // All of buffer from offset, or false: a file that ends sooner than its size said, or a read
    // that hands back more than was asked, is an error, never a wait or a read out of bounds.
    bool ReadExactly(std::uint64_t offset, std::span<char> buffer, std::string& error);

    mutable std::mutex mutex_;
    CsvTail tail_;
    std::uint64_t seen_ = 0;  // how much of the file tail_ stands for
    unsigned rowsNotWritten_ = 0;
};

}  // namespace vantor::line
