/*
 * Plays the device at the far end of the reports: blocks are staged at a write pointer, a burn
 * merges them into flash, and a fetch returns what the last query prepared. A report waits out the
 * latency, takes the lock, and must pass the generation check and the configured faults before it
 * has any effect. Breaches of the protocol are collected in a list, and many of them still let the
 * send succeed, as the host would see it. Commit and the methods ending in Locked need the mutex
 * to be held already.
 */
#include "sim/sim_loader.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <thread>

namespace vantor::sim {
namespace {

bool AllZero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Pads to the six digits of a 24-bit address, so 0x40 prints as 0x000040.
std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", value);
    return text;
}

}  // namespace

SimLoader::SimLoader() : flash_(kPages), staging_(kPages) {
    SetVersion("SIM-LOADER 1.00");
}

void SimLoader::SetVersion(std::string text, bool terminated) {
    std::lock_guard lock(mutex_);
    version_.fill(terminated ? 0x00 : ' ');
    // A terminated text is cut to 63 bytes, which keeps at least one zero from the fill above; an
    // unterminated one may use all 64.
    const std::size_t n = std::min(text.size(), terminated ? version_.size() - 1 : version_.size());
    std::copy_n(text.begin(), n, version_.begin());
}

void SimLoader::FailSends(std::uint64_t first, std::uint64_t count) {
    std::lock_guard lock(mutex_);
    failFirst_ = first;
    failCount_ = count;
}

void SimLoader::FailCommand(std::uint8_t command, std::uint64_t count) {
    std::lock_guard lock(mutex_);
    failCommand_ = command;
    failCommandCount_ = count;
}

void SimLoader::FailEverySend(bool fail) {
    std::lock_guard lock(mutex_);
    failEverySend_ = fail;
}

void SimLoader::FailFetches(bool fail) {
    std::lock_guard lock(mutex_);
    failFetches_ = fail;
}

void SimLoader::UnplugAfterReports(std::uint64_t reports) {
    std::lock_guard lock(mutex_);
    // Turns the relative count into an absolute one: with 10 reports counted and 5 more allowed,
    // reports 11 to 15 still find the device and the next one finds it gone.
    unplugAt_ = reports_ + reports;
}

// Takes no lock, so it doesn't wait for a report in progress; one that has already passed the
// presence check may still complete.
void SimLoader::Unplug() {
    present_.store(false);
}

void SimLoader::Replug() {
    std::lock_guard lock(mutex_);
    // A power cycle: flash stays, everything volatile is gone.
    unplugAt_.reset();
    // Has to run before the staging pages are dropped, since it reads the address from them. Over
    // several replugs the lowest stays: 0x2000 lost first and 0x1000 later leaves 0x1000.
    if (const auto lowest = LowestStagedLocked()) {
        lostByReplug_ = lostByReplug_ ? std::min(*lostByReplug_, *lowest) : *lowest;
    }
    for (auto& page : staging_) {
        page.reset();
    }
    anyStaged_ = false;
    writePointer_ = 0;
    response_.fill(0);
    // Raised before present_ is set, so whoever sees the device come back also reads the new
    // generation.
    ++generation_;
    present_.store(true);
}

void SimLoader::CycleAfterBurn(std::chrono::nanoseconds stay, std::chrono::nanoseconds away) {
    std::lock_guard lock(mutex_);
    cycle_ = Cycle{stay, away};
}

// Takes at most one step per call: wait for a burn, wait out the stay, unplug, wait out the time
// away, replug.
void SimLoader::Tick(std::chrono::steady_clock::time_point now) {
    {
        std::lock_guard lock(mutex_);
        if (!cycle_) {
            return;
        }
        if (present_.load()) {
            if (!burnedThisPlug_) {
                return;
            }
            // The stay starts at the first Tick that sees the burn, not at the burn itself.
            if (!cycleAt_) {
                cycleAt_ = now + cycle_->stay;
            }
            if (now < *cycleAt_) {
                return;
            }
            present_.store(false);
            // Cleared so that the next cycle needs a new burn after the replug.
            burnedThisPlug_ = false;
            // Counted from this Tick, not from when the unplug was due: due at 11 s but ticked at
            // 14 s, an away time of 2 s ends at 16 s.
            cycleAt_ = now + cycle_->away;
            return;
        }
        if (!cycleAt_ || now < *cycleAt_) {
            return;  // gone for good (unplug-after), or not yet back
        }
        cycleAt_.reset();
    }
    // Called after the scope above has released the mutex, because Replug locks it again and it
    // isn't recursive.
    Replug();
}

