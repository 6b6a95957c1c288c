#pragma once
// The one thread that watches running jobs, for flash's one loader and the line's many: it lists
// the devices (when told they changed, and on a slow timer besides; untold, on a quick one) so
// that each job hears its loader has gone, ends a job whose block keeps failing once the write
// timeout has passed, and passes a stop on to every job. A watcher that fails (out of memory)
// ends all its jobs: unwatched, they could neither see a removal nor a stop.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/device_changes.h"
#include "device/hid_host.h"
#include "job/change_waiter.h"
#include "job/progress.h"
#include "job/target.h"
#include "job/watch_rules.h"

namespace vantor::job {

using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// One job as the watchdog sees it. Its flags are the job's own: the download runs with them.
struct WatchedJob {
    WatchedJob(Target t, const Progress& p) : target(std::move(t)), progress(p) {
        flags.connected.store(true);
    }
    const Target target;
    const Progress& progress;
    JobFlags flags;
    StopLatch stop{flags};  // the first cause that ended the job from outside it
};

// What the watchdog tells, from its thread, one call at a time.
class WatchEvents {
public:
    virtual ~WatchEvents() = default;
    // A listing no longer found the job's loader.
    virtual void Removed(const Target&) {}
    // The job is ended: no block could be written for the write timeout.
    virtual void WriteTimedOut(const Target&) {}
    // settings.interrupted said so: every job is ended.
    virtual void Interrupted() {}
    // The watch failed (why): every job is ended with StopCause::Failed.
    virtual void Failed(const std::string& /*why*/) {}
};

struct WatchSettings {
    // Word of device changes (it must outlive the watchdog): the devices are listed when they
    // change and every safetyNetInterval besides, sleeping in between until the next write
    // timeout's deadline. Null: a look every 20 ms (or rescanInterval when shorter) and a listing
    // every rescanInterval.
    DeviceChanges* changes = nullptr;
    std::chrono::steady_clock::duration rescanInterval = std::chrono::milliseconds(250);
    std::chrono::steady_clock::duration safetyNetInterval = std::chrono::seconds(2);
    std::chrono::duration<double> writeTimeout{kDefaultWriteTimeout};
    Clock clock = [] { return std::chrono::steady_clock::now(); };
    ThreadStarter startThread = [](std::function<void()> run) {
        return std::thread(std::move(run));
    };
    // Asked at every look, when given: a stop from outside (Ctrl-C) that nobody else passes on.
    std::function<bool()> interrupted;
    // Called after every listing that could be made, on the watching thread, with no lock of the
    // watchdog held (it may Watch and Release jobs): the line's own work on a listing.
    std::function<void(const Sighting&)> afterListing;
};

class Watchdog {
public:
    // Starts the watching thread (settings.startThread; throws std::system_error when it can't).
    // The host and the events must outlive the watchdog.
    Watchdog(HidHost& host, WatchSettings settings, WatchEvents* events = nullptr);
    ~Watchdog() { Stop(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Watches a job on target from now until Release. A job watched once a stop was asked for, or
    // the watch failed, is ended at once with that cause.
    std::shared_ptr<WatchedJob> Watch(const Target& target, const Progress& progress);
    // The job has ended: once this returns the watchdog no longer touches it or its progress.
    void Release(const std::shared_ptr<WatchedJob>& job);
    // Lists with no job to watch too (the line waiting for loaders to be plugged in).
    void KeepListing(bool keep);
    // Ends every job watched now or later, with StopCause::Stopped.
    void RequestStop();
    // Ends the watching thread; the jobs are no longer watched.
    void Stop();

    bool Failed() const;
    std::string Failure() const;  // why the watch failed, when it did

private:
    void Run() noexcept;
    // One look: the stop from outside, a listing when one is due, the write timeouts.
    void Look(SteadyTime& nextListing, bool& changed);
    // A listing: the jobs whose loader has gone, then the line's own work. False when it could not
    // tell about every loader.
    bool List();
    void CheckTimeouts(SteadyTime now);
    std::chrono::steady_clock::duration SleepFor(SteadyTime nextListing) const;
    // Ends every job with why; true when some job had no cause yet.
    bool EndAll(StopCause why);
    void Fail(const char* why) noexcept;
    template <typename Tell>
    void TellEvents(Tell tell);

    HidHost& host_;
    WatchSettings settings_;
    WatchEvents* events_;
    WriteTimeout writeTimeout_;
    ScanPace pace_;
    ChangeWaiter waiter_;

    mutable std::mutex mutex_;
    std::list<std::shared_ptr<WatchedJob>> jobs_;
    std::map<HidPath, std::string> knownPorts_;  // the ports of the last listing's interfaces
    bool keepListing_ = false;
    bool stopping_ = false;
    bool failed_ = false;
    std::string failure_;

    std::atomic<bool> quit_{false};
    std::thread thread_;
};

}  // namespace vantor::job
