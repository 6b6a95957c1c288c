#pragma once
// Watches a running flash job the way the dialog's rescans and Close do: the loader's presence
// becomes the connected flag, Ctrl-C sets cancel, and a block that keeps failing while the loader
// stays present sets cancel once the write timeout has passed without progress. A watcher that
// fails (out of memory) cancels the job too: unwatched, it could neither see a removal nor Ctrl-C.
// Told of device changes, it lists the devices when they change (and on a slow timer besides),
// and otherwise sleeps until the next write-timeout deadline; untold, it looks every 20 ms and
// lists every rescan interval.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "cli/frame/cli.h"
#include "cli/frame/console.h"
#include "cli/views/flash_progress.h"
#include "device/discovery.h"
#include "download/download_job.h"
#include "job/verdict.h"
#include "job/watch_rules.h"

namespace vantor::cli {

class JobWatch {
public:
    // Starts the watching thread (context.startThread; throws std::system_error when it can't).
    // changes: word of device changes, or null; it must outlive the watch. It is expected to
    // wake the watch on Ctrl-C too (as the system's source does); one that doesn't leaves Ctrl-C
    // to be seen at the slow timer.
    JobWatch(CliContext& context, Console& console, HidHost& host, LoaderInterface loader,
             JobFlags& flags, const FlashProgress& progress,
             std::chrono::duration<double> writeTimeout, DeviceChanges* changes = nullptr);
    ~JobWatch() { Stop(); }
    JobWatch(const JobWatch&) = delete;
    JobWatch& operator=(const JobWatch&) = delete;

    void Stop();

    job::StopCause cause() const { return latch_.cause(); }
    // Why the watcher failed (read once it has stopped).
    const std::string& failure() const { return failure_; }

private:
    void Run();
    void Check(std::chrono::steady_clock::time_point& nextScan, bool changed);
    // When the write timeout could run out at the earliest, if nothing happens before.
    std::chrono::steady_clock::time_point TimeoutDeadline(
        std::chrono::steady_clock::time_point now) const;

    CliContext& context_;
    Console& console_;
    HidHost& host_;
    LoaderInterface loader_;
    JobFlags& flags_;
    const FlashProgress& progress_;
    job::WriteTimeout writeTimeout_;
    DeviceChanges* changes_;
    job::ScanPace pace_;
    job::StopLatch latch_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool changed_ = false;  // told since the last look
    std::string failure_;
    std::thread thread_;
};

}  // namespace vantor::cli