void SimLoader::SignatureAfterPolls(unsigned polls) {
    std::lock_guard lock(mutex_);
    signatureRightAfter_ = polls;
}

void SimLoader::SetLatency(std::chrono::nanoseconds latency) {
    std::lock_guard lock(mutex_);
    latencyNs_.store(latency.count());
}

void SimLoader::SetLatencyWhenGone(std::chrono::nanoseconds latency) {
    std::lock_guard lock(mutex_);
    latencyWhenGone_ = latency;
}

void SimLoader::SetLogging(bool on) {
    std::lock_guard lock(mutex_);
    logging_ = on;
}

bool SimLoader::CountReportLocked() {
    if (unplugAt_ && reports_ >= *unplugAt_) {
        present_.store(false);
    }
    if (!present_.load()) {
        if (latencyWhenGone_.count() > 0) {
            std::this_thread::sleep_for(latencyWhenGone_);
        }
        return false;
    }
    // Counts only reports that found the device present, whereas sends_ and fetches_ also count
    // attempts made after it has gone.
    ++reports_;
    return true;
}

void SimLoader::WaitLatency() const {
    if (const auto ns = latencyNs_.load(); ns > 0) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
    }
}

bool SimLoader::HandleOutput(std::span<const std::uint8_t> report,
                             std::optional<std::uint64_t> through) {
    const auto start = std::chrono::steady_clock::now();
    WaitLatency();
    std::lock_guard lock(mutex_);
    // Checked after the latency and under the lock, so a replug during the wait is noticed. Such a
    // report is neither counted nor logged.
    if (through && *through != generation_.load()) {
        return false;
    }
    ++sends_;
    bool ok = CountReportLocked();
    // sends_ already includes this send, so the first one is number 1. With failFirst_ 3 and
    // failCount_ 2, sends 3 and 4 fail.
    if (ok && (failEverySend_ || (sends_ >= failFirst_ && sends_ < failFirst_ + failCount_))) {
        ok = false;
    }
    // A send that has already failed for another reason doesn't use up the count. The size is
    // tested here because the report's length is only validated below.
    if (ok && failCommandCount_ > 0 && report.size() > kCommandOffset &&
        report[kCommandOffset] == failCommand_) {
        --failCommandCount_;
        ok = false;
    }
    if (ok && (report.size() != kReportSize || report[kReportIdOffset] != 0x00)) {
        protocolErrors_.push_back("output report of " + std::to_string(report.size()) +
                                  " bytes or with a report ID other than 0");
        ok = false;
    }
    if (logging_) {
        LoggedReport entry{Direction::Out, ok, {}, start};
        // The report may have the wrong size here: a longer one is cut, and a shorter one leaves
        // the rest of the entry zero.
        std::copy_n(report.begin(), std::min(report.size(), kReportSize), entry.bytes.begin());
        log_.push_back(entry);
    }
    if (ok) {
        const std::uint8_t command = report[kCommandOffset];
        // The address is big-endian: bytes 01 20 40 give 0x012040.
        const std::uint32_t address =
            (std::uint32_t{report[2]} << 16) | (std::uint32_t{report[3]} << 8) | report[4];
        const auto payload = report.subspan(kPayloadOffset);
        ++commandCounts_[command];
        switch (command) {
            case CMD_READ_VERSION:
            case CMD_READ_SIGNATURE:
                // A malformed query is recorded but still answered.
                if (!AllZero(report.subspan(kAddressOffset))) {
                    protocolErrors_.push_back("query with non-zero address or payload");
                }
                if (command == CMD_READ_VERSION) {
                    std::copy(version_.begin(), version_.end(), response_.begin());
                } else {
                    ++signaturePolls_;
                    // With signatureRightAfter_ 3, polls 1 and 2 return inverted bytes, which
                    // differ from flash in every position, and poll 3 returns the real ones.
                    // Commit restarts the count.
                    const bool right =
                        signatureRightAfter_ != 0 && signaturePolls_ >= signatureRightAfter_;
                    response_.fill(0);
                    for (std::size_t i = 0; i < 4; ++i) {
                        // Read from flash, not from staging, so a new signature shows only after
                        // its burn.
                        const std::uint8_t byte = FlashByteLocked(i);
                        response_[i] = right ? byte : static_cast<std::uint8_t>(~byte);
                    }
                }
                break;
            case CMD_SET_ADDRESS:
                if (!AllZero(payload)) {
                    protocolErrors_.push_back("set-address with a non-zero payload");
                }
                writePointer_ = address;
                break;
            case CMD_WRITE_BLOCK:
                // After a mismatch the data still goes to the write pointer and not to the address
                // in the report, so the mistake also shows as misplaced flash content.
                if (address != writePointer_) {
                    protocolErrors_.push_back("block for " + Hex(address) +
                                              " while the write pointer is at " +
                                              Hex(writePointer_));
                }
                // With 0x1000 as the lowest lost address, a block for 0x1000 or below clears the
                // mark; one for 0x1040 leaves it, and the next valid burn is reported.
                if (lostByReplug_ && address <= *lostByReplug_) {
                    lostByReplug_.reset();  // the host has started over
                }
                for (std::size_t i = 0; i < kBlockSize; ++i) {
                    // Wraps to 0 past the end of the address space. The page is looked up for each
                    // byte, so a block may cross a page boundary.
                    const std::size_t at = (writePointer_ + i) % kAddressSpace;
                    auto& page = staging_[at / kPageSize];
                    if (!page) {
                        page = std::make_unique<StagingPage>();
                    }
                    const std::size_t in = at % kPageSize;
                    page->bytes[in] = payload[i];
                    // Marks the byte for Commit: offset 200 in the page is bit 8 of word 3.
                    page->staged[in / 64] |= std::uint64_t{1} << (in % 64);
                }
                anyStaged_ = true;
                writePointer_ =
                    static_cast<std::uint32_t>((writePointer_ + kBlockSize) % kAddressSpace);
                break;
            case CMD_BURN:
                // A burn with wrong parameters commits nothing, and the staged blocks stay for a
                // later one.
                if (address != 0 ||
                    !std::equal(kBurnParameters.begin(), kBurnParameters.end(), payload.begin()) ||
                    !AllZero(payload.subspan(kBurnParameters.size()))) {
                    protocolErrors_.push_back("burn with unexpected parameters");
                } else {
                    // The burn is carried out all the same, so the holes end up in flash as well
                    // as in the error list.
                    if (lostByReplug_) {
                        protocolErrors_.push_back(
                            "burn after a replug lost the blocks staged from " +
                            Hex(*lostByReplug_));
                        lostByReplug_.reset();
                    }
                    Commit();
                }
                break;
            default:
                protocolErrors_.push_back("unknown command " + Hex(command));
                break;
        }
    }
    inside_ += std::chrono::steady_clock::now() - start;
    return ok;
}

