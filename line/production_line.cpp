#include "line/production_line.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "device/text.h"
#include "image/image.h"
#include "job/bytes.h"

namespace vantor::line {

Target TargetOf(const LoaderInterface& loader) {
    Target target;
    target.path = loader.path;
    target.port = loader.port.empty() ? loader.path : loader.port;
    target.ids = loader.attributes;
    target.accessible = loader.accessible;
    target.openError = loader.openError;
    return target;
}

unsigned PortPercent(const PortStatus& s) {
    return static_cast<unsigned>(std::min(
        100.0, Percent(s.bytesWritten, s.bytesToWrite, s.phase == Phase::Burning ? 100.0 : 0.0)));
}

// One attempt on one loader: its flags, its progress as the job posts it, and its thread.
struct ProductionLine::Job : DownloadEvents {
    Job(Target t, unsigned n, std::size_t size, std::chrono::steady_clock::time_point now)
        : target(std::move(t)), attempt(n), started(now), account(size) {
        flags.connected.store(true);
        lastProgress.store(now.time_since_epoch().count());
    }

    void PostState(unsigned code, std::int32_t argument) override {
        const auto now = clock().time_since_epoch().count();
        if (code == STATE_DOWNLOADING) {
            if (!begun) {
                // The job's first post, before any block.
                begun = true;
                lastProgress.store(now);
                writing.store(true);
                phase.store(Phase::Writing);
                return;
            }
            account.Written(static_cast<std::uint64_t>(argument));
            written.store(account.written());
            skipped.store(account.skipped());
            lastProgress.store(now);
        } else if (code == STATE_BURNING) {
            writing.store(false);
            account.Burning();
            skipped.store(account.skipped());
            phase.store(Phase::Burning);
        }
    }
    void PostFinalState(unsigned, std::int32_t) override {}
    // The line tells every ending in the job's result; there is no one to show a note to.
    void ShowNote() override {}

    const Target target;
    const unsigned attempt;
    const std::chrono::steady_clock::time_point started;
    std::function<std::chrono::steady_clock::time_point()> clock;
    JobFlags flags;
    StopLatch stop{flags};
    std::atomic<Phase> phase{Phase::Opening};
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> skipped{0};
    std::atomic<std::int64_t> lastProgress{0};  // clock ticks
    std::atomic<bool> writing{false};
    bool begun = false;   // the job's thread only
    ByteAccount account;  // the job's thread only; published in written and skipped
    bool ended = false;   // under the line's mutex: its result is in
    bool startFailed = false;
    std::thread thread;
};

ProductionLine::ProductionLine(HidHost& host, std::span<const std::uint8_t> image,
                               LineSettings settings, LineObserver* observer)
    : host_(host),
      image_(image),
      settings_(std::move(settings)),
      observer_(observer),
      writeTimeout_{
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings_.writeTimeout)} {
    bytesToWrite_ = ImageBytesToWrite(image_);
    monitor_ = settings_.startThread([this] { Monitor(); });
}

ProductionLine::~ProductionLine() {
    RequestStop();
    Wait();
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    if (monitor_.joinable()) {
        monitor_.join();
    }
    for (auto& job : jobs_) {
        if (job->thread.joinable()) {
            job->thread.join();
        }
    }
}

void ProductionLine::Notify(const std::function<void(LineObserver&)>& call) {
    if (observer_) {
        std::lock_guard lock(observerMutex_);
        try {
            call(*observer_);
        } catch (const std::exception&) {
            // Telling failed (out of memory, say): the jobs and their results go on regardless.
        }
    }
}

