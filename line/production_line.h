#pragma once
// Several loaders flashed with one image at once, each through its own device record and download
// job: the loaders present now (flash --all), or every loader as it is plugged in (watch). One
// thread scans for the whole line, so each job hears of its loader's removal, a write that keeps
// failing, and a stop request, at its own checkpoints.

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
#include "job/bytes.h"
#include "job/verdict.h"
#include "job/watch_rules.h"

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
using job::WakeOnChange;
using job::WriteTimeout;

// One loader interface the line may flash. The port is the loader's identity (loaders carry no
// serial number): its USB port path where the system tells one, its interface path otherwise.
struct Target {
    HidPath path;
    std::string port;
    HidAttributes ids;
    bool accessible = true;
    HidOpenError openError;  // why it can't be opened, when accessible is false
};

// The target for a loader a scan found.
Target TargetOf(const LoaderInterface& loader);

enum class Phase { Opening, Writing, Burning };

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
    std::string time;  // IsoTime of the attempt's end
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
    // and every safetyNetInterval besides; between the two the scanning thread sleeps until the
    // next write-timeout deadline. Null: a look every 20 ms and a listing every rescanInterval.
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
};

class ProductionLine {
public:
    // The image must outlive the line. Throws std::system_error when the scanning thread can't be
    // started.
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

private:
    struct Job;

    struct Sighting;
    // What a scan found plugged in, for watch mode.
    struct Arrivals {
        std::vector<Target> denied;
        std::vector<std::pair<std::string, HidPath>> started;  // port, interface
        std::vector<Job*> failedStarts;
    };

    // False when the listing could not tell about every loader (it is made again soon).
    bool Scan();
    // The listing's loaders placed on their ports.
    Sighting Place(const LoaderListing& listing) const;
    // The ports whose loader was replugged since its job began, though its path stayed.
    std::set<std::string> Replugged(const Sighting& seen) const;
    // Watch mode: the loaders gone since the last scan may have a job again on their next plug-in.
    void ForgetGoneLocked(const Sighting& seen, const std::set<std::string>& replugged,
                          std::vector<Target>& unplugged);
    // Watch mode: a job for each loader newly plugged in, if it may be opened.
    void StartArrivalsLocked(const Sighting& seen, std::unique_lock<std::mutex>& lock,
                             Arrivals& arrivals);
    // When a running job's write timeout could run out at the earliest (max: no job can).
    std::chrono::steady_clock::time_point TimeoutDeadline(
        std::chrono::steady_clock::time_point now) const;
    PortResult Attempt(Job& job);
    void Run(Job& job) noexcept;
    // Keeps the attempt's one result (and writes its one row); never throws.
    void Finish(Job& job, PortResult result) noexcept;
    void Monitor();
    // Joins the threads of ended jobs. True when it let go of the lock to do so: anything may
    // have changed meanwhile, a stop included.
    bool Reap(std::unique_lock<std::mutex>& lock);
    bool StartLocked(const Target& target, std::unique_lock<std::mutex>& lock);
    void Notify(const std::function<void(LineObserver&)>& call);

    HidHost& host_;
    std::span<const std::uint8_t> image_;
    LineSettings settings_;
    LineObserver* observer_;
    WriteTimeout writeTimeout_;
    std::uint64_t bytesToWrite_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<std::unique_ptr<Job>> jobs_;
    std::vector<PortResult> results_;
    std::map<std::string, unsigned> attempts_;  // by port
    // watch: the loaders (by port) present since their job began, each with a probe handle opened
    // then: a loader replugged between two scans keeps its path but leaves that handle dead.
    std::map<std::string, std::shared_ptr<HidHandle>> flashedThisPlug_;  // by port, as both below
    std::set<std::string> deniedThisPlug_;   // watch: told once per plug-in
    std::map<std::string, Target> present_;  // the last scan's loaders
    bool watching_ = false;
    bool reportFailed_ = false;
    bool resultLost_ = false;  // a result that could not be kept
    bool scanFailed_ = false;
    std::atomic<bool> stopping_{false};
    bool quit_ = false;            // the scanning thread ends
    bool devicesChanged_ = false;  // told since the last scan
    std::uint64_t activity_ = 0;   // counts starts, ends, stops and pokes

    std::mutex observerMutex_;
    std::thread monitor_;
};

}  // namespace vantor::line
