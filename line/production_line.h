#pragma once
// Several loaders flashed with one image at once, each its own supervised job: the loaders present
// now (flash --all), or every loader as it is plugged in (watch). One watchdog watches the whole
// line, so each job hears of its loader's removal, a write that keeps failing, and a stop request,
// at its own checkpoints; the line keeps what is its own: the ports and their arrivals, the
// attempts, the report's rows and the tally.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "device/device_changes.h"
#include "device/discovery.h"
#include "download/download_job.h"
#include "line/report.h"
#include "line/unit_book.h"
#include "job/bytes.h"
#include "job/progress.h"
#include "job/target.h"
#include "job/verdict.h"
#include "job/watch_rules.h"
#include "job/watchdog.h"

namespace vantor::line {

// The line speaks the job's words: its codes, its verdict and its watcher's rules.
using enum job::ExitCode;
using job::ByteAccount;
using job::JobEnd;
using job::LineExitCode;
using job::Percent;
using job::ResultName;
using job::ScanPace;
using job::StopCause;
using job::StopLatch;
using job::Verdict;
using job::WriteTimeout;

// One loader interface the line may flash (the job's target), and the target for a loader a scan
// found.
using job::Target;
using job::TargetOf;

using job::Phase;

// A running job, as the line shows it.
struct PortStatus {
    Target target;
    Phase phase = Phase::Opening;
    std::uint64_t bytesWritten = 0;
    std::uint64_t bytesSkipped = 0;
    std::uint64_t bytesToWrite = 0;  // in the image's blocks that are not erased
    double seconds = 0;
    bool connected = true;
};

// How far a running job's writing is, in whole percent: its bytes written of those it has to
// write (with none to write, 0 until the burn and 100 from then on).
unsigned PortPercent(const PortStatus& status);

// A finished attempt.
struct PortResult {
    Target target;
    unsigned attempt = 1;  // counts the attempts on this port since the line started
    std::optional<std::string> firmwareBefore;  // UTF-8; none: no answer (or never asked)
    int code = kExitOk;
    std::string message;
    bool jobRan = false;
    DownloadOutcome outcome = DownloadOutcome::Aborted;
    DownloadDetails details;
    double seconds = 0;
    std::uint64_t bytesWritten = 0;
    std::uint64_t bytesSkipped = 0;
    std::string time;                     // IsoTime of the attempt's end
    std::optional<std::uint64_t> serial;  // the serial number written into the unit's image
};

struct Tally {
    unsigned done = 0;     // ended with code 0
    unsigned failed = 0;   // ended with any other code
    unsigned running = 0;  // in progress
};

// What the line tells while it runs. Calls come from the line's threads, one at a time.
class LineObserver {
public:
    virtual ~LineObserver() = default;
    virtual void Started(const Target&) {}
    virtual void Finished(const PortResult&) {}
    // A loader this user may not open was plugged in (once per plug-in); watch only.
    virtual void Denied(const Target&) {}
    // A loader's interface went away; watch only.
    virtual void Unplugged(const Target&) {}
    // A row could not be written to the report file.
    virtual void ReportFailed(const std::string& /*why*/) {}
};

struct LineSettings {
    // How often the line lists the loaders while it has jobs or watches, untold of changes.
    std::chrono::steady_clock::duration rescanInterval = std::chrono::milliseconds(250);
    // Word of device changes (it must outlive the line): the loaders are listed when they change,
    // and every safetyNetInterval besides; between the two the watchdog sleeps until the next
    // write-timeout deadline. Null: a look every 20 ms and a listing every rescanInterval.
    DeviceChanges* changes = nullptr;
    std::chrono::steady_clock::duration safetyNetInterval = std::chrono::seconds(2);
    // A job whose block keeps failing while its loader stays present ends after this long.
    std::chrono::duration<double> writeTimeout{10};
    std::function<std::chrono::steady_clock::time_point()> clock = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<std::thread(std::function<void()>)> startThread = [](std::function<void()> run) {
        return std::thread(std::move(run));
    };
    // Where each attempt gets its row, when given; with the image's name and digest.
    ReportFile* report = nullptr;
    std::string imageName;
    std::string imageSha256;
    // The station's record, when kept (it must outlive the line): each unit's row before
    // anything is written to it, completed at its end. A row that can't be written closes the
    // line: no further job starts, running ones end as they would.
    UnitBook* book = nullptr;
    // Watch mode: the line closes once this many units are confirmed, confirmedBefore (those of
    // the job already on record) included; no job starts that could carry the count past it.
    std::optional<std::uint64_t> unitLimit;
    std::uint64_t confirmedBefore = 0;
};

class ProductionLine {
public:
    // The image must outlive the line. Throws std::system_error when the watchdog's thread can't
    // be started.
    ProductionLine(HidHost& host, std::span<const std::uint8_t> image, LineSettings settings,
                   LineObserver* observer = nullptr);
    ~ProductionLine();
    ProductionLine(const ProductionLine&) = delete;
    ProductionLine& operator=(const ProductionLine&) = delete;

