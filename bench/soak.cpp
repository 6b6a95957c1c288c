// A fault campaign: random images and random fault schedules run through the download job against
// simulated loaders, each run judged by an oracle. Ends with one line per figure,
// "name: value unit", and exits non-zero when any run broke a rule, naming the seed that
// reproduces it.
//
// Usage: vantor_soak [SCHEDULES] [--seed FIRST] [--threads N] [--trace]
//
// One schedule is one job on one thread, fully determined by its seed: faults happen at "steps"
// (every report the job makes and every message it posts), inside the very call that makes the
// step, so a run replays exactly. The window is played on the same thread: its rescans, and the
// version query it makes when a scan brings a loader back.
//
// The oracle has three parts:
//  - a model of the job as the rules give it (blocks, set-address, retries, checkpoints, the
//    burn, the polls, the ending and its messages), walked along what the job actually did and
//    said, with the flags and the device's state as they were at each checkpoint;
//  - a model of the flash, rebuilt from the loaders' report logs: a run that ends finished with
//    a confirmed signature must leave the flash equal to the image, with a burn accepted after
//    the last block;
//  - binding: no report of the job goes through handles opened after it started, no loader
//    plugged in during the job and no replugged loader receives anything but the window's own
//    queries, and no loader records a protocol error.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/discovery.h"
#include "download/download_job.h"
#include "sim/sim_host.h"

