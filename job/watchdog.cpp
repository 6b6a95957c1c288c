#include "job/watchdog.h"

#include <algorithm>
#include <new>

namespace vantor::job {

Watchdog::Watchdog(HidHost& host, WatchSettings settings, WatchEvents* events)
    : host_(host),
      settings_(std::move(settings)),
      events_(events),
      writeTimeout_{
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings_.writeTimeout)},
      pace_{settings_.changes != nullptr, settings_.rescanInterval, settings_.safetyNetInterval},
      waiter_(settings_.changes) {
    thread_ = settings_.startThread([this] { Run(); });
}

std::shared_ptr<WatchedJob> Watchdog::Watch(const Target& target, const Progress& progress) {
    auto job = std::make_shared<WatchedJob>(target, progress);
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(job);
        if (failed_ || stopping_) {
            job->stop.Cancel(failed_ ? StopCause::Failed : StopCause::Stopped);
        }
    }
    waiter_.Wake();  // a listing may be due now, and a deadline is nearer
    return job;
}

void Watchdog::Release(const std::shared_ptr<WatchedJob>& job) {
    std::lock_guard lock(mutex_);
    jobs_.remove(job);
}

void Watchdog::KeepListing(bool keep) {
    {
        std::lock_guard lock(mutex_);
        keepListing_ = keep;
    }
    waiter_.Wake();
}

void Watchdog::RequestStop() {
    EndAll(StopCause::Stopped);
    waiter_.Wake();
}

void Watchdog::Stop() {
    quit_.store(true);
    waiter_.Wake();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool Watchdog::Failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

std::string Watchdog::Failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

bool Watchdog::EndAll(StopCause why) {
    std::lock_guard lock(mutex_);
    if (why == StopCause::Stopped) {
        stopping_ = true;
    }
    bool any = false;
    for (const auto& job : jobs_) {
        any = job->stop.Cancel(why) || any;
    }
    return any;
}

void Watchdog::Fail(const char* why) noexcept {
    try {
        std::lock_guard lock(mutex_);
        failed_ = true;
        failure_ = why;
    } catch (const std::exception&) {
        // The reason could not be kept: the jobs still end, without it.
    }
    EndAll(StopCause::Failed);
    try {
        TellEvents([&](WatchEvents& e) { e.Failed(why); });
    } catch (const std::exception&) {
        // Nobody heard: the jobs' own ends say it.
    }
}

template <typename Tell>
void Watchdog::TellEvents(Tell tell) {
    if (events_) {
        tell(*events_);
    }
}

void Watchdog::Run() noexcept {
    // The first listing comes at once: a change may have come before the waiter listened.
    SteadyTime nextListing{};
    bool changed = false;
    while (!quit_.load()) {
        std::chrono::steady_clock::duration sleep = pace_.Tick();
        try {
            Look(nextListing, changed);
            sleep = SleepFor(nextListing);
        } catch (const std::bad_alloc&) {
            Fail("out of memory");
        } catch (const std::exception& e) {
            Fail(e.what());
        }
        if (quit_.load()) {
            break;
        }
        // A change told while no listing was due waits for the next one that is.
        changed = waiter_.WaitFor(sleep) || changed;
    }
}

void Watchdog::Look(SteadyTime& nextListing, bool& changed) {
    if (settings_.interrupted && settings_.interrupted() && EndAll(StopCause::Stopped)) {
        TellEvents([](WatchEvents& e) { e.Interrupted(); });
    }
    const auto now = settings_.clock();
    bool due = false;
    {
        std::lock_guard lock(mutex_);
        due = !failed_ && (!jobs_.empty() || (keepListing_ && !stopping_));
    }
    if (due && (changed || now >= nextListing)) {
        changed = false;
        const bool whole = List();
        // A listing that could not tell about every loader is made again soon, told or not.
        nextListing = pace_.NextListing(settings_.clock(), whole);
    }
    CheckTimeouts(now);
}

bool Watchdog::List() {
    std::map<HidPath, std::string> known;
    {
        std::lock_guard lock(mutex_);
        known = knownPorts_;
        for (const auto& job : jobs_) {
            known.emplace(job->target.path, job->target.port);
        }
    }
    const LoaderListing listing = ListLoaders(host_);
    const Sighting seen = Place(listing, known);
    std::vector<Target> removed;
    {
        std::lock_guard lock(mutex_);
        for (const auto& job : jobs_) {
            // Once gone, gone for the rest of the job: a loader plugged in again has lost the
            // blocks it was sent and its old handles are dead, so the job ends as removed at its
            // next checkpoint however soon the loader is back.
            if (seen.Holds(job->target) == false && job->flags.connected.exchange(false)) {
                removed.push_back(job->target);
            }
        }
        if (listing.listed) {
            std::map<HidPath, std::string> ports;
            for (const auto& [port, target] : seen.byPort) {
                ports.emplace(target.path, port);
            }
            if (!seen.whole) {
                ports.merge(knownPorts_);  // those this listing could not place stay as they were
            }
            knownPorts_ = std::move(ports);
        }
    }
    for (const auto& target : removed) {
        TellEvents([&](WatchEvents& e) { e.Removed(target); });
    }
    if (listing.listed && settings_.afterListing) {
        settings_.afterListing(seen);
    }
    return seen.whole;
}

void Watchdog::CheckTimeouts(SteadyTime now) {
    std::vector<Target> ended;
    {
        std::lock_guard lock(mutex_);
        for (const auto& job : jobs_) {
            if (job->progress.Writing() &&
                writeTimeout_.Expired(job->progress.LastProgress(), now) &&
                job->stop.Cancel(StopCause::WriteTimeout)) {
                ended.push_back(job->target);
            }
        }
    }
    for (const auto& target : ended) {
        TellEvents([&](WatchEvents& e) { e.WriteTimedOut(target); });
    }
}

std::chrono::steady_clock::duration Watchdog::SleepFor(SteadyTime nextListing) const {
    if (!waiter_.Listening()) {
        return pace_.Tick();
    }
    // Woken by a change, a job watched, a stop, or the next deadline; never longer than the
    // safety net, so whatever wake-up might still be missed costs one interval, not the job.
    const auto now = settings_.clock();
    auto until = now + settings_.safetyNetInterval;
    std::lock_guard lock(mutex_);
    if (!failed_ && (!jobs_.empty() || (keepListing_ && !stopping_))) {
        until = std::min(until, nextListing);
    }
    for (const auto& job : jobs_) {
        if (job->stop.cause() != StopCause::None) {
            continue;  // ending already
        }
        if (!job->progress.Writing()) {
            // A job not writing yet starts no earlier than now.
            until = std::min(until, writeTimeout_.Deadline(now));
            continue;
        }
        // A block is dated by the first look that sees it: a look every quarter of the timeout
        // keeps a stalled job from ending much later than its deadline.
        until = std::min({until, writeTimeout_.Deadline(job->progress.LastProgress()),
                          now + writeTimeout_.limit / 4});
    }
    return std::max(until - now, std::chrono::steady_clock::duration::zero());
}

}  // namespace vantor::job
