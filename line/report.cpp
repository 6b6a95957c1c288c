#include "line/report.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "device/text.h"
#include "platform/file.h"
#include "platform/local_time.h"
#include "platform/system_error.h"

namespace vantor::line {

const char* const kReportHeader =
    "time,port,vid_pid,firmware_before,image,image_sha256,result,exit_code,seconds,"
    "bytes_written,bytes_skipped";

std::string CsvText(std::string_view raw) {
    const std::string text = Printable(raw);
    std::string cell = "\"";
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) {
        cell += '\'';
    }
    for (const char c : text) {
        if (c == '"') {
            cell += '"';
        }
        cell += c;
    }
    cell += '"';
    return cell;
}

std::string CsvRow(const ReportRow& row) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", row.seconds);
    return CsvText(row.time) + ',' + CsvText(row.port) + ',' + CsvText(row.ids) + ',' +
           (row.firmwareBefore ? CsvText(*row.firmwareBefore) : std::string()) + ',' +
           CsvText(row.image) + ',' + CsvText(row.imageSha256) + ',' + CsvText(row.result) + ',' +
           std::to_string(row.exitCode) + ',' + seconds + ',' + std::to_string(row.bytesWritten) +
           ',' + std::to_string(row.bytesSkipped) + "\r\n";
}

std::string FormatIsoTime(const std::tm& local, long offsetSeconds) {
    const char sign = offsetSeconds < 0 ? '-' : '+';
    const long offset = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, sign, offset / 3600, offset / 60 % 60);
    return text;
}

std::string IsoTime(std::chrono::system_clock::time_point when) {
    const platform::LocalTime time = platform::LocalTimeAt(when);
    return FormatIsoTime(time.local, time.offsetSeconds);
}

void CsvTail::Feed(std::string_view bytes) {
    for (const char c : bytes) {
        if (c == '"') {
            quoted_ = !quoted_;  // a doubled quote inside a cell flips twice
            lineStart_ = afterCr_ = false;
        } else if (quoted_) {
            lineStart_ = afterCr_ = false;  // a line break inside a cell ends no row
        } else if (c == '\n') {
            lineStart_ = true;
            afterCr_ = false;
        } else {
            lineStart_ = false;
            afterCr_ = c == '\r';
        }
    }
}

std::string_view CsvTail::Closing() const {
    return quoted_ ? "\"\r\n" : afterCr_ ? "\n" : lineStart_ ? "" : "\r\n";
}

namespace {

// How long a station waits for another to finish checking a shared file and writing its header:
// a few milliseconds as a rule; a station stopped in a debugger must not hold up the line for good.
constexpr auto kLockPatience = std::chrono::seconds(10);
constexpr auto kLockRetry = std::chrono::milliseconds(5);
// The first look back from the end of a report for its last line feed.
constexpr std::size_t kFirstLook = 4096;
static_assert(kFirstLook <= ReportFile::kTailChunk);

}  // namespace

bool ReportFile::Lock(std::string& error) {
    const auto giveUp = std::chrono::steady_clock::now() + kLockPatience;
    while (true) {
        bool busy = false;
        if (TryLock(busy, error)) {
            return true;
        }
        if (!busy) {
            return false;
        }
        if (std::chrono::steady_clock::now() > giveUp) {
            error = "another program has held the file locked for " +
                    std::to_string(kLockPatience.count()) + " s";
            return false;
        }
        std::this_thread::sleep_for(kLockRetry);
    }
}

bool ReportFile::Prepare(std::string& error) {
    if (!Lock(error)) {
        return false;
    }
    const bool ok = CheckHead(error);
    Unlock();
    return ok && CatchUp(error);
}

bool ReportFile::CheckHead(std::string& error) {
    std::uint64_t size = 0;
    if (!Size(size, error)) {
        return false;
    }
    if (size == 0) {
        std::size_t written = 0;
        return Write(std::string(kReportHeader) + "\r\n", written, error);
    }
    // The header and its line end: enough to tell whether the first line is the header.
    char buffer[4096];
    const std::size_t enough = std::min(std::string_view(kReportHeader).size() + 2, sizeof buffer);
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(size, enough));
    if (!ReadExactly(0, std::span(buffer, length), error)) {
        return false;
    }
    std::string_view head(buffer, length);
    head = head.substr(0, head.find('\n'));
    if (!head.empty() && head.back() == '\r') {
        head.remove_suffix(1);
    }
    if (head != kReportHeader) {
        error =
            "it is not a report of this tool (its first line is not the report header); name "
            "a new file or an earlier report";
        return false;
    }
    return true;
}