namespace vantor::soak {
namespace {

// ---- schedules ---------------------------------------------------------------------------------

enum class Act {
    Cancel,      // the operator's Close
    Unplug,      // the job's loader pulled out
    Replug,      // the job's loader pulled out and put back (a power cycle)
    Scan,        // a device-change notification: the window rescans
    PlugLoader,  // another loader plugged in
};

// A fault bound to a step number. Run::Step applies it inside the report or message that reaches
// that step, so an action whose step lies beyond the run's end never happens.
struct Action {
    std::uint64_t step;
    Act act;
    unsigned row = 0;  // PlugLoader: its table row
};

// All the randomness of a run, drawn up front by MakeSchedule. Run only reads it, so the same seed
// plays the same faults however many threads the campaign uses.
struct Schedule {
    std::uint64_t seed = 0;
    std::vector<std::uint8_t> image;
    unsigned jobRow = 1;          // the table row of the job's loader
    unsigned signatureAfter = 1;  // SimLoader::SignatureAfterPolls: 0 never
    bool failFetches = false;
    bool failEverySend = false;
    // Counts for nothing while failCommandCount is 0; Go arms this fault only when the count is
    // set.
    std::uint8_t failCommand = 0;
    std::uint64_t failCommandCount = 0;
    // A window of consecutive sends that fail whatever their command: first 5 with count 3 fails
    // sends 5, 6 and 7. A count of 0 means no such window.
    std::uint64_t failFirst = 0, failCount = 0;
    std::vector<Action> actions;
    // The length of the run if nothing goes wrong. It scales both the random steps of the actions
    // and the step limit that ends a run which would not stop.
    std::uint64_t stepEstimate = 0;
};

const char* ActName(Act act) {
    switch (act) {
        case Act::Cancel:
            return "cancel";
        case Act::Unplug:
            return "unplug";
        case Act::Replug:
            return "replug";
        case Act::Scan:
            return "scan";
        case Act::PlugLoader:
            return "plug";
    }
    return "?";
}

// Builds the one-line summary printed with a violation or a trace. It names just the faults that
// are armed, and lists the actions in the order they will be applied.
std::string Describe(const Schedule& s) {
    std::string text = "image " + std::to_string(s.image.size()) + " bytes, job on row " +
                       std::to_string(s.jobRow) + ", signature after " +
                       std::to_string(s.signatureAfter);
    if (s.failFetches) {
        text += ", fetches fail";
    }
    if (s.failEverySend) {
        text += ", every send fails";
    }
    if (s.failCommandCount) {
        char t[64];
        std::snprintf(t, sizeof t, ", %llu sends of 0x%02X fail",
                      static_cast<unsigned long long>(s.failCommandCount), s.failCommand);
        // The buffer is ample: the fixed text, a 64-bit count of at most 20 digits and a two-digit
        // command stay well below 64 characters.
        text += t;
    }
    if (s.failCount) {
        text += ", sends " + std::to_string(s.failFirst) + ".." +
                std::to_string(s.failFirst + s.failCount - 1) + " fail";
    }
    for (const Action& a : s.actions) {
        text += ", " + std::string(ActName(a.act));
        if (a.act == Act::PlugLoader) {
            text += " row " + std::to_string(a.row);
        }
        text += " at " + std::to_string(a.step);
    }
    return text;
}

// Turns a seed into a schedule from one generator. Each draw shifts all later ones, so adding,
// removing or reordering a pick changes what every known seed stands for, and old seeds no longer
// reproduce their runs.
Schedule MakeSchedule(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    // Gives 0 to n - 1. With n of 0 it returns 0 without drawing, which avoids a division by zero.
    const auto pick = [&](std::uint64_t n) { return n == 0 ? 0 : random() % n; };
    Schedule s;
    s.seed = seed;

    // An image: a few bytes, whole blocks, or blocks and a tail; with erased runs and blocks
    // that are erased but for one byte.
    std::size_t length = 0;
    switch (pick(10)) {
        case 0:
            // Lengths 0 to 5 cover the empty image and images shorter than the four signature
            // bytes, which the oracle fills up with kErasedByte.
            length = pick(6);
            break;
        case 1:
            length = kBlockSize * (1 + pick(4));
            break;
        default:
            length = kBlockSize * pick(40) + pick(kBlockSize);
    }
    s.image.resize(length);
    for (auto& b : s.image) {
        b = static_cast<std::uint8_t>(random());
    }
    // written counts the blocks the job should send, and runs the unbroken stretches of them. Each
    // stretch needs one set-address, because an erased block is skipped and leaves a gap in the
    // addresses.
    std::uint64_t written = 0, runs = 0;
    bool previousWritten = false;
    for (std::size_t block = 0; block * kBlockSize < length; ++block) {
        const std::size_t begin = block * kBlockSize;
        const std::size_t end = std::min(length, begin + kBlockSize);
        const auto kind = pick(8);
        if (kind <= 1) {
            const std::size_t runEnd = std::min(length, begin + kBlockSize * (1 + pick(6)));
            std::fill(s.image.begin() + static_cast<std::ptrdiff_t>(begin),
                      s.image.begin() + static_cast<std::ptrdiff_t>(runEnd), kErasedByte);
            // Leaves block on the last block of the run, so that the loop's increment lands just
            // after it. A run of three from block 2 ends at 5 * kBlockSize, giving block 4 and
            // then 5. Subtracting 1 also handles a run cut short by the image's end.
            block = (runEnd - 1) / kBlockSize;
            previousWritten = false;
            continue;
        }
        if (kind == 2) {
            std::fill(s.image.begin() + static_cast<std::ptrdiff_t>(begin),
                      s.image.begin() + static_cast<std::ptrdiff_t>(end), kErasedByte);
            // One byte that differs in a single bit from 0xFF makes the block count as written.
            // This catches a skip test that looks at part of a block or compares loosely.
            s.image[begin + pick(end - begin)] = 0xFE;
        }
        ++written;
        runs += previousWritten ? 0 : 1;
        previousWritten = true;
    }

    s.jobRow = 1 + static_cast<unsigned>(pick(4));
    s.signatureAfter = static_cast<unsigned>(pick(5));  // 4: right only after the third poll
    // Steps of an undisturbed job: its first message, each block's reports and message, the burn
    // and its message, three polls, the note and the final message.
    s.stepEstimate = 1 + 2 * written + runs + 2 + 6 + 2;

    // At most one kind of send fault is armed per schedule, and half of the draws (3, 4 and 5) arm
    // none.
    switch (pick(6)) {
        case 0: {
            const std::uint8_t commands[] = {CMD_SET_ADDRESS, CMD_WRITE_BLOCK, CMD_BURN,
                                             CMD_READ_SIGNATURE};
            s.failCommand = commands[pick(4)];
            s.failCommandCount = 1 + pick(5);
            break;
        }
        case 1:
            s.failFirst = 2 + pick(s.stepEstimate);  // the window's version query is send 1
            s.failCount = 1 + pick(4);
            break;
        case 2:
            // True in about one schedule in eighteen: a sixth of them get here and a third of
            // those set it. Such a job spends its run retrying its first set-address until
            // something stops it.
            s.failEverySend = pick(3) == 0;
            break;
        default:
            break;
    }
    s.failFetches = pick(8) == 0;

    // Steps run from 1 to the estimate plus 3. The last ones lie after the end of an undisturbed
    // job and are reached when retries have made the run longer.
    const auto at = [&] { return 1 + pick(s.stepEstimate + 3); };
    const unsigned actions = static_cast<unsigned>(pick(4));
    for (unsigned i = 0; i < actions; ++i) {
        const std::uint64_t k = at();
        switch (pick(7)) {
            case 0:
                s.actions.push_back({k, Act::Cancel});
                break;
            case 1:  // removal after any report, and the window's scan a little later
                s.actions.push_back({k, Act::Unplug});
                // pick can give 0, which puts the scan on the same step as the removal. The scan
                // must then be pushed second, because the stable sort keeps that order.
                s.actions.push_back({k + pick(4), Act::Scan});
                break;
            case 2:  // a replug that the window sees as one change
                s.actions.push_back({k, Act::Replug});
                s.actions.push_back({k + pick(3), Act::Scan});
                break;
            case 3: {  // a replug that the window sees as two
                const std::uint64_t scanned = k + pick(3);
                const std::uint64_t back = scanned + pick(3);
                s.actions.push_back({k, Act::Unplug});
                s.actions.push_back({scanned, Act::Scan});
                // Run::Do unplugs before it replugs, so here the loader is unplugged a second time
                // while already out.
                s.actions.push_back({back, Act::Replug});
                s.actions.push_back({back + pick(3), Act::Scan});
                break;
            }
            case 4:
            case 5: {  // another loader, on a better row (the scan moves) or a worse one
                // A lower row number is a better row. Row 1 has none better and row 4 none worse,
                // so both ends are forced. Otherwise a job on row 4 could reach pick(0) and ask
                // for row 5, outside kRowIds.
                const bool better = s.jobRow > 1 && (s.jobRow == 4 || pick(2) == 0);
                const unsigned row = better
                                         ? 1 + static_cast<unsigned>(pick(s.jobRow - 1))
                                         : s.jobRow + 1 + static_cast<unsigned>(pick(4 - s.jobRow));
                s.actions.push_back({k, Act::PlugLoader, row});
                s.actions.push_back({k + pick(3), Act::Scan});
                break;
            }
            default:  // some other device changed
                s.actions.push_back({k, Act::Scan});
                break;
        }
    }
    if (s.failEverySend) {
        s.actions.push_back({at(), Act::Cancel});  // nothing else ends a job that can't write
    }
    // Step walks the actions with one forward index, so they must be in step order. The sort must
    // be stable, as a removal and its scan may share a step and mean something else when swapped.
    std::stable_sort(s.actions.begin(), s.actions.end(),
                     [](const Action& a, const Action& b) { return a.step < b.step; });
    return s;
}

// ---- one run -----------------------------------------------------------------------------------

// What the oracle needs to know about the world at a checkpoint that follows a step.
struct World {
    bool cancel = false;
    bool connected = false;
    // The number of the binding that the window's device record now holds. A value other than the
    // one the job is bound to tells the oracle that a scan has changed the record since.
    std::uint64_t deviceGeneration = 0;
    HidPath devicePath;
    bool jobLoaderPresent = false;
    // The loader's own power-cycle number. Comparing it with the value at the start tells a loader
    // that stayed in place from one that was pulled and put back, even though both are present.
    std::uint64_t jobLoaderGeneration = 0;
    bool recordReachesLoader = false;  // the record's write handle answers now
};

// One step of the trace: a report with its handle, result and bytes, or a message with its code
// and argument. The fields of the other kind keep their defaults.
struct Entry {
    enum class Type { Send, Fetch, State, Final, Note } type;
    std::uint64_t step = 0;
    unsigned serial = 0;  // the handle a report went through
    bool ok = false;
    std::array<std::uint8_t, kReportSize> bytes{};
    unsigned code = 0;
    std::int32_t argument = 0;
    // The running flag as it was when the message was posted, read before the step's faults are
    // applied. Reports leave it false and the oracle doesn't look at it for them.
    bool running = false;
    World world;  // after the step's faults
};

// A stretch of a loader's log written by the window's version query.
struct Span {
    std::size_t loader;
    // Log indices, half open: from belongs to the span and to does not. A loader that the query
    // didn't reach gets an empty span with both equal.
    std::size_t from, to;
};

// Declared ahead because the three wrappers below call back into Run, while Run itself holds the
// host and the events as members.
class Run;

// Wraps a simulated handle so that each report the job sends or fetches becomes a step. Attributes
// passes straight through and is no step, which lets Run::Now probe a handle without disturbing
// the count.
class SoakHandle : public HidHandle {
public:
    SoakHandle(Run& run, std::shared_ptr<HidHandle> inner, unsigned serial)
        : run_(run), inner_(std::move(inner)), serial_(serial) {}
    std::optional<HidAttributes> Attributes() override { return inner_->Attributes(); }
    bool SetOutputReport(std::span<const std::uint8_t> report) override;
    bool GetInputReport(std::span<std::uint8_t> report) override;

private:
    Run& run_;
    std::shared_ptr<HidHandle> inner_;
    unsigned serial_;
};

// Puts a SoakHandle around each handle the simulator opens, for the window and the job alike, and
// numbers them in the order of opening. The numbers later tell handles from before the job's start
// from those opened after it.
class SoakHost : public HidHost {
public:
    SoakHost(Run& run, sim::SimHost& sims) : run_(run), sims_(sims) {}
    std::unique_ptr<HidInterfaceSet> PresentInterfaces() override {
        return sims_.PresentInterfaces();
    }
    HidOpenResult Open(const HidPath& path, HidAccess access) override;

private:
    Run& run_;
    sim::SimHost& sims_;
};

// Turns the job's messages into steps, so faults can also strike between two reports.
class SoakEvents : public DownloadEvents {
public:
    explicit SoakEvents(Run& run) : run_(run) {}
    void PostState(unsigned code, std::int32_t argument) override;
    void PostFinalState(unsigned code, std::int32_t argument) override;
    void ShowNote() override;

private:
    Run& run_;
};

// Schedules count rows from 1, so row r is kRowIds[r - 1]. The order matters: MakeSchedule takes a
// lower row to be the one a scan prefers.
constexpr std::uint16_t kRowIds[4][2] = {
    {0x0547, 0x6686}, {0x0486, 0x6686}, {0x152A, 0x85D5}, {0x292B, 0xC4B3}};

// One schedule played on one thread. Go sets the scene as the window would and calls the job; the
// job's reports and messages come back through Report and Event into Step, which applies faults
// and records the trace. Judge then reads the trace and the loaders' logs. An object serves a
// single run.
class Run {
public:
    explicit Run(const Schedule& schedule) : schedule_(schedule) {}