void SimLoader::Commit() {
    ++burns_;
    // Set even when nothing is staged, so an empty burn also starts a cycle and restarts the
    // signature polls.
    burnedThisPlug_ = true;
    signaturePolls_ = 0;
    if (!anyStaged_) {
        return;
    }
    for (std::size_t p = 0; p < kPages; ++p) {
        // Moving the pointer out empties the staging slot, and the page is freed at the end of
        // this round.
        const std::unique_ptr<StagingPage> page = std::move(staging_[p]);
        if (!page) {
            continue;
        }
        auto& flash = flash_[p];
        if (!flash) {
            flash = std::make_unique<FlashPage>();
            flash->fill(kErasedByte);
        }
        for (std::size_t word = 0; word < page->staged.size(); ++word) {
            // Clearing the lowest set bit each time visits only staged bytes: 1010 gives bit 1,
            // then bit 3. The other bytes keep what was burned before.
            for (std::uint64_t bits = page->staged[word]; bits != 0; bits &= bits - 1) {
                const std::size_t in = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
                (*flash)[in] = page->bytes[in];
            }
        }
    }
    anyStaged_ = false;
}

std::uint8_t SimLoader::FlashByteLocked(std::size_t at) const {
    const auto& page = flash_[at / kPageSize];
    return page ? (*page)[at % kPageSize] : kErasedByte;
}