bool ProductionLine::StartLocked(const Target& target, std::unique_lock<std::mutex>&) {
    if (stopping_.load()) {
        return false;
    }
    // One job per loader: one on this interface, or on this port under another path (the
    // loader seen through another transport), is the loader's job.
    if (std::any_of(jobs_.begin(), jobs_.end(), [&](const std::unique_ptr<Job>& j) {
            return !j->ended && (j->target.path == target.path || j->target.port == target.port);
        })) {
        return false;
    }
    const unsigned attempt = ++attempts_[target.port];
    auto job = std::make_unique<Job>(target, attempt, image_.size(), settings_.clock());
    job->clock = settings_.clock;
    Job& added = *job;
    jobs_.push_back(std::move(job));
    ++activity_;
    changed_.notify_all();  // the scanning thread and WaitForActivity look at the new job
    try {
        added.thread = settings_.startThread([this, &added] { Run(added); });
    } catch (const std::system_error&) {
        // Told once the lock is let go (see Start and Scan).
        added.startFailed = true;
    }
    return true;
}

bool ProductionLine::Start(const Target& target) {
    std::unique_lock lock(mutex_);
    if (!StartLocked(target, lock)) {
        return false;
    }
    Job& job = *jobs_.back();
    if (job.startFailed) {
        lock.unlock();
        PortResult result;
        result.target = target;
        result.attempt = job.attempt;
        result.code = kExitInternal;
        result.message = "A thread could not be started: nothing was written to the loader.";
        Finish(job, std::move(result));
    }
    return true;
}

void ProductionLine::Watch() {
    {
        std::lock_guard lock(mutex_);
        watching_ = true;
    }
    changed_.notify_all();
}

void ProductionLine::RequestStop() {
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true);
        ++activity_;
        for (auto& job : jobs_) {
            if (!job->ended) {
                job->stop.Cancel(StopCause::Stopped);
            }
        }
    }
    changed_.notify_all();
}

bool ProductionLine::WaitFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return (!watching_ || stopping_.load()) &&
               std::all_of(jobs_.begin(), jobs_.end(),
                           [](const std::unique_ptr<Job>& j) { return j->ended; });
    });
}

bool ProductionLine::WaitForActivity(std::chrono::steady_clock::duration timeout,
                                     std::uint64_t& seen) {
    std::unique_lock lock(mutex_);
    const auto done = [&] {
        return (!watching_ || stopping_.load()) &&
               std::all_of(jobs_.begin(), jobs_.end(),
                           [](const std::unique_ptr<Job>& j) { return j->ended; });
    };
    changed_.wait_for(lock, timeout, [&] { return done() || activity_ != seen; });
    seen = activity_;
    return done();
}

void ProductionLine::Poke() {
    {
        std::lock_guard lock(mutex_);
        ++activity_;
    }
    changed_.notify_all();
}

void ProductionLine::Wait() {
    while (!WaitFor(std::chrono::seconds(1))) {
    }
}

std::vector<PortResult> ProductionLine::Results() const {
    std::lock_guard lock(mutex_);
    return results_;
}

std::vector<PortStatus> ProductionLine::Running() const {
    std::lock_guard lock(mutex_);
    std::vector<PortStatus> out;
    const auto now = settings_.clock();
    for (const auto& job : jobs_) {
        if (job->ended) {
            continue;
        }
        PortStatus s;
        s.target = job->target;
        s.phase = job->phase.load();
        s.bytesWritten = job->written.load();
        s.bytesSkipped = job->skipped.load();
        s.bytesToWrite = bytesToWrite_;
        s.seconds = std::chrono::duration<double>(now - job->started).count();
        s.connected = job->flags.connected.load();
        out.push_back(std::move(s));
    }
    return out;
}

Tally ProductionLine::CurrentTally() const {
    std::lock_guard lock(mutex_);
    Tally tally;
    for (const auto& r : results_) {
        (r.code == kExitOk ? tally.done : tally.failed) += 1;
    }
    for (const auto& job : jobs_) {
        tally.running += job->ended ? 0 : 1;
    }
    return tally;
}

bool ProductionLine::ScanFailed() const {
    std::lock_guard lock(mutex_);
    return scanFailed_;
}