    void Go() {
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
        // Armed after the window's first scan and version query, so that the injected failures
        // don't spoil the start that the run depends on.
        if (schedule_.failCommandCount) {
            job.FailCommand(schedule_.failCommand, schedule_.failCommandCount);
        }
        if (schedule_.failCount) {
            job.FailSends(schedule_.failFirst, schedule_.failCount);
        }
        job.FailEverySend(schedule_.failEverySend);
        job.FailFetches(schedule_.failFetches);

        // The state the oracle takes as the job's starting point. It must be read after the
        // opening scan, which binds the device, and before the job's first step can apply a fault.
        start_ = Now();
        jobPath_ = start_.devicePath;
        // Handles opened so far have lower numbers. Any report through this number or a higher one
        // breaks the binding rule.
        firstJobSerial_ = nextSerial_;
        flags_.cancel.store(false);
        // Set before the job starts because the oracle expects running to be set at each message
        // except the final one.
        flags_.running.store(true);
        // A wide margin for retries: an estimate of 19 allows 1950 steps. It has to end runs that
        // would retry for ever, not to measure slowness.
        stepLimit_ = 50 * schedule_.stepEstimate + 1000;
        outcome_ =
            RunDownloadJob(DownloadJob{schedule_.image, device_, flags_, events_}, &details_);
        Judge();
    }

    std::vector<std::string> violations() const { return violations_; }
    const DownloadDetails& details() const { return details_; }
    DownloadOutcome outcome() const { return outcome_; }
    std::uint64_t steps() const { return step_; }
    void PrintTrace() const;

