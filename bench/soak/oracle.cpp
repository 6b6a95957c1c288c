#include "bench/soak/oracle.h"

#include <algorithm>
#include <map>
#include <optional>

namespace vantor::soak {
namespace {

// The job's model walked along the trace: every report and message must be the next one the rules
// give, and every ending must come at the checkpoint the flags and the device call for. The first
// entry that disagrees breaks the walk; it alone is told, and nothing after it is judged.
class JobWalk {
public:
    explicit JobWalk(const Observed& run)
        : run_(run), image_(run.schedule.image), boundGeneration_(run.start.deviceGeneration) {}

    std::vector<std::string> Judge() {
        if (const Entry* first = State(STATE_DOWNLOADING, 0, "the first message")) {
            last_ = first->world;
        }
        WalkBlocks();
        if (!broken_ && !expected_) {
            AbortAt(last_);  // the checkpoint before the burn
        }
        if (!broken_ && !expected_) {
            WalkBurnAndPolls();
        }
        WalkEnding();
        if (!broken_ && at_ != run_.trace.size()) {
            Fail("more after the job's end");
        }
        if (!broken_) {
            CompareWithTheJob();
        }
        return violations_;
    }

private:
    // ---- reading the trace: each returns the entry, or null once the walk is broken ------------

    void Fail(const std::string& what) {
        if (!broken_) {
            const std::uint64_t step = at_ < run_.trace.size() ? run_.trace[at_].step : run_.steps;
            violations_.push_back(what + " (trace entry " + std::to_string(at_) + ", step " +
                                  std::to_string(step) + ")");
        }
        broken_ = true;
    }

    // The next entry, which must be of this type: a report through one of the job's own handles,
    // a message posted with running set (the final message with it clear).
    const Entry* Take(Entry::Type type, const char* what) {
        if (broken_) {
            return nullptr;
        }
        if (at_ >= run_.trace.size() || run_.trace[at_].type != type) {
            Fail(std::string("expected ") + what);
            return nullptr;
        }
        const Entry* e = &run_.trace[at_++];
        const bool report = type == Entry::Type::Send || type == Entry::Type::Fetch;
        if (report && e->serial >= run_.firstJobSerial) {
            Fail(std::string(what) + " went through a handle opened after the job started");
        }
        if (!report && e->running != (type != Entry::Type::Final)) {
            Fail(std::string(what) + " posted with running " + (e->running ? "set" : "clear"));
        }
        return broken_ ? nullptr : e;
    }

    const Entry* Send(std::uint8_t command, const char* what) {
        const Entry* e = Take(Entry::Type::Send, what);
        if (e && e->bytes[kCommandOffset] != command) {
            Fail(std::string("expected ") + what);
            return nullptr;
        }
        return e;
    }

    const Entry* State(unsigned code, std::int32_t argument, const char* what) {
        const Entry* e = Take(Entry::Type::State, what);
        if (e && (e->code != code || e->argument != argument)) {
            Fail(std::string("expected ") + what + " (" + std::to_string(code) + ", " +
                 std::to_string(argument) + "), got (" + std::to_string(e->code) + ", " +
                 std::to_string(e->argument) + ")");
            return nullptr;
        }
        return e;
    }

    // ---- the job's checkpoints
    // -------------------------------------------------------------------

    // True where the job must stop, keeping the job's view of its binding as StillBound keeps it.
    bool Checkpoint(const World& w) {
        if (!w.connected) {
            return true;
        }
        if (w.deviceGeneration != boundGeneration_) {
            const bool samePath = !run_.jobPath.empty() && w.devicePath == run_.jobPath;
            const bool jobHandleAlive =
                w.jobLoaderPresent && w.jobLoaderGeneration == run_.start.jobLoaderGeneration;
            if (!samePath || (!jobHandleAlive && w.recordReachesLoader)) {
                replaced_ = true;
                return true;
            }
            if (!jobHandleAlive) {
                return w.cancel;  // pulled and not back yet: a removal, for connected to report
            }
            boundGeneration_ = w.deviceGeneration;
        }
        return w.cancel;
    }

    // A checkpoint during the writing, where stopping is an abort.
    void AbortAt(const World& w) {
        if (Checkpoint(w)) {
            expected_ = DownloadOutcome::Aborted;
            ending_ = w;
        }
    }

    // ---- the job's stretches
    // ---------------------------------------------------------------------

    // Every block that is not erased, in address order, the last padded with erased bytes.
    void WalkBlocks() {
        std::int64_t deviceAddress = kNoExpectedAddress;  // where the device's pointer is
        for (std::size_t offset = 0; !broken_ && !expected_ && offset < image_.size();
             offset += kBlockSize) {
            std::array<std::uint8_t, kBlockSize> block;
            block.fill(kErasedByte);
            std::copy_n(image_.begin() + static_cast<std::ptrdiff_t>(offset),
                        std::min(kBlockSize, image_.size() - offset), block.begin());
            if (std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0xFF; })) {
                continue;
            }
            WalkBlock(offset, block, deviceAddress);
        }
    }

