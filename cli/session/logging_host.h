#pragma once
// A HidHost decorator that writes every report, both directions, to a log as hex with a time stamp.
// It wraps any host (a real one or the simulated loader), so a log of a real device and of a
// simulated one read the same.

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "device/hid_host.h"

namespace vantor::cli {

class ReportLog {
public:
    // Lines go to out, which must outlive the log. Times count from the log's creation.
    explicit ReportLog(std::ostream& out);
    // Writes the count of any repeats not yet written.
    ~ReportLog();
    ReportLog(const ReportLog&) = delete;
    ReportLog& operator=(const ReportLog&) = delete;

    // One line: "+SECONDS.MICROS PATH OUT|IN ok|failed HEX...". A failed fetch has no bytes.
    // A failure the same as the line before it is only counted: when another line comes (or the
    // log is checked or closed) one line "+SECONDS PATH OUT failed ... the same, 59,998 times"
    // stands for the repeats, so a loader that keeps failing adds lines, not gigabytes.
    void Report(const HidPath& path, bool output, bool ok, std::span<const std::uint8_t> bytes);
    // A remark, as a line of its own starting with "# " like the log's first: how the run went
    // about its work (one line of text; never a report).
    void Note(std::string_view text);
    // False once a write to the log has failed. Writes the count of any repeats first, so that a
    // log checked at the end of a command is whole.
    bool good();

private:
    void WriteRepeatsLocked();

    std::mutex mutex_;
    std::ostream& out_;
    std::chrono::steady_clock::time_point start_;
    std::string lastFailure_;      // the last line, past its time stamp, when it was a failure
    std::string lastFailureHead_;  // its path, direction and result
    std::uint64_t repeats_ = 0;    // of lastFailure_, not yet written
    double lastRepeatSeconds_ = 0;
};

class LoggingHidHost : public HidHost {
public:
    LoggingHidHost(HidHost& inner, std::shared_ptr<ReportLog> log)
        : inner_(inner), log_(std::move(log)) {}

    std::unique_ptr<HidInterfaceSet> PresentInterfaces() override {
        return inner_.PresentInterfaces();
    }
    HidOpenResult Open(const HidPath& path, HidAccess access) override;
    std::string TransportOf(const HidPath& path) const override { return inner_.TransportOf(path); }

private:
    HidHost& inner_;
    std::shared_ptr<ReportLog> log_;
};

}  // namespace vantor::cli