    // ---- called from the handles, the host and the events --------------------------------------
    unsigned NextSerial() { return nextSerial_++; }
    bool windowBusy() const { return windowBusy_; }

    void Report(Entry::Type type, unsigned serial, bool ok, std::span<const std::uint8_t> bytes) {
        Entry e;
        e.type = type;
        e.serial = serial;
        e.ok = ok;
        // Copies at most kReportSize bytes. A shorter report leaves zeros in the rest of the
        // entry.
        std::copy_n(bytes.begin(), std::min(bytes.size(), kReportSize), e.bytes.begin());
        Step(e, true);
    }
    void Event(Entry::Type type, unsigned code, std::int32_t argument) {
        Entry e;
        e.type = type;
        e.code = code;
        e.argument = argument;
        e.running = flags_.running.load();
        Step(e, false);
    }

private:
    // The heart of the replay: counts the step, applies what is due, lets the window act, and then
    // records the entry. All of it happens before the job's call returns, so the job meets the new
    // state at its next look at the flags or the device.
    void Step(Entry& e, bool inExchange) {
        e.step = ++step_;
        // A loop, since several actions may share a step; they are applied in their sorted order.
        while (next_ < schedule_.actions.size() && schedule_.actions[next_].step <= step_) {
            Do(schedule_.actions[next_++]);
        }
        // The window's version query takes the exchange lock: never inside one of the job's.
        if (versionWanted_ && !inExchange) {
            versionWanted_ = false;
            VersionQuery();
        }
        // Tested for equality so the violation is recorded once. Pressing Close gives the job a
        // reason to stop, so a run that never ends by itself can't hold up the campaign.
        if (step_ == stepLimit_) {
            violations_.push_back("no end after " + std::to_string(step_) +
                                  " steps: Close was pressed");
            flags_.cancel.store(true);
        }
        // Taken after the faults and the query, because this is the state the job's next
        // checkpoint will find. Faults come only inside steps, so nothing changes it in between.
        e.world = Now();
        trace_.push_back(e);
    }

    void Do(const Action& a) {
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
                // Log entries from this index on arrived after the power cycle. JudgeLogs uses it
                // to forget the loader's staged blocks and to look for reports that should no
                // longer arrive.
                replugs_.push_back(job.LogSize());
                break;
            case Act::Scan:
                Scan();
                break;
            case Act::PlugLoader: {
                const auto& ids = kRowIds[a.row - 1];
                // The vector may move its elements when it grows. The reference to the job's
                // loader stays good because it refers to the simulator object and not to the
                // vector's slot.
                loaders_.push_back(
                    sims_.AddLoader(ids[0], ids[1], "loader" + std::to_string(loaders_.size())));
                break;
            }
        }
    }

    // OnDeviceChange: rescan; a loader found where none was gets its version asked.
    void Scan() {
        // While this is set, the handles don't report to Run. Without it the window's own
        // exchanges would count as steps and call Step again from inside Step.
        windowBusy_ = true;
        const bool found = FindLoaderDevice(device_);
        windowBusy_ = false;
        flags_.connected.store(found);
        // The version is asked on the change from absent to found. A scan that finds a loader
        // again while one was remembered asks nothing.
        if (found && !remembered_) {
            versionWanted_ = true;
        }
        remembered_ = found;
    }