    // One block: a set-address unless the device's pointer is already there, the block, its
    // message. A report that fails is tried again after its checkpoint, until one ends the job.
    void WalkBlock(std::size_t offset, const std::array<std::uint8_t, kBlockSize>& block,
                   std::int64_t& deviceAddress) {
        while (!expected_) {
            if (deviceAddress != static_cast<std::int64_t>(offset)) {
                const Entry* e = Send(CMD_SET_ADDRESS, "a set-address");
                if (!e) {
                    return;
                }
                if (ReportAddress(e->bytes) != offset) {
                    Fail("set-address for the wrong address");
                    return;
                }
                if (!e->ok) {
                    AbortAt(e->world);
                    continue;
                }
            }
            deviceAddress = static_cast<std::int64_t>(offset);
            const Entry* e = Send(CMD_WRITE_BLOCK, "a block");
            if (!e) {
                return;
            }
            if (ReportAddress(e->bytes) != offset ||
                !std::equal(block.begin(), block.end(), e->bytes.begin() + kPayloadOffset)) {
                Fail("the block at " + std::to_string(offset) + " carried other bytes");
                return;
            }
            if (!e->ok) {
                AbortAt(e->world);
                continue;
            }
            deviceAddress += static_cast<std::int64_t>(kBlockSize);
            e = State(STATE_DOWNLOADING, static_cast<std::int32_t>(offset), "the block's message");
            if (e) {
                AbortAt(e->world);
                last_ = e->world;
            }
            return;
        }
    }

    // The burn, its message, and up to three polls: a right answer finishes the job, a checkpoint
    // after a wrong or missing one stops it, and the third ends it finished all the same.
    void WalkBurnAndPolls() {
        const Entry* e = Send(CMD_BURN, "the burn");
        if (!e) {
            return;
        }
        burnSent_ = true;
        burnDelivered_ = e->ok;
        if (!State(STATE_BURNING, 0, "the burning message")) {
            return;
        }
        const std::uint32_t signature = Signature();
        for (unsigned poll = 1; !expected_ && poll <= 3; ++poll) {
            if (!Send(CMD_READ_SIGNATURE, "a signature query")) {
                return;
            }
            e = Take(Entry::Type::Fetch, "the signature's fetch");
            if (!e) {
                return;
            }
            ++polls_;
            std::optional<std::uint32_t> answer;
            if (e->ok) {
                ++answers_;
                answer = (std::uint32_t{e->bytes[1]} << 24) | (std::uint32_t{e->bytes[2]} << 16) |
                         (std::uint32_t{e->bytes[3]} << 8) | e->bytes[4];
            }
            if (answer == signature) {
                matched_ = burnDelivered_;
                expected_ = DownloadOutcome::Finished;
            } else if (Checkpoint(e->world)) {
                expected_ = DownloadOutcome::Stopped;
            } else if (poll == 3) {
                expected_ = DownloadOutcome::Finished;
            }
        }
    }

    // The image's first four bytes, erased past its end: worked out here, not taken from the code
    // under test.
    std::uint32_t Signature() const {
        std::uint32_t signature = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            signature = (signature << 8) | (i < image_.size() ? image_[i] : kErasedByte);
        }
        return signature;
    }

    // Aborted: the note when the loader was still connected, then STATE_IDLE. Finished:
    // STATE_FINISHED. Stopped: no final message.
    void WalkEnding() {
        if (broken_) {
            return;
        }
        if (expected_ == DownloadOutcome::Aborted) {
            if (ending_.connected && !Take(Entry::Type::Note, "the note")) {
                return;
            }
            const Entry* e = Take(Entry::Type::Final, "the final message");
            if (e && e->code != STATE_IDLE) {
                Fail("aborted, but the final message is " + std::to_string(e->code));
            }
        } else if (expected_ == DownloadOutcome::Finished) {
            const Entry* e = Take(Entry::Type::Final, "the final message");
            if (e && e->code != STATE_FINISHED) {
                Fail("finished, but the final message is " + std::to_string(e->code));
            }
        }
    }

    // The job's own account of the run against the model's.
    void CompareWithTheJob() {
        if (run_.outcome != *expected_) {
            violations_.push_back(std::string("the job ended ") + OutcomeName(run_.outcome) +
                                  ", the rules say " + OutcomeName(*expected_));
        }
        const DownloadDetails& d = run_.details;
        if (d.burnSent != burnSent_ || d.burnDelivered != burnDelivered_ ||
            d.signatureMatched != matched_ || d.signaturePolls != polls_ ||
            d.signatureAnswers != answers_ || d.deviceReplaced != replaced_) {
            violations_.push_back("the job's details disagree with what it did");
        }
    }

    const Observed& run_;
    const std::span<const std::uint8_t> image_;
    std::size_t at_ = 0;  // the next trace entry
    bool broken_ = false;
    std::vector<std::string> violations_;

    std::uint64_t boundGeneration_;  // the job's view of its binding
    bool replaced_ = false;
    std::optional<DownloadOutcome> expected_;
    World ending_;  // at the checkpoint that aborted the job
    World last_;    // after the last message of the writing
    bool burnSent_ = false, burnDelivered_ = false, matched_ = false;
    unsigned polls_ = 0, answers_ = 0;
};