int ProductionLine::ExitCode() const {
    std::lock_guard lock(mutex_);
    std::vector<int> codes;
    for (const auto& r : results_) {
        codes.push_back(r.code);
    }
    if (resultLost_ || scanFailed_) {
        codes.push_back(kExitInternal);
    }
    return LineExitCode(codes, reportFailed_ ? 1 : 0);
}

namespace {
constexpr int kLinkTries = 30;
constexpr std::chrono::milliseconds kLinkPause{100};
}  // namespace

// The attempt's result; throws what the device layer or an allocation throws.
PortResult ProductionLine::Attempt(Job& job) {
    PortResult result;
    result.target = job.target;
    result.attempt = job.attempt;
    const Target& target = job.target;
    if (!target.accessible) {
        result.code = kExitNoPermission;
        result.message =
            "This user may not open the loader" +
            (target.openError.message.empty() ? std::string()
                                              : " (" + target.openError.message + ")") +
            ".";
        return result;
    }
    LoaderDevice device(host_);
    InterfaceLink link = LinkInterface(device, target.path);
    bool watching = false;
    {
        std::lock_guard lock(mutex_);
        watching = watching_;
    }
    // A loader just plugged in is listed a moment before its interface can be opened (the
    // system is still setting it up): in watch mode that is no failed attempt yet. Tried again
    // for a few seconds while the scans still see it and nobody asked to stop.
    for (int tries = 0;
         watching && !link.Complete() && !link.error.permissionDenied && tries < kLinkTries &&
         !job.flags.cancel.load() && job.flags.connected.load();
         ++tries) {
        std::this_thread::sleep_for(kLinkPause);
        link = LinkInterface(device, target.path);
    }
    if (!link.Complete()) {
        const HidOpenError& why = link.error;
        result.code = why.permissionDenied ? kExitNoPermission : kExitNoDevice;
        result.message = std::string(why.permissionDenied ? "This user may not open the loader"
                                                          : "The loader could not be opened") +
                         (why.message.empty() ? "" : " (" + why.message + ")") + ".";
        return result;
    }
    if (const auto version = ReadFirmwareVersion(device)) {
        result.firmwareBefore = WideToUtf8(*version);
    }
    if (job.flags.cancel.load() || !job.flags.connected.load()) {
        // Stopped, or gone, while it was opened and asked its version.
        result.code = job.flags.connected.load() ? kExitCancelled : kExitDeviceFailed;
        result.message = job.flags.connected.load()
                             ? "Cancelled before the job began: nothing was written."
                             : "Device lost before the job began: nothing was written.";
        return result;
    }
    job.flags.running.store(true);
    JobEnd end;
    end.writeTimeoutSeconds = settings_.writeTimeout.count();
    const DownloadJob download{image_, device, job.flags, job, RetryBackoff};
    result.jobRan = true;
    end.outcome = RunDownloadJobReportingFailure(download, end.details, end.failure);
    end.removed = !job.flags.connected.load();
    end.cause = job.stop.cause();
    end.bytesWritten = job.written.load();
    const Verdict verdict = Judge(end);
    result.code = verdict.code;
    result.message = verdict.message;
    result.outcome = end.outcome;
    result.details = end.details;
    result.bytesWritten = job.written.load();
    result.bytesSkipped = job.skipped.load();
    return result;
}

// Whatever the attempt throws ends it with kExitInternal here: nothing may end the job's thread
// before its one result is in, or the line would wait for it for ever.
void ProductionLine::Run(Job& job) noexcept {
    Notify([&](LineObserver& o) { o.Started(job.target); });
    PortResult result;
    try {
        result = Attempt(job);
    } catch (const std::bad_alloc&) {
        result.code = kExitInternal;
        result.message = "Out of memory.";
    } catch (const std::exception& e) {
        result.code = kExitInternal;
        try {
            result.message = std::string("The program failed (") + e.what() + ").";
        } catch (...) {
            result.message = "Out of memory.";
        }
    } catch (...) {
        result.code = kExitInternal;
        result.message = "Failed.";
    }
    if (result.target.port.empty()) {
        // Thrown: what the job had written by then still counts.
        result.jobRan = job.flags.running.load();
        result.bytesWritten = job.written.load();
        result.bytesSkipped = job.skipped.load();
    }
    Finish(job, std::move(result));
}