    // Notes the log size of each loader before and after the query, whichever loader it goes to.
    // What was added in between is the window's, since nothing else runs on this thread meanwhile.
    void VersionQuery() {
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

    World Now() const {
        const LoaderBinding binding = device_.Binding();
        return World{flags_.cancel.load(),
                     flags_.connected.load(),
                     binding.generation,
                     binding.path,
                     loaders_[0]->Present(),
                     loaders_[0]->Generation(),
                     binding.write && binding.write->Attributes().has_value()};
    }

    void Judge();
    void JudgeJob();
    void JudgeLogs();

    // Held by reference, so the schedule must outlive the run. Main declares it just before the
    // Run.
    const Schedule& schedule_;
    // Keep this order: host_ refers to sims_ and device_ is built on host_. Members are destroyed
    // in reverse, so each goes before the one it relies on.
    sim::SimHost sims_;
    SoakHost host_{*this, sims_};
    LoaderDevice device_{host_};
    JobFlags flags_;
    SoakEvents events_{*this};
    DownloadDetails details_;
    DownloadOutcome outcome_ = DownloadOutcome::Aborted;

    std::vector<std::shared_ptr<sim::SimLoader>> loaders_;  // [0]: the job's
    std::vector<Entry> trace_;
    std::vector<std::size_t> replugs_;  // the job loader's log size at each replug
    std::vector<Span> windowSpans_;
    std::uint64_t step_ = 0;
    std::uint64_t stepLimit_ = 0;
    std::size_t next_ = 0;
    unsigned nextSerial_ = 1;
    unsigned firstJobSerial_ = 0;
    bool windowBusy_ = false;
    bool remembered_ = false;
    bool versionWanted_ = false;
    World start_;
    HidPath jobPath_;
    std::vector<std::string> violations_;
};

bool SoakHandle::SetOutputReport(std::span<const std::uint8_t> report) {
    // The report is carried out first and its result kept, and then the faults strike. An unplug
    // at this step therefore doesn't change what this report returns; the job notices it later.
    const bool ok = inner_->SetOutputReport(report);
    if (!run_.windowBusy()) {
        run_.Report(Entry::Type::Send, serial_, ok, report);
    }
    return ok;
}

bool SoakHandle::GetInputReport(std::span<std::uint8_t> report) {
    const bool ok = inner_->GetInputReport(report);
    if (!run_.windowBusy()) {
        run_.Report(Entry::Type::Fetch, serial_, ok, report);
    }
    return ok;
}

HidOpenResult SoakHost::Open(const HidPath& path, HidAccess access) {
    HidOpenResult opened = sims_.Open(path, access);
    // A failed open is passed on as it is and takes no number.
    if (opened.handle) {
        opened.handle =
            std::make_shared<SoakHandle>(run_, std::move(opened.handle), run_.NextSerial());
    }
    return opened;
}

void SoakEvents::PostState(unsigned code, std::int32_t argument) {
    run_.Event(Entry::Type::State, code, argument);
}
void SoakEvents::PostFinalState(unsigned code, std::int32_t argument) {
    run_.Event(Entry::Type::Final, code, argument);
}
void SoakEvents::ShowNote() {
    run_.Event(Entry::Type::Note, 0, 0);
}

// ---- the oracle --------------------------------------------------------------------------------

std::uint32_t Address(const std::array<std::uint8_t, kReportSize>& r) {
    // Reads the address from bytes 2 to 4, highest byte first: 01 02 40 gives 0x010240.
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

void Run::Judge() {
    // The two judgements are independent. JudgeLogs still runs when the trace has left the model,
    // so one run can report violations from both.
    JudgeJob();
    JudgeLogs();
}

// Walks the job's model along the trace: every report and message must be the next one the rules
// give, and every ending must come at the checkpoint the flags and the device call for.
void Run::JudgeJob() {
    const std::span<const std::uint8_t> image = schedule_.image;
    // The next trace entry to be explained. Each accepted entry moves it on, and at the end it
    // must have reached the end of the trace.
    std::size_t at = 0;
    bool broken = false;
    // Keeps the first mismatch only. After it the model and the trace are out of step, so later
    // complaints would say nothing.
    const auto fail = [&](const std::string& what) {
        if (!broken) {
            violations_.push_back(what + " (trace entry " + std::to_string(at) + ", step " +
                                  std::to_string(at < trace_.size() ? trace_[at].step : step_) +
                                  ")");
        }
        broken = true;
    };
    // Accepts the next entry if it has the wanted type, and gives nullptr once anything has
    // failed. That is how a failure ends the walk: the callers stop as soon as an entry is
    // missing.
    const auto take = [&](Entry::Type type, const char* what) -> const Entry* {
        if (broken) {
            return nullptr;
        }
        if (at >= trace_.size() || trace_[at].type != type) {
            fail(std::string("expected ") + what);
            return nullptr;
        }
        const Entry* e = &trace_[at++];
        if ((type == Entry::Type::Send || type == Entry::Type::Fetch) &&
            e->serial >= firstJobSerial_) {
            fail(std::string(what) + " went through a handle opened after the job started");
        }
        // running must be set for state messages and the note, and already clear when the final
        // message is posted.
        if (type != Entry::Type::Send && type != Entry::Type::Fetch &&
            e->running != (type != Entry::Type::Final)) {
            fail(std::string(what) + " posted with running " + (e->running ? "set" : "clear"));
        }
        return broken ? nullptr : e;
    };
    const auto send = [&](std::uint8_t command, const char* what) -> const Entry* {
        const Entry* e = take(Entry::Type::Send, what);
        if (e && e->bytes[kCommandOffset] != command) {
            fail(std::string("expected ") + what);
            return nullptr;
        }
        return e;
    };
    const auto state = [&](unsigned code, std::int32_t argument, const char* what) -> const Entry* {
        const Entry* e = take(Entry::Type::State, what);
        if (e && (e->code != code || e->argument != argument)) {
            fail(std::string("expected ") + what + " (" + std::to_string(code) + ", " +
                 std::to_string(argument) + "), got (" + std::to_string(e->code) + ", " +
                 std::to_string(e->argument) + ")");
            return nullptr;
        }
        return e;
    };

    // The job's view of its binding, as StillBound keeps it.
    std::uint64_t boundGeneration = start_.deviceGeneration;
    bool replaced = false;
    // Tells whether the job must stop at a checkpoint where it sees w. It also updates
    // boundGeneration and replaced, so it has to be called in the order of the job's own
    // checkpoints.
    const auto checkpoint = [&](const World& w) {
        if (!w.connected) {
            return true;
        }
        if (w.deviceGeneration != boundGeneration) {
            const bool samePath = !jobPath_.empty() && w.devicePath == jobPath_;
            const bool jobHandleAlive =
                w.jobLoaderPresent && w.jobLoaderGeneration == start_.jobLoaderGeneration;
            // Replaced means the record names another path, or the same path where the job's
            // handles are dead but the record's new handle answers. The second case is a loader
            // that was power-cycled and then found again by a scan.
            if (!samePath || (!jobHandleAlive && w.recordReachesLoader)) {
                replaced = true;
                return true;
            }
            if (!jobHandleAlive) {
                return w.cancel;  // pulled and not back yet: a removal, for connected to report
            }
            // The scan renewed the record, but the job's own loader never left. The job carries on
            // and takes the new generation as its own, so later checkpoints compare with that.
            boundGeneration = w.deviceGeneration;
        }
        return w.cancel;
    };

    std::optional<DownloadOutcome> expected;
    World ending;  // at the checkpoint that aborted the job
    const auto abortAt = [&](const World& w) {
        if (checkpoint(w)) {
            expected = DownloadOutcome::Aborted;
            ending = w;
        }
    };
    bool burnSent = false, burnDelivered = false, matched = false;
    unsigned polls = 0, answers = 0;
    std::uint32_t signature = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // The first four image bytes, highest first, with kErasedByte for missing ones. An image
        // of just 12 34 gives 0x1234 followed by two erased bytes.
        signature = (signature << 8) | (i < image.size() ? image[i] : kErasedByte);
    }

    const Entry* e = state(STATE_DOWNLOADING, 0, "the first message");
    // No checkpoint is judged here when there are blocks to write. A cancel at step 1 still lets
    // the first block through, and the job stops at that block's message.
    World last = e ? e->world : World{};
    std::int64_t expectedAddress = kNoExpectedAddress;
    for (std::size_t offset = 0; e && !expected && offset < image.size(); offset += kBlockSize) {
        std::array<std::uint8_t, kBlockSize> block;
        // The tail is filled up with erased bytes before the test below, so a short last block
        // holding nothing but 0xFF is skipped too.
        block.fill(kErasedByte);
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset),
                    std::min(kBlockSize, image.size() - offset), block.begin());
        if (std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0xFF; })) {
            continue;
        }
        // Repeats one block until it is written or a checkpoint ends the job. The model sets no
        // limit on retries; a checkpoint follows each failed send.
        while (!expected) {
            // Needed for the first block, after skipped blocks, and again after a failed
            // set-address. A block that directly follows the last written one goes without.
            if (expectedAddress != static_cast<std::int64_t>(offset)) {
                e = send(CMD_SET_ADDRESS, "a set-address");
                if (!e) {
                    break;
                }
                if (Address(e->bytes) != offset) {
                    fail("set-address for the wrong address");
                    break;
                }
                if (!e->ok) {
                    abortAt(e->world);
                    continue;
                }
            }
            // Set before the block is sent, so a failed write is retried as a block alone, without
            // a second set-address. A failed set-address never gets here and is itself repeated.
            expectedAddress = static_cast<std::int64_t>(offset);
            e = send(CMD_WRITE_BLOCK, "a block");
            if (!e) {
                break;
            }
            if (Address(e->bytes) != offset ||
                !std::equal(block.begin(), block.end(), e->bytes.begin() + kPayloadOffset)) {
                fail("the block at " + std::to_string(offset) + " carried other bytes");
                break;
            }
            if (!e->ok) {
                abortAt(e->world);
                continue;
            }
            // After a block at offset 0 the loader's address stands at kBlockSize. If the next
            // block is erased, the one after it starts at twice that, the values differ, and a new
            // set-address is due.
            expectedAddress += static_cast<std::int64_t>(kBlockSize);
            e = state(STATE_DOWNLOADING, static_cast<std::int32_t>(offset), "the block's message");
            if (e) {
                abortAt(e->world);
            }
            if (e) {
                last = e->world;
            }
            break;
        }
    }
    if (e && !expected) {
        // For an image with nothing to write this is the first checkpoint, judged on the state
        // after the first message. Otherwise the state is that of the last block's message, which
        // has passed already and passes again.
        abortAt(last);  // the checkpoint before the burn
    }
    if (e && !expected) {
        e = send(CMD_BURN, "the burn");
        if (e) {
            burnSent = true;
            // A failed burn is neither retried nor a reason to stop. The burning message and the
            // polls follow all the same, and the failure shows up only in what counts as
            // confirmed.
            burnDelivered = e->ok;
            e = state(STATE_BURNING, 0, "the burning message");
        }
        for (unsigned poll = 1; e && !expected && poll <= 3; ++poll) {
            // Whether the query's send succeeded makes no difference here: the fetch follows
            // either way, and its own result decides if there is an answer.
            e = send(CMD_READ_SIGNATURE, "a signature query");
            e = e ? take(Entry::Type::Fetch, "the signature's fetch") : nullptr;
            if (!e) {
                break;
            }
            ++polls;
            std::optional<std::uint32_t> answer;
            if (e->ok) {
                ++answers;
                answer = (std::uint32_t{e->bytes[1]} << 24) | (std::uint32_t{e->bytes[2]} << 16) |
                         (std::uint32_t{e->bytes[3]} << 8) | e->bytes[4];
            }
            // An empty answer never equals the signature. The match is tested before the
            // checkpoint, so a Close on the same poll still ends as finished. Without a delivered
            // burn the job also finishes, but the match isn't counted as confirmed.
            if (answer == signature) {
                matched = burnDelivered;
                expected = DownloadOutcome::Finished;
            } else if (checkpoint(e->world)) {
                expected = DownloadOutcome::Stopped;
            } else if (poll == 3) {
                expected = DownloadOutcome::Finished;
            }
        }
    }
    if (e && expected == DownloadOutcome::Aborted) {
        // The note is due when the device was still connected at the checkpoint that ended the
        // job, that is after a cancel or a replacement. A lost connection gets the final message
        // alone.
        if (ending.connected) {
            e = take(Entry::Type::Note, "the note");
        }
        if (e && (e = take(Entry::Type::Final, "the final message")) && e->code != STATE_IDLE) {
            fail("aborted, but the final message is " + std::to_string(e->code));
        }
    } else if (e && expected == DownloadOutcome::Finished) {
        if ((e = take(Entry::Type::Final, "the final message")) && e->code != STATE_FINISHED) {
            fail("finished, but the final message is " + std::to_string(e->code));
        }
    }
    // This also covers the stopped ending, for which the model expects no message at all: a final
    // message there would be left over and counted as a violation.
    if (!broken && at != trace_.size()) {
        fail("more after the job's end");
    }
    if (broken) {
        return;
    }
    // expected is set whenever the walk didn't break, because a job that isn't aborted earlier
    // gets its ending from the third poll at the latest.
    if (outcome_ != *expected) {
        violations_.push_back(std::string("the job ended ") + OutcomeName(outcome_) +
                              ", the rules say " + OutcomeName(*expected));
    }
    if (details_.burnSent != burnSent || details_.burnDelivered != burnDelivered ||
        details_.signatureMatched != matched || details_.signaturePolls != polls ||
        details_.signatureAnswers != answers || details_.deviceReplaced != replaced) {
        violations_.push_back("the job's details disagree with what it did");
    }
}