// Protocol errors any loader recorded, and reports of the job that reached a loader other than
// its own, or its own after a replug: only the window's version queries may.
void JudgeWhoTalked(const Observed& run, std::vector<std::string>& violations) {
    const auto windows = [&](std::size_t loader, std::size_t index) {
        return std::any_of(run.windowSpans.begin(), run.windowSpans.end(), [&](const Span& s) {
            return s.loader == loader && index >= s.from && index < s.to;
        });
    };
    for (std::size_t l = 0; l < run.loaders.size(); ++l) {
        for (const auto& error : run.loaders[l]->ProtocolErrors()) {
            violations.push_back("loader " + std::to_string(l) + " recorded: " + error);
        }
        const auto log = run.loaders[l]->Log();
        // The job's reports reach only its own loader, and nothing of them after a replug.
        const std::size_t from =
            l == 0 ? (run.replugs.empty() ? log.size() : run.replugs.front()) : 0;
        for (std::size_t i = from; i < log.size(); ++i) {
            if (!windows(l, i)) {
                violations.push_back("loader " + std::to_string(l) + " received a report of the " +
                                     "job after its device changed (log entry " +
                                     std::to_string(i) + ")");
                break;
            }
        }
    }
}

// The job loader's flash as its log says it must be: blocks staged at the device's pointer, moved
// to the flash by an accepted burn, and the staging lost at each replug.
struct FlashModel {
    std::map<std::uint32_t, std::uint8_t> flash;
    std::optional<std::size_t> lastWrite, lastBurn;  // log entries
};

FlashModel ReplayFlash(const Observed& run) {
    const auto log = run.loaders[0]->Log();
    FlashModel m;
    std::map<std::uint32_t, std::uint8_t> staging;
    std::uint32_t pointer = 0;
    std::size_t replug = 0;
    for (std::size_t i = 0; i <= log.size(); ++i) {
        for (; replug < run.replugs.size() && run.replugs[replug] == i; ++replug) {
            staging.clear();
            pointer = 0;
        }
        if (i == log.size()) {
            break;
        }
        const auto& r = log[i];
        if (r.direction != sim::Direction::Out || !r.ok) {
            continue;
        }
        switch (r.bytes[kCommandOffset]) {
            case CMD_SET_ADDRESS:
                pointer = ReportAddress(r.bytes);
                break;
            case CMD_WRITE_BLOCK:
                for (std::size_t b = 0; b < kBlockSize; ++b) {
                    staging[static_cast<std::uint32_t>((pointer + b) % kAddressSpace)] =
                        r.bytes[kPayloadOffset + b];
                }
                pointer = static_cast<std::uint32_t>((pointer + kBlockSize) % kAddressSpace);
                m.lastWrite = i;
                break;
            case CMD_BURN:
                if (std::equal(kBurnParameters.begin(), kBurnParameters.end(),
                               r.bytes.begin() + kPayloadOffset)) {
                    for (const auto& [address, byte] : staging) {
                        m.flash[address] = byte;
                    }
                    staging.clear();
                    m.lastBurn = i;
                }
                break;
            default:
                break;
        }
    }
    return m;
}

// The simulated flash agrees with the model; and a job that finished with the signature confirmed
// left the image there, burned after its last block.
void JudgeFlash(const Observed& run, std::vector<std::string>& violations) {
    const FlashModel m = ReplayFlash(run);
    const std::size_t blocks = (run.schedule.image.size() + kBlockSize - 1) / kBlockSize;
    std::vector<std::uint8_t> model(blocks * kBlockSize + kBlockSize, kErasedByte);
    for (const auto& [address, byte] : m.flash) {
        if (address < model.size()) {
            model[address] = byte;
        }
    }
    if (model != run.loaders[0]->Flash(0, model.size())) {
        violations.push_back("the loader's flash is not what its log says");
    }
    if (run.outcome == DownloadOutcome::Finished && run.details.signatureMatched) {
        std::vector<std::uint8_t> padded = run.schedule.image;
        padded.resize(model.size(), kErasedByte);
        if (model != padded) {
            violations.push_back("finished with a confirmed signature, but the flash differs");
        }
        if (!m.lastBurn || (m.lastWrite && *m.lastWrite > *m.lastBurn)) {
            violations.push_back(
                "finished with a confirmed signature, but no burn followed the last block");
        }
    }
}

}  // namespace

std::vector<std::string> JudgeJob(const Observed& run) {
    return JobWalk(run).Judge();
}

std::vector<std::string> JudgeLogs(const Observed& run) {
    std::vector<std::string> violations;
    JudgeWhoTalked(run, violations);
    JudgeFlash(run, violations);
    return violations;
}

}  // namespace vantor::soak
