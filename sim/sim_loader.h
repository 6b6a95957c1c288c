#pragma once
// A simulated loader device: the device model the protocol implies, so that a fault in the tool
// shows as wrong flash content and not only as a wrong byte in a log.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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
    // `through`: the generation of the handle it came through. A report that was on its way when
    // the loader was replugged fails without reaching the new power cycle, as on a real bus.
    bool HandleOutput(std::span<const std::uint8_t> report,
                      std::optional<std::uint64_t> through = std::nullopt);
    // Fills an input report (report ID first). False when the fetch fails.
    bool HandleInput(std::span<std::uint8_t> report,
                     std::optional<std::uint64_t> through = std::nullopt);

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
    // Back after a power cycle: the flash keeps what was burned; staged blocks and the write
    // pointer are gone. A burn of what was staged since, before the host has written again from
    // the lowest lost address on, is recorded as a protocol error: it would commit an image with
    // holes.
    void Replug();
    // Once it has burned, the loader is unplugged after `stay` and plugged back in (Replug) after
    // `away`, every time it burns, as an operator swaps boards on a station. Time moves on when
    // the host looks (Tick), so a host that no longer lists the devices freezes it.
    void CycleAfterBurn(std::chrono::nanoseconds stay, std::chrono::nanoseconds away);
    // Carries out a cycle that is due by now.
    void Tick(std::chrono::steady_clock::time_point now);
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
    bool Present() const { return present_.load(); }
    // Bumped by every Replug: handles opened before it stay dead, as on a real bus.
    std::uint64_t Generation() const { return generation_.load(); }
    std::vector<std::uint8_t> Flash(std::size_t offset, std::size_t length) const;
    std::vector<LoggedReport> Log() const;
    std::size_t LogSize() const;  // entries so far, so a caller can mark a moment in the log
    // What the host did wrong: a block at another address than the write pointer, a burn with
    // other parameter bytes, a query with a non-zero address or payload, a report of the wrong
    // size or report ID, an unknown command, a burn after a replug lost staged blocks.
    std::vector<std::string> ProtocolErrors() const;
    std::uint64_t Sends() const;
    std::uint64_t Fetches() const;
    std::uint64_t CommandCount(std::uint8_t command) const;  // accepted sends of this command
    std::uint64_t Burns() const;
    // Total time spent inside HandleOutput/HandleInput, latency included.
    std::chrono::nanoseconds TimeInside() const;

private:
    // The 16 MiB are kept in pages that come into being when first written: most tests touch a
    // few kilobytes, and a fault campaign builds thousands of loaders.
    static constexpr std::size_t kPageSize = 4096;
    static constexpr std::size_t kPages = kAddressSpace / kPageSize;
    using FlashPage = std::array<std::uint8_t, kPageSize>;
    struct StagingPage {
        std::array<std::uint8_t, kPageSize> bytes;
        std::array<std::uint64_t, kPageSize / 64> staged{};  // one bit per staged byte
    };

    bool CountReportLocked();  // false once unplugged
    void WaitLatency() const;
    void Commit();
    std::uint8_t FlashByteLocked(std::size_t at) const;
    std::optional<std::uint32_t> LowestStagedLocked() const;

    mutable std::mutex mutex_;
    std::atomic<bool> present_{true};
    std::atomic<std::uint64_t> generation_{0};
    std::vector<std::unique_ptr<FlashPage>> flash_;      // null: erased page
    std::vector<std::unique_ptr<StagingPage>> staging_;  // written blocks waiting for CMD_BURN
    bool anyStaged_ = false;
    // Set when a replug threw staged blocks away (the lowest of their addresses): a burn before
    // the host has started over from there would commit an image with holes.
    std::optional<std::uint32_t> lostByReplug_;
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
    struct Cycle {
        std::chrono::nanoseconds stay;
        std::chrono::nanoseconds away;
    };
    std::optional<Cycle> cycle_;
    bool burnedThisPlug_ = false;
    std::optional<std::chrono::steady_clock::time_point> cycleAt_;  // the next unplug or replug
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