bool ReportFile::CatchUp(std::string& error) {
    std::uint64_t size = 0;
    if (!Size(size, error)) {
        return false;
    }
    if (size == seen_) {
        return true;
    }
    // Cut back by someone else since the last look: its end is learnt afresh.
    const bool cut = size < seen_;
    const std::uint64_t floor = cut ? 0 : seen_;
    // Back from the end a chunk at a time to the last line feed, no further than what tail_
    // already stands for: the file's end is read from what follows that line feed alone. Up to the
    // size taken now, not until the reads stop: a program appending without the lock can't keep
    // this reading for ever.
    const auto buffer = std::make_unique_for_overwrite<char[]>(
        static_cast<std::size_t>(std::min<std::uint64_t>(size - floor, kTailChunk)));
    std::uint64_t start = size;  // buffer holds [start, end)
    std::uint64_t end = size;
    std::size_t from = 0;  // where in buffer the part to feed begins
    bool lineFeed = false;
    // A row is a few hundred bytes: the first look is small, so opening a large report costs no
    // more than opening one with only its header.
    std::size_t look = kFirstLook;
    while (!lineFeed && start > floor) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(start - floor, look));
        look = kTailChunk;
        end = start;
        start = end - length;
        if (!ReadExactly(start, std::span(buffer.get(), length), error)) {
            return false;
        }
        const std::size_t at = std::string_view(buffer.get(), length).rfind('\n');
        if (at != std::string_view::npos) {
            lineFeed = true;
            from = at + 1;
        }
    }
    CsvTail tail = lineFeed || cut ? CsvTail() : tail_;
    tail.Feed(std::string_view(buffer.get(), static_cast<std::size_t>(end - start)).substr(from));
    // A last line longer than a chunk: the rest of it, read again going forward.
    for (std::uint64_t at = end; at < size;) {
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - at, kTailChunk));
        if (!ReadExactly(at, std::span(buffer.get(), length), error)) {
            return false;
        }
        tail.Feed(std::string_view(buffer.get(), length));
        at += length;
    }
    tail_ = tail;
    seen_ = size;
    return true;
}

bool ReportFile::ReadExactly(std::uint64_t offset, std::span<char> buffer, std::string& error) {
    for (std::size_t filled = 0; filled < buffer.size();) {
        std::size_t got = 0;
        if (!ReadAt(offset + filled, buffer.subspan(filled), got, error)) {
            return false;
        }
        if (got == 0) {
            error = "the file got shorter while it was read";
            return false;
        }
        if (got > buffer.size() - filled) {
            error = "reading the file gave back more than was asked";
            return false;
        }
        filled += got;
    }
    return true;
}

bool ReportFile::Append(const ReportRow& row, std::string& error) {
    const std::string text = CsvRow(row);
    std::lock_guard lock(mutex_);
    // Where the file ends now, whoever wrote last: a row cut short (here or by another station)
    // is closed first, or a CSV reader would take this row into its open cell.
    // Under the stations' lock as well: the look at the end and the row after it are one step, so
    // a row that another station has only begun is never taken for a torn one, and a system that
    // appends by "find the end, then write there" (Wine does) can't put two rows in one place.
    std::size_t written = 0;
    if (!Lock(error)) {
        ++rowsNotWritten_;
        return false;
    }
    const bool ok = CatchUp(error) && Write(std::string(tail_.Closing()) + text, written, error);
    Unlock();
    if (!ok) {
        ++rowsNotWritten_;
        return false;
    }
    return true;
}

unsigned ReportFile::RowsNotWritten() const {
    std::lock_guard lock(mutex_);
    return rowsNotWritten_;
}

namespace {

// The report's file on the platform's file: every failure in the system's words.
class SystemReportFile : public ReportFile {
public:
    explicit SystemReportFile(platform::File file) : file_(std::move(file)) {}

protected:
    bool TryLock(bool& busy, std::string& error) override {
        std::error_code code;
        return file_.TryLock(busy, code) || Fail(code, error);
    }

    void Unlock() override { file_.Unlock(); }

    bool Size(std::uint64_t& size, std::string& error) override {
        std::error_code code;
        return file_.Size(size, code) || Fail(code, error);
    }

    bool ReadAt(std::uint64_t offset, std::span<char> buffer, std::size_t& got,
                std::string& error) override {
        std::error_code code;
        return file_.ReadAt(offset, buffer, got, code) || Fail(code, error);
    }

    bool Write(std::string_view text, std::size_t& written, std::string& error) override {
        std::error_code code;
        return (file_.WriteAll(text, written, code) && file_.Sync(code)) || Fail(code, error);
    }

private:
    static bool Fail(const std::error_code& code, std::string& error) {
        error = platform::SystemErrorText(code);
        return false;
    }

    platform::File file_;
};

}  // namespace

std::unique_ptr<ReportFile> ReportFile::Open(const std::string& name, std::string& error) {
    std::error_code code;
    platform::File opened = platform::File::OpenForAppend(name, code);
    if (!opened.isOpen()) {
        error = platform::SystemErrorText(code);
        return nullptr;
    }
    auto file = std::make_unique<SystemReportFile>(std::move(opened));
    if (!file->Prepare(error)) {
        return nullptr;
    }
    return file;
}

}  // namespace vantor::line
