#include "cli/job_watch.h"

#include <algorithm>
#include <new>
#include <utility>

#include "cli/frame/json.h"
#include "cli/session/loader_session.h"

namespace vantor::cli {

JobWatch::JobWatch(CliContext& context, Console& console, HidHost& host, LoaderInterface loader,
                   JobFlags& flags, const FlashProgress& progress,
                   std::chrono::duration<double> writeTimeout, DeviceChanges* changes)
    : context_(context),
      console_(console),
      host_(host),
      loader_(std::move(loader)),
      flags_(flags),
      progress_(progress),
      writeTimeout_{std::chrono::duration_cast<std::chrono::steady_clock::duration>(writeTimeout)},
      changes_(changes),
      pace_{changes != nullptr, context.rescanInterval, context.safetyNetInterval},
      latch_(flags),
      thread_(context.startThread([this] { Run(); })) {}

void JobWatch::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void JobWatch::Run() {
    const DeviceChanges::Subscription subscription =
        job::WakeOnChange(changes_, mutex_, wake_, changed_);
    const auto tick = pace_.Tick();
    // Told of changes, it lists once at once: one may have come before it listened.
    auto nextScan = context_.clock() + (changes_ ? std::chrono::steady_clock::duration::zero()
                                                 : context_.rescanInterval);
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (changes_) {
            const auto now = context_.clock();
            wake_.wait_for(lock, std::min(nextScan, TimeoutDeadline(now)) - now,
                           [&] { return stop_ || changed_; });
        } else {
            wake_.wait_for(lock, tick);
        }
        if (stop_) {
            break;
        }
        const bool changed = std::exchange(changed_, false);
        lock.unlock();
        try {
            Check(nextScan, changed);
        } catch (const std::bad_alloc&) {
            failure_ = "out of memory";
            latch_.Cancel(job::StopCause::Failed);
            lock.lock();
            break;
        } catch (const std::exception& e) {
            failure_ = e.what();
            latch_.Cancel(job::StopCause::Failed);
            lock.lock();
            break;
        }
        lock.lock();
    }
}

std::chrono::steady_clock::time_point JobWatch::TimeoutDeadline(
    std::chrono::steady_clock::time_point now) const {
    if (latch_.cause() != job::StopCause::None) {
        return std::chrono::steady_clock::time_point::max();  // the job is ending already
    }
    return writeTimeout_.Deadline(progress_.Writing() ? progress_.LastProgress() : now);
}

void JobWatch::Check(std::chrono::steady_clock::time_point& nextScan, bool changed) {
    if (Interrupted(context_) && latch_.Cancel(job::StopCause::Stopped)) {
        console_.Info("Cancelling: the job ends at its next checkpoint.");
        console_.Json(JsonLine({{"event", "cancel"}, {"reason", "interrupt"}}));
    }
    const auto now = context_.clock();
    if (changed || now >= nextScan) {
        // The job stays on the loader it started on: it never moves to another one that the
        // table would pick, nor onto the same one after a replug, which has lost what it
        // received and whose old handles are dead. So a loader seen gone stays gone for this
        // job, which ends as removed at its next checkpoint, however soon it is back. A
        // listing that can't tell leaves the flag as it was.
        const std::optional<bool> present = LoaderPresent(host_, loader_);
        if (present && !*present && flags_.connected.load()) {
            flags_.connected.store(false);
            console_.Info("The loader was removed.");
            console_.Json(JsonLine({{"event", "device"}, {"connected", false}}));
        }
        // A listing that could not tell is made again soon, changes told or not.
        nextScan = pace_.NextListing(context_.clock(), present.has_value());
    }
    if (progress_.Writing() && writeTimeout_.Expired(progress_.LastProgress(), now) &&
        latch_.Cancel(job::StopCause::WriteTimeout)) {
        console_.Info("No block could be written for the write timeout: ending the job.");
        console_.Json(JsonLine({{"event", "cancel"}, {"reason", "write-timeout"}}));
    }
}

}  // namespace vantor::cli
