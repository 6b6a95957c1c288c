/*
 * Flashes many loaders at once, with one Job and one thread per attempt, and gathers their
 * results, tally and exit code. A job passes the checks in StartLocked, is put under the watchdog
 * and runs on its own thread until Finish marks it ended; Reap later joins and drops it. mutex_
 * guards the jobs, results and flags shared by callers, job threads and the watching thread, and
 * changed_ wakes the waiters. A stop, a close or a failed watch bars new jobs, while those running
 * still go to their end.
 */
#include "line/production_line.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "line/line_job.h"

namespace vantor::line {

unsigned PortPercent(const PortStatus& s) {
    return job::WholePercent(s.bytesWritten, s.bytesToWrite, s.phase);
}

ProductionLine::ProductionLine(HidHost& host, std::span<const std::uint8_t> image,
                               LineSettings settings, LineObserver* observer)
    : host_(host),
      image_(image),
      settings_(std::move(settings)),
      observer_(observer),
      ear_(std::make_unique<Ear>(*this)) {
    job::WatchSettings watch;
    watch.changes = settings_.changes;
    watch.rescanInterval = settings_.rescanInterval;
    watch.safetyNetInterval = settings_.safetyNetInterval;
    watch.writeTimeout = settings_.writeTimeout;
    watch.clock = settings_.clock;
    watch.startThread = settings_.startThread;
    watch.afterListing = [this](const job::Sighting& seen) { AfterListing(seen); };
    // The watching thread starts inside this constructor, so ear_ must exist already; no listing
    // is made until a job is watched or KeepListing asks for it.
    watchdog_ = std::make_unique<job::Watchdog>(host_, std::move(watch), ear_.get());
}

// Wait returns once the jobs are marked ended, though their threads may still be returning, so
// they are joined here. The watchdog stops first: after that no listing can start a job while
// jobs_ is read without the lock.
ProductionLine::~ProductionLine() {
    RequestStop();
    Wait();
    watchdog_->Stop();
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

// True means the job was added, even when its thread could not start: the caller must then check
// startFailed.
bool ProductionLine::StartLocked(const Target& target, std::unique_lock<std::mutex>&) {
    if (stopping_.load() || closed_) {
        return false;
    }
    // A job may only start when its unit could still count: the others running may all end
    // confirmed. A loader left waiting is taken at a later listing, once a job failed.
    if (settings_.unitLimit) {
        const auto running = static_cast<std::uint64_t>(std::count_if(
            jobs_.begin(), jobs_.end(), [](const std::unique_ptr<Job>& j) { return !j->ended; }));
        // With a limit of 10, 7 confirmed before, 1 confirmed now and 2 running, 10 >= 10 refuses;
        // if one of the two fails, 9 leaves room.
        if (settings_.confirmedBefore + confirmed_ + running >= *settings_.unitLimit) {
            return false;
        }
    }
    // One job per loader: one on this interface, or on this port under another path (the
    // loader seen through another transport), is the loader's job.
    if (std::any_of(jobs_.begin(), jobs_.end(), [&](const std::unique_ptr<Job>& j) {
            return !j->ended && (j->target.path == target.path || j->target.port == target.port);
        })) {
        return false;
    }
    const unsigned attempt = ++attempts_[target.port];
    auto job = std::make_unique<Job>(target, attempt, image_, settings_.clock);
    // The watchdog keeps a reference to the progress inside the Job, so the Job must live until
    // Release.
    job->watched = watchdog_->Watch(job->target, job->progress);
    try {
        jobs_.push_back(std::move(job));
    } catch (const std::exception&) {
        watchdog_->Release(job->watched);  // the job goes before the watchdog could look at it
        throw;
    }
    Job& added = *jobs_.back();
    ++activity_;
    changed_.notify_all();  // WaitForActivity looks at the new job
    try {
        // Started under the lock: Finish needs it to mark the job ended, so Reap cannot meet the
        // job before its thread is stored.
        added.thread = settings_.startThread([this, &added] { Run(added); });
    } catch (const std::system_error&) {
        // Told once the lock is let go (see Start and AfterListing).
        added.startFailed = true;
    }
    return true;
}

bool ProductionLine::Start(const Target& target) {
    Reap();
    std::unique_lock lock(mutex_);
    if (!StartLocked(target, lock)) {
        return false;
    }
    Job& job = *jobs_.back();
    if (job.startFailed) {
        // StartFailed goes through Finish, which takes mutex_ itself and would deadlock here. The
        // job is not ended yet, so Reap leaves it in place meanwhile.
        lock.unlock();
        StartFailed(job);
    }
    return true;
}

void ProductionLine::Watch() {
    {
        std::lock_guard lock(mutex_);
        watching_ = true;
    }
    watchdog_->KeepListing(true);
    changed_.notify_all();
}

void ProductionLine::RequestStop() {
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true);
        ++activity_;
    }
    // Every job running now ends at its next checkpoint; no other starts.
    watchdog_->RequestStop();
    changed_.notify_all();
}