void ProductionLine::Finish(Job& job, PortResult result) noexcept {
    try {
        if (result.target.port.empty()) {
            result.target = job.target;  // an attempt that threw before it filled them in
            result.attempt = job.attempt;
        }
        result.seconds = std::chrono::duration<double>(settings_.clock() - job.started).count();
        result.time = IsoTime(std::chrono::system_clock::now());
        if (settings_.report) {
            std::string why;
            bool written = false;
            try {
                ReportRow row;
                row.time = result.time;
                row.port = result.target.port;
                row.ids = IdPair(result.target.ids);
                row.firmwareBefore = result.firmwareBefore;
                row.image = settings_.imageName;
                row.imageSha256 = settings_.imageSha256;
                row.result = ResultName(result.code);
                row.exitCode = result.code;
                row.seconds = result.seconds;
                row.bytesWritten = result.bytesWritten;
                row.bytesSkipped = result.bytesSkipped;
                written = settings_.report->Append(row, why);
            } catch (const std::exception&) {
                why = "out of memory";
            }
            if (!written) {
                {
                    std::lock_guard lock(mutex_);
                    reportFailed_ = true;
                }
                Notify([&](LineObserver& o) { o.ReportFailed(why); });
            }
        }
        Notify([&](LineObserver& o) { o.Finished(result); });
        // The result and the end of its job in one step: nobody may see the one without the
        // other (a tally would count a job that has its result as still running).
        std::lock_guard lock(mutex_);
        results_.push_back(std::move(result));
        job.ended = true;
        ++activity_;
    } catch (const std::exception&) {
        // The result could not be kept (out of memory): the exit code still says so.
        std::lock_guard lock(mutex_);
        resultLost_ = true;
        job.ended = true;
        ++activity_;
    }
    changed_.notify_all();
}

// Joins the threads of ended jobs and lets them go. The lock is let go while joining: a thread
// that has ended its job only has its return left.
bool ProductionLine::Reap(std::unique_lock<std::mutex>& lock) {
    std::list<std::unique_ptr<Job>> done;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if ((*it)->ended) {
            done.push_back(std::move(*it));
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
    if (done.empty()) {
        return false;
    }
    lock.unlock();
    for (auto& job : done) {
        if (job->thread.joinable()) {
            job->thread.join();
        }
    }
    lock.lock();
    return true;
}

// A listing's loaders by port: a loader's identity, which stays when the system starts showing it
// under another interface path (Linux shows a loader just plugged in through hidraw until its USB
// device may be opened, then through the control pipe).
struct ProductionLine::Sighting {
    std::map<std::string, Target> byPort;
    std::set<HidPath> paths;
    // False when a loader was seen that can't be placed on a port: it may be any loader this
    // scan misses, so none is taken for gone, and it gets no job, until a scan can tell.
    bool whole = true;

    // A job's loader is there while its port is, or its interface (a job that began while its
    // port could not be read goes by its path).
    bool Present(const Target& t) const {
        return !whole || byPort.contains(t.port) || paths.contains(t.path);
    }
};

ProductionLine::Sighting ProductionLine::Place(const LoaderListing& listing) const {
    // The ports the line knows each interface path by, for a loader whose port could not be read
    // this time.
    std::map<HidPath, std::string> knownPorts;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [port, target] : present_) {
            knownPorts.emplace(target.path, port);
        }
        for (const auto& job : jobs_) {
            if (!job->ended) {
                knownPorts.emplace(job->target.path, job->target.port);
            }
        }
    }
    Sighting seen;
    for (const auto& loader : listing.loaders) {
        seen.paths.insert(loader.path);
        Target target = TargetOf(loader);
        if (loader.portUnknown) {
            const auto known = knownPorts.find(loader.path);
            if (known == knownPorts.end()) {
                seen.whole = false;
                continue;
            }
            target.port = known->second;
        }
        seen.byPort.emplace(target.port, std::move(target));
    }
    return seen;
}