// Pages, words and bits are scanned upwards, so the first hit is the lowest address: page 1, word
// 2, bit 5 is 4096 + 128 + 5 = 4229.
std::optional<std::uint32_t> SimLoader::LowestStagedLocked() const {
    for (std::size_t p = 0; p < kPages; ++p) {
        if (!staging_[p]) {
            continue;
        }
        for (std::size_t word = 0; word < staging_[p]->staged.size(); ++word) {
            if (const std::uint64_t bits = staging_[p]->staged[word]) {
                return static_cast<std::uint32_t>(p * kPageSize + word * 64 +
                                                  static_cast<std::size_t>(std::countr_zero(bits)));
            }
        }
    }
    return std::nullopt;
}

bool SimLoader::HandleInput(std::span<std::uint8_t> report, std::optional<std::uint64_t> through) {
    const auto start = std::chrono::steady_clock::now();
    WaitLatency();
    std::lock_guard lock(mutex_);
    if (through && *through != generation_.load()) {
        return false;
    }
    ++fetches_;
    // CountReportLocked stands first, so that a fetch failed by failFetches_ still counts towards
    // the unplug limit.
    bool ok = CountReportLocked() && !failFetches_;
    if (ok && (report.size() != kReportSize || report[kReportIdOffset] != 0x00)) {
        protocolErrors_.push_back("input report of " + std::to_string(report.size()) +
                                  " bytes or for a report ID other than 0");
        ok = false;
    }
    if (ok) {
        report[kReportIdOffset] = 0x00;
        // The response isn't used up: fetching again without a new query returns the same bytes.
        std::copy(response_.begin(), response_.end(), report.begin() + 1);
    }
    if (logging_) {
        LoggedReport entry{Direction::In, ok, {}, start};
        // A failed fetch is logged with zero bytes, as the caller's buffer was left unfilled and
        // may have the wrong size.
        if (ok) {
            std::copy_n(report.begin(), kReportSize, entry.bytes.begin());
        }
        log_.push_back(entry);
    }
    inside_ += std::chrono::steady_clock::now() - start;
    return ok;
}

std::vector<std::uint8_t> SimLoader::Flash(std::size_t offset, std::size_t length) const {
    std::lock_guard lock(mutex_);
    // The offset is limited first, so that the subtraction below can't wrap. A range that runs
    // past the end gives a shorter result.
    offset = std::min(offset, kAddressSpace);
    length = std::min(length, kAddressSpace - offset);
    std::vector<std::uint8_t> out(length, kErasedByte);
    for (std::size_t i = 0; i < length;) {
        const std::size_t at = offset + i;
        // Copies up to the next page boundary: offset 4000 and length 200 take 96 bytes, then 104.
        // Pages never burned keep the erased fill.
        const std::size_t n = std::min(length - i, kPageSize - at % kPageSize);
        if (const auto& page = flash_[at / kPageSize]) {
            std::copy_n(page->begin() + static_cast<std::ptrdiff_t>(at % kPageSize), n,
                        out.begin() + static_cast<std::ptrdiff_t>(i));
        }
        i += n;
    }
    return out;
}

std::vector<LoggedReport> SimLoader::Log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::size_t SimLoader::LogSize() const {
    std::lock_guard lock(mutex_);
    return log_.size();
}

std::vector<std::string> SimLoader::ProtocolErrors() const {
    std::lock_guard lock(mutex_);
    return protocolErrors_;
}

std::uint64_t SimLoader::Sends() const {
    std::lock_guard lock(mutex_);
    return sends_;
}

std::uint64_t SimLoader::Fetches() const {
    std::lock_guard lock(mutex_);
    return fetches_;
}

std::uint64_t SimLoader::CommandCount(std::uint8_t command) const {
    std::lock_guard lock(mutex_);
    // The array has 256 entries, so any command value is a valid index.
    return commandCounts_[command];
}

std::uint64_t SimLoader::Burns() const {
    std::lock_guard lock(mutex_);
    return burns_;
}

std::chrono::nanoseconds SimLoader::TimeInside() const {
    std::lock_guard lock(mutex_);
    // Includes waiting for the lock, but not reports turned away for an old generation, which
    // return before their time is added.
    return inside_;
}

}  // namespace vantor::sim