    // Starts a job on the target, or records why it can't run (no permission, no thread) as its
    // result. False when a job already runs on that interface or the line is stopping.
    bool Start(const Target& target);
    // From now on every loader that is plugged in (or present now) gets a job, once per plug-in.
    void Watch();
    // No more jobs start; running ones end at their next checkpoint.
    void RequestStop();
    // Waits until no job runs (and, when watching, until a stop was requested). True when so;
    // false when the time ran out first.
    bool WaitFor(std::chrono::steady_clock::duration timeout);
    void Wait();
    // As WaitFor, but returns early too when something happened since seen was last updated: a
    // job started or ended, a stop was asked for, or Poke was called. Updates seen.
    bool WaitForActivity(std::chrono::steady_clock::duration timeout, std::uint64_t& seen);
    // Wakes WaitForActivity (from any thread): something outside the line wants a look.
    void Poke();

    std::vector<PortResult> Results() const;  // in the order the attempts ended
    std::vector<PortStatus> Running() const;  // in the order the jobs started
    Tally CurrentTally() const;
    // The worst code of every attempt so far (kExitNoDevice when none); kExitFileError when every
    // attempt was confirmed but a report row could not be written (LineExitCode).
    int ExitCode() const;
    bool StopRequested() const { return stopping_.load(); }
    // Whether the line stopped itself because a scan failed (out of memory): the line could no
    // longer watch its loaders, so a run that flashed none has still not ended well.
    bool ScanFailed() const;
    // Why the station's record closed the line, when it did.
    std::optional<std::string> RecordFailure() const;
    // Units confirmed by this line (flash --all, watch), for the unit limit.
    std::uint64_t Confirmed() const;

private:
    struct Job;
    class Ear;
    // What a listing found plugged in, for watch mode.
    struct Arrivals {
        std::vector<Target> denied;
        std::vector<std::pair<std::string, HidPath>> started;  // port, interface
        std::vector<Job*> failedStarts;
    };

    // After each listing, on the watchdog's thread: watch mode's arrivals and departures, and the
    // ports of the loaders present.
    void AfterListing(const job::Sighting& seen);
    // The ports whose loader was replugged since its job began, though its path stayed.
    std::set<std::string> Replugged(const job::Sighting& seen) const;
    // Watch mode: the loaders gone since the last listing may have a job again on their next
    // plug-in.
    void ForgetGoneLocked(const job::Sighting& seen, const std::set<std::string>& replugged,
                          std::vector<Target>& unplugged);
    // Watch mode: a job for each loader newly plugged in, if it may be opened.
    void StartArrivalsLocked(const job::Sighting& seen, std::unique_lock<std::mutex>& lock,
                             Arrivals& arrivals);
    // Watch mode: each started arrival's probe handle, which tells a later replug.
    void TakeTokens(const Arrivals& arrivals);
    void Run(Job& job) noexcept;
    // The ready hook of a job whose line keeps a record: the unit's row and its own image.
    bool BeginUnit(Job& job, const std::optional<std::string>& firmwareBefore,
                   PatchedBlocks& patches, std::optional<UnitPlan>& plan,
                   std::optional<BookRefusal>& refused) noexcept;
    // Completes the unit's row; a confirmed unit whose serial the record did not take is not.
    void EndUnit(const UnitPlan& plan, PortResult& result) noexcept;
    // No further job starts: the record could not be written (why), or the unit limit is met.
    void CloseLocked(std::optional<std::string> why);
    // Keeps the attempt's one result (and writes its one row); never throws.
    void Finish(Job& job, PortResult result) noexcept;
    // The attempt's row in the report, when there is one.
    void WriteRow(const PortResult& result) noexcept;
    void StartFailed(Job& job) noexcept;
    // Joins the threads of ended jobs and lets them go.
    void Reap();
    bool StartLocked(const Target& target, std::unique_lock<std::mutex>& lock);
    void Notify(const std::function<void(LineObserver&)>& call);
    // The watchdog failed: the line stops, and says so.
    void WatchFailed();
    bool DoneLocked() const;

    HidHost& host_;
    std::span<const std::uint8_t> image_;
    LineSettings settings_;
    LineObserver* observer_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<std::unique_ptr<Job>> jobs_;
    std::vector<PortResult> results_;
    std::map<std::string, unsigned> attempts_;  // by port
    // watch: the loaders (by port) present since their job began, each with a probe handle opened
    // then: a loader replugged between two listings keeps its path but leaves that handle dead.
    std::map<std::string, std::shared_ptr<HidHandle>> flashedThisPlug_;  // by port, as both below
    std::set<std::string> deniedThisPlug_;   // watch: told once per plug-in
    std::map<std::string, Target> present_;  // the last listing's loaders
    bool watching_ = false;
    bool reportFailed_ = false;
    bool resultLost_ = false;  // a result that could not be kept
    bool scanFailed_ = false;
    bool closed_ = false;                       // no further job starts
    std::optional<std::string> recordFailure_;  // why the record closed the line
    std::uint64_t confirmed_ = 0;
    std::atomic<bool> stopping_{false};
    std::uint64_t activity_ = 0;  // counts starts, ends, stops and pokes

    std::mutex observerMutex_;
    std::unique_ptr<Ear> ear_;
    std::unique_ptr<job::Watchdog> watchdog_;
};

}  // namespace vantor::line