// A loader unplugged and plugged in again between two scans may come back under the same path (a
// USB port path does; a hidraw node often does): the probe handle taken when its job began answers
// no more. Asked only once its job is over, and outside the lock.
std::set<std::string> ProductionLine::Replugged(const Sighting& seen) const {
    std::vector<std::pair<std::string, std::shared_ptr<HidHandle>>> tokens;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [port, token] : flashedThisPlug_) {
            const bool running = std::any_of(jobs_.begin(), jobs_.end(), [&](const auto& j) {
                return !j->ended && j->target.port == port;
            });
            if (token && seen.byPort.contains(port) && !running) {
                tokens.emplace_back(port, token);
            }
        }
    }
    std::set<std::string> replugged;
    for (const auto& [port, token] : tokens) {
        if (!token->Attributes()) {
            replugged.insert(port);
        }
    }
    return replugged;
}

void ProductionLine::ForgetGoneLocked(const Sighting& seen, const std::set<std::string>& replugged,
                                      std::vector<Target>& unplugged) {
    for (auto it = flashedThisPlug_.begin(); it != flashedThisPlug_.end();) {
        const std::string& port = it->first;
        if ((!seen.whole || seen.byPort.contains(port)) && !replugged.contains(port)) {
            ++it;
            continue;
        }
        if (const auto p = present_.find(port); p != present_.end()) {
            unplugged.push_back(p->second);
        }
        it = flashedThisPlug_.erase(it);
    }
    std::erase_if(deniedThisPlug_,
                  [&](const HidPath& p) { return seen.whole && !seen.byPort.contains(p); });
}

void ProductionLine::StartArrivalsLocked(const Sighting& seen, std::unique_lock<std::mutex>& lock,
                                         Arrivals& arrivals) {
    for (const auto& [port, target] : seen.byPort) {
        if (stopping_.load() || flashedThisPlug_.contains(port)) {
            continue;
        }
        if (!target.accessible) {
            // Often udev has not yet given access to a loader just plugged in: it is tried again
            // at every scan, and told about once.
            if (deniedThisPlug_.insert(port).second) {
                arrivals.denied.push_back(target);
            }
            continue;
        }
        // A job still winding down on this interface: the new plug-in waits for its end.
        if (StartLocked(target, lock)) {
            flashedThisPlug_[port] = nullptr;
            arrivals.started.emplace_back(port, target.path);
            if (jobs_.back()->startFailed) {
                arrivals.failedStarts.push_back(jobs_.back().get());
            }
        }
    }
}

bool ProductionLine::Scan() {
    const LoaderListing listing = ListLoaders(host_);
    if (!listing.listed) {
        // Nothing is known of any loader this time: none is taken for gone, none gets a job.
        return false;
    }
    Sighting seen = Place(listing);
    const std::set<std::string> replugged = Replugged(seen);
    std::vector<Target> unplugged;
    Arrivals arrivals;
    {
        std::unique_lock lock(mutex_);
        for (auto& job : jobs_) {
            // Once gone, gone for the rest of the job: a loader plugged in again has lost the
            // blocks it was sent, and its next plug-in gets a job of its own.
            if (!job->ended && !seen.Present(job->target)) {
                job->flags.connected.store(false);
            }
        }
        if (watching_) {
            ForgetGoneLocked(seen, replugged, unplugged);
            StartArrivalsLocked(seen, lock, arrivals);
        }
        if (!seen.whole) {
            seen.byPort.merge(present_);  // those this scan could not place stay as they were
        }
        present_ = std::move(seen.byPort);
    }
    for (const auto& [port, path] : arrivals.started) {
        std::shared_ptr<HidHandle> token = host_.Open(path, HidAccess::Probe).handle;
        std::lock_guard lock(mutex_);
        if (const auto it = flashedThisPlug_.find(port); it != flashedThisPlug_.end()) {
            it->second = std::move(token);
        }
    }
    for (const auto& t : unplugged) {
        Notify([&](LineObserver& o) { o.Unplugged(t); });
    }
    for (const auto& t : arrivals.denied) {
        Notify([&](LineObserver& o) { o.Denied(t); });
    }
    for (Job* job : arrivals.failedStarts) {
        PortResult result;
        result.target = job->target;
        result.attempt = job->attempt;
        result.code = kExitInternal;
        result.message = "A thread could not be started: nothing was written to the loader.";
        Finish(*job, std::move(result));
    }
    return seen.whole;
}

