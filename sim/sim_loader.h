#pragma once
// A simulated loader device: the device model the protocol implies, so that a fault in the tool
// shows as wrong flash content and not only as a wrong byte in a log.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/loader_report.h"

namespace vantor::sim {

enum class Direction { Out, In };

struct LoggedReport {
    Direction direction;
    bool ok;  // false: the report failed (fault or unplugged) and the device did nothing with it
    std::array<std::uint8_t, kReportSize> bytes;
    std::chrono::steady_clock::time_point when;
};

class SimLoader {
public:
    SimLoader();

    // --- the device's behaviour, one call per report -------------------------------------------
    // An output report from the host (report ID first). False when the send fails.
    bool HandleOutput(std::span<const std::uint8_t> report);
    // Fills an input report (report ID first). False when the fetch fails.
    bool HandleInput(std::span<std::uint8_t> report);

    // --- set-up ----------------------------------------------------------------------------------
    // The version text, sent with its terminating zero or without one (then it fills all 64 bytes,
    // cut or padded with spaces).
    void SetVersion(std::string text, bool terminated = true);
    // Sends numbered first .. first+count-1 (from 1, counting every send attempt) fail.
    void FailSends(std::uint64_t first, std::uint64_t count = 1);
    // The next count sends of this command fail.
    void FailCommand(std::uint8_t command, std::uint64_t count);
    void FailEverySend(bool fail);
    void FailFetches(bool fail);
    // After this many more reports (sends and fetches, failed or not) the device is gone: every
    // later report fails and it no longer shows up in enumeration.
    void UnplugAfterReports(std::uint64_t reports);
    void Unplug();
    void Replug();
    // The signature reads back wrong for the first polls - 1 polls, then right; 0 means never
    // right.
    void SignatureAfterPolls(unsigned polls);
    // Time each report takes inside the device (busy or sleeping, see below).
    void SetLatency(std::chrono::nanoseconds latency);
    // Time a report takes to fail once the device is gone, as a host's USB stack takes a while to
    // give up on a vanished device. Lets a test be sure a watcher sees the removal meanwhile.
    void SetLatencyWhenGone(std::chrono::nanoseconds latency);
    // Keep a log of every report (on by default; long benchmarks switch it off).
    void SetLogging(bool on);

    // --- what the device saw and holds -----------------------------------------------------------
    bool present() const { return present_.load(); }
    // Bumped by every Replug: handles opened before it stay dead, as on a real bus.
    std::uint64_t generation() const { return generation_.load(); }
    std::vector<std::uint8_t> Flash(std::size_t offset, std::size_t length) const;
    std::vector<LoggedReport> Log() const;
    void ClearLog();
    std::vector<std::string> ProtocolErrors() const;
    std::uint64_t Sends() const;
    std::uint64_t Fetches() const;
    std::uint64_t CommandCount(std::uint8_t command) const;  // accepted sends of this command
    std::uint64_t Burns() const;
    // Total time spent inside HandleOutput/HandleInput, latency included.
    std::chrono::nanoseconds TimeInside() const;

private:
    bool CountReportLocked();  // false once unplugged
    void WaitLatency() const;
    void Commit();

    mutable std::mutex mutex_;
    std::atomic<bool> present_{true};
    std::atomic<std::uint64_t> generation_{0};
    std::vector<std::uint8_t> flash_;    // 16 MiB, erased at power-up
    std::vector<std::uint8_t> staging_;  // written blocks waiting for CMD_BURN
    std::vector<std::uint64_t> staged_;  // one bit per staged byte
    bool anyStaged_ = false;
    std::uint32_t writePointer_ = 0;
    std::array<std::uint8_t, kReportSize - 1> response_{};  // what the next fetch returns
    std::array<std::uint8_t, 64> version_{};
    unsigned signaturePolls_ = 0;
    unsigned signatureRightAfter_ = 1;

    std::uint64_t sends_ = 0;
    std::uint64_t fetches_ = 0;
    std::uint64_t reports_ = 0;
    std::uint64_t burns_ = 0;
    std::optional<std::uint64_t> unplugAt_;
    std::uint64_t failFirst_ = 0, failCount_ = 0;
    std::uint8_t failCommand_ = 0;
    std::uint64_t failCommandCount_ = 0;
    bool failEverySend_ = false;
    bool failFetches_ = false;
    // Read without the mutex: the latency is waited out before the report takes the lock, so a
    // test that reads the device's counters meanwhile is never starved by a busy host.
    std::atomic<std::int64_t> latencyNs_{0};
    std::chrono::nanoseconds latencyWhenGone_{0};
    std::chrono::nanoseconds inside_{0};
    std::array<std::uint64_t, 256> commandCounts_{};
    bool logging_ = true;
    std::vector<LoggedReport> log_;
    std::vector<std::string> protocolErrors_;
};

}  // namespace vantor::sim