// Replays each loader's log into a model of its flash, and checks who talked to whom.
void Run::JudgeLogs() {
    // Tells whether a log entry was written by one of the window's version queries.
    const auto windows = [&](std::size_t loader, std::size_t index) {
        return std::any_of(windowSpans_.begin(), windowSpans_.end(), [&](const Span& s) {
            return s.loader == loader && index >= s.from && index < s.to;
        });
    };
    for (std::size_t l = 0; l < loaders_.size(); ++l) {
        for (const auto& error : loaders_[l]->ProtocolErrors()) {
            violations_.push_back("loader " + std::to_string(l) + " recorded: " + error);
        }
        const auto log = loaders_[l]->Log();
        // The job's reports reach only its own loader, and nothing of them after a replug.
        const std::size_t from = l == 0 ? (replugs_.empty() ? log.size() : replugs_.front()) : 0;
        for (std::size_t i = from; i < log.size(); ++i) {
            if (!windows(l, i)) {
                violations_.push_back("loader " + std::to_string(l) + " received a report of the " +
                                      "job after its device changed (log entry " +
                                      std::to_string(i) + ")");
                break;
            }
        }
    }

    const auto log = loaders_[0]->Log();
    // Written blocks wait in staging and move to flash when a burn is accepted. What was never
    // burned is therefore absent from the model.
    std::map<std::uint32_t, std::uint8_t> flash, staging;
    std::uint32_t pointer = 0;
    std::optional<std::size_t> lastWrite, lastBurn;
    std::size_t replug = 0;
    // Goes one past the last entry so that a replug after the final report is applied as well. The
    // break below comes before that index is read.
    for (std::size_t i = 0; i <= log.size(); ++i) {
        for (; replug < replugs_.size() && replugs_[replug] == i; ++replug) {
            staging.clear();
            // A power cycle loses the staged blocks and the address, but keeps what was burned.
            pointer = 0;
        }
        if (i == log.size()) {
            break;
        }
        const auto& r = log[i];
        // A failed report leaves the model unchanged, as do fetched reports.
        if (r.direction != sim::Direction::Out || !r.ok) {
            continue;
        }
        switch (r.bytes[kCommandOffset]) {
            case CMD_SET_ADDRESS:
                pointer = Address(r.bytes);
                break;
            case CMD_WRITE_BLOCK:
                for (std::size_t b = 0; b < kBlockSize; ++b) {
                    // Uses the loader's running address and not the one in the block report, so a
                    // missing set-address puts the bytes in the wrong place here and shows up in
                    // the comparison.
                    staging[static_cast<std::uint32_t>((pointer + b) % kAddressSpace)] =
                        r.bytes[kPayloadOffset + b];
                }
                pointer = static_cast<std::uint32_t>((pointer + kBlockSize) % kAddressSpace);
                lastWrite = i;
                break;
            case CMD_BURN:
                // A burn counts only with the exact parameters. Any other leaves the blocks staged
                // and isn't recorded as the last burn.
                if (std::equal(kBurnParameters.begin(), kBurnParameters.end(),
                               r.bytes.begin() + kPayloadOffset)) {
                    for (const auto& [address, byte] : staging) {
                        flash[address] = byte;
                    }
                    staging.clear();
                    lastBurn = i;
                }
                break;
            default:
                break;
        }
    }
    const std::size_t blocks = (schedule_.image.size() + kBlockSize - 1) / kBlockSize;
    // The image rounded up to whole blocks, and one block more so that a write just past the end
    // is noticed. An image of kBlockSize + 1 bytes gives three blocks, and an empty one gives one.
    std::vector<std::uint8_t> model(blocks * kBlockSize + kBlockSize, kErasedByte);
    for (const auto& [address, byte] : flash) {
        if (address < model.size()) {
            model[address] = byte;
        }
    }
    // Checked for every outcome. It compares the simulator with its own log, so the checks below
    // can rely on the model.
    if (model != loaders_[0]->Flash(0, model.size())) {
        violations_.push_back("the loader's flash is not what its log says");
    }
    // Other endings promise nothing about the flash: a stopped or aborted job may leave it partly
    // written or untouched.
    if (outcome_ == DownloadOutcome::Finished && details_.signatureMatched) {
        std::vector<std::uint8_t> padded = schedule_.image;
        padded.resize(model.size(), kErasedByte);
        if (model != padded) {
            violations_.push_back("finished with a confirmed signature, but the flash differs");
        }
        // With a last write at entry 7 the burn must be at 8 or later. An image with nothing to
        // write has no last write, and then any accepted burn will do.
        if (!lastBurn || (lastWrite && *lastWrite > *lastBurn)) {
            violations_.push_back(
                "finished with a confirmed signature, but no burn followed the "
                "last block");
        }
    }
}