std::chrono::steady_clock::time_point ProductionLine::TimeoutDeadline(
    std::chrono::steady_clock::time_point now) const {
    auto deadline = std::chrono::steady_clock::time_point::max();
    for (const auto& job : jobs_) {
        if (job->ended || job->stop.cause() != StopCause::None) {
            continue;
        }
        // A job not writing yet starts no earlier than now.
        const auto last = job->writing.load()
                              ? std::chrono::steady_clock::time_point(
                                    std::chrono::steady_clock::duration(job->lastProgress.load()))
                              : now;
        deadline = std::min(deadline, writeTimeout_.Deadline(last));
    }
    return deadline;
}

void ProductionLine::Monitor() {
    DeviceChanges* const changes = settings_.changes;
    const DeviceChanges::Subscription subscription =
        WakeOnChange(changes, mutex_, changed_, devicesChanged_);
    const ScanPace pace{changes != nullptr, settings_.rescanInterval, settings_.safetyNetInterval};
    auto nextScan = settings_.clock();
    std::unique_lock lock(mutex_);
    while (!quit_) {
        if (Reap(lock)) {
            continue;  // a stop told while the lock was let go must not be slept through
        }
        const bool busy = std::any_of(jobs_.begin(), jobs_.end(),
                                      [](const std::unique_ptr<Job>& j) { return !j->ended; });
        const auto now = settings_.clock();
        for (auto& job : jobs_) {
            const auto last = std::chrono::steady_clock::time_point(
                std::chrono::steady_clock::duration(job->lastProgress.load()));
            if (!job->ended && job->writing.load() && writeTimeout_.Expired(last, now)) {
                job->stop.Cancel(StopCause::WriteTimeout);
            }
        }
        const bool scanning = busy || (watching_ && !stopping_.load());
        if (scanning && (devicesChanged_ || now >= nextScan)) {
            devicesChanged_ = false;
            lock.unlock();
            bool whole = false;
            try {
                whole = Scan();
            } catch (const std::exception&) {
                // Unwatched, a job could neither hear of a removal nor of a stop: end them all.
                lock.lock();
                scanFailed_ = true;
                stopping_.store(true);
                for (auto& job : jobs_) {
                    if (!job->ended) {
                        job->stop.Cancel(StopCause::Failed);
                    }
                }
                lock.unlock();
                changed_.notify_all();  // a watch with no job running ends now
            }
            lock.lock();
            // A listing that could not tell about every loader is made again soon.
            nextScan = pace.NextListing(settings_.clock(), whole);
            continue;
        }
        if (!changes) {
            changed_.wait_for(lock, pace.Tick());
            continue;
        }
        // Woken by a change, a job's start or end, a stop, or the next deadline.
        auto until = TimeoutDeadline(now);
        if (scanning) {
            until = std::min(until, nextScan);
        }
        // Never longer than the safety net: whatever wake-up might still be missed costs one
        // interval, not the line.
        changed_.wait_for(lock, std::min(until, now + settings_.safetyNetInterval) - now);
    }
    Reap(lock);
}

}  // namespace vantor::line
