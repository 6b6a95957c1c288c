#pragma once
// A HidHost decorator that writes every report, both directions, to a log as hex with a time stamp.
// It wraps any host (a real one or the simulated loader), so a log of a real device and of a
// simulated one read the same.

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>

#include "device/hid_host.h"

namespace vantor::cli {

class ReportLog {
public:
    // Lines go to out, which must outlive the log. Times count from the log's creation.
    explicit ReportLog(std::ostream& out);
    // One line: "+SECONDS.MICROS PATH OUT|IN ok|failed HEX...". A failed fetch has no bytes.
    void Report(const HidPath& path, bool output, bool ok, std::span<const std::uint8_t> bytes);
    // False once a write to the log has failed.
    bool good() const;

private:
    mutable std::mutex mutex_;
    std::ostream& out_;
    std::chrono::steady_clock::time_point start_;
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
