/*
 * Passes opens and reports through to the wrapped host and logs each report once its outcome is
 * known. LoggingHidHost::Open puts a LoggingHandle round the handle it gets, and the handles of
 * one host share one ReportLog, whose mutex keeps lines from mixing. Identical failures in a row
 * are held back as a count, which the next different line, a note, a check or the destructor
 * writes out.
 */
#include "cli/session/logging_host.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/local_time.h"

namespace vantor::cli {
namespace {

class LoggingHandle : public HidHandle {
public:
    LoggingHandle(std::shared_ptr<HidHandle> inner, HidPath path, std::shared_ptr<ReportLog> log)
        : inner_(std::move(inner)), path_(std::move(path)), log_(std::move(log)) {}

    std::optional<HidAttributes> Attributes() override { return inner_->Attributes(); }
    bool SetOutputReport(std::span<const std::uint8_t> report) override {
        // The transfer runs before the log call because the line records its result, so the time
        // stamp marks the end of the transfer.
        const bool ok = inner_->SetOutputReport(report);
        log_->Report(path_, true, ok, report);
        return ok;
    }
    bool GetInputReport(std::span<std::uint8_t> report) override {
        const bool ok = inner_->GetInputReport(report);
        // A failed fetch leaves the buffer undefined: log no bytes for it.
        log_->Report(path_, false, ok,
                     ok ? std::span<const std::uint8_t>(report) : std::span<const std::uint8_t>());
        return ok;
    }

private:
    std::shared_ptr<HidHandle> inner_;
    HidPath path_;
    std::shared_ptr<ReportLog> log_;
};

}  // namespace

// Offsets come from the steady clock, so a change of the system time can't bend them; the
// heading's UTC time ties them to the calendar, or shows "?" when it can't be had.
ReportLog::ReportLog(std::ostream& out) : out_(out), start_(std::chrono::steady_clock::now()) {
    std::tm local{};
    std::tm utc{};
    char when[32] = "?";
    if (platform::BreakDownTime(std::time(nullptr), local, utc)) {
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
    }
    out_ << "# vantor-cli report log, started " << when
         << "; seconds since the start, interface, direction, result, report bytes\n";
    out_.flush();
}

ReportLog::~ReportLog() {
    std::lock_guard lock(mutex_);
    WriteRepeatsLocked();
}

void ReportLog::Report(const HidPath& path, bool output, bool ok,
                       std::span<const std::uint8_t> bytes) {
    // Time and text are made before the lock is taken, so threads wait only for the comparison and
    // the write.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string head = path;
    head.append(output ? " OUT " : " IN  ");
    head.append(ok ? "ok    " : "failed");
    std::string body = head;
    body.reserve(head.size() + bytes.size() * 3 + 1);
    static const char kHex[] = "0123456789abcdef";
    for (const std::uint8_t b : bytes) {
        body.push_back(' ');
        body.push_back(kHex[b >> 4]);
        body.push_back(kHex[b & 0x0F]);
    }
    body.push_back('\n');
    std::lock_guard lock(mutex_);
    // The stamp is left out of the comparison, so only path, direction, result and bytes must
    // match.
    if (!ok && body == lastFailure_) {
        ++repeats_;
        lastRepeatSeconds_ = seconds;
        return;
    }
    // Must come before lastFailureHead_ is replaced below, as the repeats line is built from it.
    WriteRepeatsLocked();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "+%.6f ", seconds);
    // Flushed line by line, so a log of a run that dies half-way still shows its last report.
    out_ << stamp << body;
    out_.flush();
    if (ok) {
        // After a success, the same failure is written in full again.
        lastFailure_.clear();
    } else {
        lastFailure_ = std::move(body);
        lastFailureHead_ = std::move(head);
    }
}

void ReportLog::WriteRepeatsLocked() {
    if (repeats_ == 0) {
        return;
    }
    // 59998 as "59,998".
    std::string count = std::to_string(repeats_);
    // Works from the right so that the positions still to come stay valid: 1234567 becomes
    // 1234,567, then 1,234,567.
    for (std::size_t at = count.size(); at > 3; at -= 3) {
        count.insert(at - 3, 1, ',');
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "+%.6f ", lastRepeatSeconds_);
    out_ << stamp << lastFailureHead_ << " ... the same, " << count
         << (repeats_ == 1 ? " time\n" : " times\n");
    out_.flush();
    repeats_ = 0;
}

void ReportLog::Note(std::string_view text) {
    std::lock_guard lock(mutex_);
    WriteRepeatsLocked();
    out_ << "# " << text << '\n';
    out_.flush();
    // Otherwise a later "the same" would seem to refer to the note.
    lastFailure_.clear();
}

bool ReportLog::good() {
    std::lock_guard lock(mutex_);
    WriteRepeatsLocked();
    return out_.good();
}

HidOpenResult LoggingHidHost::Open(const HidPath& path, HidAccess access) {
    HidOpenResult opened = inner_.Open(path, access);
    // A failed open goes back unchanged, its error intact, and is not logged.
    if (opened.handle) {
        opened.handle = std::make_shared<LoggingHandle>(std::move(opened.handle), path, log_);
    }
    return opened;
}

}  // namespace vantor::cli