// Prints each step with the state that followed its faults, which is what the job's next
// checkpoint went by. On a fetch, the command and address columns show the bytes at those places
// in the answer.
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
                        e.bytes[kCommandOffset], Address(e.bytes));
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

// ---- the campaign ------------------------------------------------------------------------------

struct Result {
    std::vector<std::string> violations;
    DownloadOutcome outcome = DownloadOutcome::Aborted;
    std::uint64_t steps = 0;
    bool confirmed = false;  // finished with the signature confirmed
    bool replaced = false;   // ended because a scan replaced the job's device
};

// Reads the arguments, shares the seeds out among the threads, and adds up the results. Returns 0
// when all runs kept the rules, 1 when one broke them, and 2 for bad arguments.
int Main(int argc, char** argv) {
    std::uint64_t schedules = 10000;
    std::uint64_t firstSeed = 1;
    unsigned threads = 16;  // a run mostly sleeps in the job's 10 ms pauses before the polls
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto number = [&](const char* name) -> std::uint64_t {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "soak: %s needs a number\n", name);
                std::exit(2);
            }
            char* end = nullptr;
            // Moves the argument loop's own index forward, so the number isn't read again as an
            // argument of its own.
            const unsigned long long value = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0') {
                std::fprintf(stderr, "soak: %s needs a number, not \"%s\"\n", name, argv[i]);
                std::exit(2);
            }
            return value;
        };
        if (arg == "--seed") {
            firstSeed = number("--seed");
        } else if (arg == "--threads") {
            // At least one thread, so 0 is taken as 1.
            threads = static_cast<unsigned>(std::max<std::uint64_t>(1, number("--threads")));
        } else if (arg == "--trace") {
            trace = true;
        } else if (!arg.empty() && arg[0] != '-') {
            char* end = nullptr;
            schedules = std::strtoull(arg.c_str(), &end, 10);
            if (*end != '\0' || schedules == 0) {
                std::fprintf(stderr, "soak: the number of schedules must be a positive number\n");
                return 2;
            }
        } else {
            std::fprintf(stderr,
                         "usage: vantor_soak [SCHEDULES] [--seed FIRST] [--threads N] [--trace]\n");
            return 2;
        }
    }

    const auto started = std::chrono::steady_clock::now();
    // Sized before the threads start and never resized. Each index is handed out once, so the
    // threads write to different elements and need no lock; the results are read after the joins.
    std::vector<Result> results(schedules);
    std::atomic<std::uint64_t> next{0};
    const auto work = [&] {
        for (std::uint64_t i; (i = next.fetch_add(1)) < schedules;) {
            // The seed comes from the index and not from the thread, so the number of threads
            // changes the speed but not the schedules.
            const Schedule schedule = MakeSchedule(firstSeed + i);
            Run run(schedule);
            run.Go();
            results[i] =
                Result{run.violations(), run.outcome(), run.steps(),
                       run.outcome() == DownloadOutcome::Finished && run.details().signatureMatched,
                       run.details().deviceReplaced};
            if (trace) {
                // One mutex shared by all the threads. It keeps a run's summary and trace
                // together; the runs themselves appear in the order they finish.
                static std::mutex printing;
                std::lock_guard lock(printing);
                std::printf("seed %llu: %s -> %s\n", static_cast<unsigned long long>(schedule.seed),
                            Describe(schedule).c_str(), OutcomeName(run.outcome()));
                run.PrintTrace();
            }
        }
    };
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread works too. With 16 threads and 3 schedules, two are
    // started and the caller is the third.
    for (unsigned t = 1; t < std::min<std::uint64_t>(threads, schedules); ++t) {
        pool.emplace_back(work);
    }
    work();
    for (auto& t : pool) {
        t.join();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::uint64_t violations = 0, steps = 0, confirmed = 0, replaced = 0;
    std::uint64_t ended[3] = {0, 0, 0};
    std::optional<std::uint64_t> firstBad;
    for (std::uint64_t i = 0; i < schedules; ++i) {
        const Result& r = results[i];
        steps += r.steps;
        confirmed += r.confirmed ? 1 : 0;
        replaced += r.replaced ? 1 : 0;
        // Relies on the three outcomes having the values 0 to 2, as the array has one slot for
        // each.
        ++ended[static_cast<int>(r.outcome)];
        if (r.violations.empty()) {
            continue;
        }
        violations += r.violations.size();
        if (!firstBad) {
            // The loop goes through the seeds in order, so this is the lowest failing seed,
            // whichever thread found it.
            firstBad = firstSeed + i;
        }
        // Tests the total with this run already added, so a run is printed whole or not at all.
        // After 18 violations, a run with 3 makes 21 and isn't printed, though it is still
        // counted.
        if (violations <= 20) {
            // Made again from the seed rather than stored for each run, which gives the same
            // schedule.
            const Schedule s = MakeSchedule(firstSeed + i);
            for (const auto& v : r.violations) {
                std::printf("violation: seed %llu (%s): %s\n",
                            static_cast<unsigned long long>(firstSeed + i), Describe(s).c_str(),
                            v.c_str());
            }
        }
    }
    std::printf("schedules: %llu count\n", static_cast<unsigned long long>(schedules));
    std::printf("finished: %llu count\n",
                static_cast<unsigned long long>(ended[int(DownloadOutcome::Finished)]));
    std::printf("stopped: %llu count\n",
                static_cast<unsigned long long>(ended[int(DownloadOutcome::Stopped)]));
    std::printf("aborted: %llu count\n",
                static_cast<unsigned long long>(ended[int(DownloadOutcome::Aborted)]));
    std::printf("confirmed: %llu count\n", static_cast<unsigned long long>(confirmed));
    std::printf("device_replaced: %llu count\n", static_cast<unsigned long long>(replaced));
    std::printf("steps: %llu count\n", static_cast<unsigned long long>(steps));
    std::printf("violations: %llu count\n", static_cast<unsigned long long>(violations));
    std::printf("seconds: %.2f s\n", seconds);
    std::printf("schedules_per_second: %.0f 1/s\n", double(schedules) / seconds);
    if (firstBad) {
        // A count of 1 with --trace plays just this seed and prints its steps.
        std::printf("reproduce: scripts/soak --seed %llu --trace 1\n",
                    static_cast<unsigned long long>(*firstBad));
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace vantor::soak

int main(int argc, char** argv) {
    return vantor::soak::Main(argc, argv);
}
