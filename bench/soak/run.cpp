/*
 * Runs one schedule's job on the calling thread and hands the recorded trace to the judges. The
 * job's reports arrive through SoakHandle and its messages through SoakEvents; both end in Step,
 * which counts them, carries out the actions that are due and stores the resulting world.
 * windowBusy_ marks traffic of the window itself, which the handles pass on without counting it as
 * a step. The job's loader has to be added first, because loaders_[0] stands for it throughout.
 */
#include "bench/soak/run.h"

#include <algorithm>
#include <cstdio>

#include "bench/soak/oracle.h"

namespace vantor::soak {
namespace {

// Rows count from 1 in the schedule, so row 3 reads kRowIds[2].
constexpr std::uint16_t kRowIds[4][2] = {
    {0x0547, 0x6686}, {0x0486, 0x6686}, {0x152A, 0x85D5}, {0x292B, 0xC4B3}};

template <typename T>
void Append(std::vector<T>& to, std::vector<T> from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

// Joins bytes 2 to 4, high byte first: 0x01, 0x02, 0x03 give 0x010203.
std::uint32_t ReportAddress(const std::array<std::uint8_t, kReportSize>& r) {
    return (std::uint32_t{r[2]} << 16) | (std::uint32_t{r[3]} << 8) | r[4];
}

const char* OutcomeName(DownloadOutcome o) {
    switch (o) {
        case DownloadOutcome::Finished:
            return "finished";
        case DownloadOutcome::Stopped:
            return "stopped";
        case DownloadOutcome::Aborted:
            return "aborted";
    }
    return "?";
}

// Without a loader after the first scan the run ends with that one violation, and neither judge is
// called.
void Run::Go() {
    const auto& ids = kRowIds[schedule_.jobRow - 1];
    loaders_.push_back(sims_.AddLoader(ids[0], ids[1], "loader0"));
    sim::SimLoader& job = *loaders_[0];
    job.SignatureAfterPolls(schedule_.signatureAfter);
    // As the operator meets it: the dialog found the loader and asked its version at Upgrade.
    Scan();
    if (!flags_.connected.load()) {
        violations_.push_back("the loader was not found before the job");
        return;
    }
    VersionQuery();
    // The send and fetch faults are set after the window's query, so that it gets through before
    // they apply.
    if (schedule_.failCommandCount) {
        job.FailCommand(schedule_.failCommand, schedule_.failCommandCount);
    }
    if (schedule_.failCount) {
        job.FailSends(schedule_.failFirst, schedule_.failCount);
    }
    job.FailEverySend(schedule_.failEverySend);
    job.FailFetches(schedule_.failFetches);

    start_ = Now();
    jobPath_ = start_.devicePath;
    // The scan and the query have taken their serials by now; a handle opened from here on gets
    // this number or a higher one.
    firstJobSerial_ = nextSerial_;
    flags_.cancel.store(false);
    flags_.running.store(true);
    // A job estimated at 20 steps gets 50 * 20 + 1000 = 2000 before Step cancels it.
    stepLimit_ = 50 * schedule_.stepEstimate + 1000;
    outcome_ = RunDownloadJob(DownloadJob{schedule_.image, device_, flags_, events_}, &details_);

    const Observed observed{schedule_, trace_,   step_,    start_,   jobPath_,    firstJobSerial_,
                            outcome_,  details_, loaders_, replugs_, windowSpans_};
    Append(violations_, JudgeJob(observed));
    Append(violations_, JudgeLogs(observed));
}

void Run::Report(Entry::Type type, unsigned serial, bool ok, std::span<const std::uint8_t> bytes) {
    Entry e;
    e.type = type;
    e.serial = serial;
    e.ok = ok;
    // A longer report is cut at kReportSize; a shorter one leaves the remaining bytes zero.
    std::copy_n(bytes.begin(), std::min(bytes.size(), kReportSize), e.bytes.begin());
    Step(e, true);
}

void Run::Event(Entry::Type type, unsigned code, std::int32_t argument) {
    Entry e;
    e.type = type;
    e.code = code;
    e.argument = argument;
    // Read before Step runs the due actions, unlike the world, which is taken after them.
    e.running = flags_.running.load();
    Step(e, false);
}

void Run::Step(Entry& e, bool inExchange) {
    e.step = ++step_;
    // Several actions may share a step, and the list is sorted: with steps 5, 5 and 8, step 5 runs
    // two and leaves the third waiting.
    while (next_ < schedule_.actions.size() && schedule_.actions[next_].step <= step_) {
        Do(schedule_.actions[next_++]);
    }
    // The window's version query takes the exchange lock: never inside one of the job's.
    if (versionWanted_ && !inExchange) {
        versionWanted_ = false;
        VersionQuery();
    }
    // Tested for equality, so the violation is added once even if the job goes on for some steps.
    if (step_ == stepLimit_) {
        violations_.push_back("no end after " + std::to_string(step_) +
                              " steps: Close was pressed");
        flags_.cancel.store(true);
    }
    // Taken last, so the entry shows what the job will meet when the call returns.
    e.world = Now();
    trace_.push_back(e);
}

void Run::Do(const Action& a) {
    sim::SimLoader& job = *loaders_[0];
    switch (a.act) {
        case Act::Cancel:
            flags_.cancel.store(true);
            break;
        case Act::Unplug:
            job.Unplug();
            break;
        case Act::Replug:
            job.Unplug();
            job.Replug();
            // The log size at this moment separates what the loader received before the replug
            // from what came after.
            replugs_.push_back(job.LogSize());
            break;
        case Act::Scan:
            Scan();
            break;
        case Act::PlugLoader: {
            const auto& ids = kRowIds[a.row - 1];
            loaders_.push_back(
                sims_.AddLoader(ids[0], ids[1], "loader" + std::to_string(loaders_.size())));
            break;
        }
    }
}

// OnDeviceChange: rescan; a loader found where none was gets its version asked.
void Run::Scan() {
    windowBusy_ = true;
    const bool found = FindLoaderDevice(device_);
    windowBusy_ = false;
    flags_.connected.store(found);
    // Only a change from none to found asks for the version. The query is left to Step, since a
    // scan can run inside one of the job's exchanges.
    if (found && !remembered_) {
        versionWanted_ = true;
    }
    remembered_ = found;
}

// Brackets the query with the log sizes of the loaders. A span is half open: sizes 12 before and
// 14 after mark entries 12 and 13, and equal sizes mean that loader heard nothing.
void Run::VersionQuery() {
    std::vector<std::size_t> before;
    for (const auto& l : loaders_) {
        before.push_back(l->LogSize());
    }
    windowBusy_ = true;
    (void)ReadFirmwareVersion(device_);
    windowBusy_ = false;
    for (std::size_t i = 0; i < loaders_.size(); ++i) {
        windowSpans_.push_back(Span{i, before[i], loaders_[i]->LogSize()});
    }
}

// Asking the write handle for its attributes makes no step, because SoakHandle passes that call
// straight on.
World Run::Now() const {
    const LoaderBinding binding = device_.Binding();
    return World{flags_.cancel.load(),
                 flags_.connected.load(),
                 binding.generation,
                 binding.path,
                 loaders_[0]->Present(),
                 loaders_[0]->Generation(),
                 binding.write && binding.write->Attributes().has_value()};
}

void Run::PrintTrace() const {
    for (const Entry& e : trace_) {
        const char* type = "";
        switch (e.type) {
            case Entry::Type::Send:
                type = "send";
                break;
            case Entry::Type::Fetch:
                type = "fetch";
                break;
            case Entry::Type::State:
                type = "state";
                break;
            case Entry::Type::Final:
                type = "final";
                break;
            case Entry::Type::Note:
                type = "note";
                break;
        }
        std::printf("  %4llu %-5s", static_cast<unsigned long long>(e.step), type);
        if (e.type == Entry::Type::Send || e.type == Entry::Type::Fetch) {
            std::printf(" h%u %s cmd 0x%02X addr 0x%06X", e.serial, e.ok ? "ok    " : "failed",
                        e.bytes[kCommandOffset], ReportAddress(e.bytes));
        } else {
            std::printf(" (%u, %d)", e.code, e.argument);
        }
        std::printf(
            "  | cancel %d, connected %d, handles #%llu of %s, job's loader %s (power cycle "
            "%llu)\n",
            e.world.cancel, e.world.connected,
            static_cast<unsigned long long>(e.world.deviceGeneration), e.world.devicePath.c_str(),
            e.world.jobLoaderPresent ? "present" : "gone",
            static_cast<unsigned long long>(e.world.jobLoaderGeneration));
    }
}

// The inner call comes first, so a fault due at this step strikes after the report's own result is
// settled but before the job sees it.
bool SoakHandle::SetOutputReport(std::span<const std::uint8_t> report) {
    const bool ok = inner_->SetOutputReport(report);
    if (!run_.windowBusy()) {
        run_.Report(Entry::Type::Send, serial_, ok, report);
    }
    return ok;
}

// Recorded after the fetch, when the buffer holds what the loader answered.
bool SoakHandle::GetInputReport(std::span<std::uint8_t> report) {
    const bool ok = inner_->GetInputReport(report);
    if (!run_.windowBusy()) {
        run_.Report(Entry::Type::Fetch, serial_, ok, report);
    }
    return ok;
}

// A failed open keeps its error and uses up no serial.
HidOpenResult SoakHost::Open(const HidPath& path, HidAccess access) {
    HidOpenResult opened = sims_.Open(path, access);
    if (opened.handle) {
        opened.handle =
            std::make_shared<SoakHandle>(run_, std::move(opened.handle), run_.NextSerial());
    }
    return opened;
}

void SoakEvents::Advanced(unsigned code, std::int32_t argument) {
    run_.Event(Entry::Type::State, code, argument);
}
void SoakEvents::Ended(unsigned code, std::int32_t argument) {
    run_.Event(Entry::Type::Final, code, argument);
}
void SoakEvents::AbortedWhileConnected() {
    run_.Event(Entry::Type::Note, 0, 0);
}

}  // namespace vantor::soak