void ProductionLine::WatchFailed() {
    {
        std::lock_guard lock(mutex_);
        scanFailed_ = true;
        // Only new jobs need barring here: the watchdog cancels the running ones before it tells
        // its ear.
        stopping_.store(true);
    }
    changed_.notify_all();  // a watch with no job running ends now
}

// The first reason stays. Without one, as when the unit limit is reached, the line closes with no
// record failure for ExitCode to add.
void ProductionLine::CloseLocked(std::optional<std::string> why) {
    closed_ = true;
    if (why && !recordFailure_) {
        recordFailure_ = std::move(why);
    }
    ++activity_;
}

bool ProductionLine::DoneLocked() const {
    return (!watching_ || stopping_.load() || closed_) &&
           std::all_of(jobs_.begin(), jobs_.end(),
                       [](const std::unique_ptr<Job>& j) { return j->ended; });
}

bool ProductionLine::WaitFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return DoneLocked(); });
}

// A caller passes back the count it last got, so a change between two calls returns at once
// instead of being missed. A timeout updates seen too.
bool ProductionLine::WaitForActivity(std::chrono::steady_clock::duration timeout,
                                     std::uint64_t& seen) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return DoneLocked() || activity_ != seen; });
    seen = activity_;
    return DoneLocked();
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
        const job::Progress& progress = job->progress;
        PortStatus s;
        s.target = job->target;
        s.phase = progress.phase();
        s.bytesWritten = progress.BytesWritten();
        s.bytesSkipped = progress.BytesSkipped();
        s.bytesToWrite = progress.BytesToWrite();
        s.seconds = std::chrono::duration<double>(now - progress.Started()).count();
        s.connected = job->watched->flags.connected.load();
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
    // Finish stores the result and sets ended under one lock, so an attempt is not counted twice
    // while its job waits for Reap.
    for (const auto& job : jobs_) {
        tally.running += job->ended ? 0 : 1;
    }
    return tally;
}

bool ProductionLine::ScanFailed() const {
    std::lock_guard lock(mutex_);
    return scanFailed_;
}

std::optional<std::string> ProductionLine::RecordFailure() const {
    std::lock_guard lock(mutex_);
    return recordFailure_;
}

std::uint64_t ProductionLine::Confirmed() const {
    std::lock_guard lock(mutex_);
    return confirmed_;
}

int ProductionLine::ExitCode() const {
    std::lock_guard lock(mutex_);
    std::vector<int> codes;
    for (const auto& r : results_) {
        codes.push_back(r.code);
    }
    // A lost result or a failed watch may have no entry in results_, so a code is added for it.
    if (resultLost_ || scanFailed_) {
        codes.push_back(kExitInternal);
    }
    if (recordFailure_) {
        codes.push_back(job::kExitRecord);
    }
    return LineExitCode(codes, reportFailed_ ? 1 : 0);
}

}  // namespace vantor::line
