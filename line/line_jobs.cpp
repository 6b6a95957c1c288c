// Each attempt's run on its own thread, its one result and its one row.

#include <new>

#include "device/text.h"
#include "job/supervised_job.h"
#include "line/line_job.h"
#include "line/production_line.h"

namespace vantor::line {
namespace {

// A loader just plugged in is listed a moment before its interface can be opened (the system is
// still setting it up): in watch mode that is no failed attempt yet. Tried again for a few
// seconds while the listings still see it and nobody asked to stop.
constexpr int kLinkRetries = 30;
constexpr std::chrono::milliseconds kLinkPause{100};

}  // namespace

// Whatever the attempt throws ends it with kExitInternal: nothing may end the job's thread before
// its one result is in, or the line would wait for it for ever.
void ProductionLine::Run(Job& job) noexcept {
    Notify([&](LineObserver& o) { o.Started(job.target); });
    PortResult result;
    PatchedBlocks patches;  // the unit's own image over the line's: its serial
    std::optional<UnitPlan> plan;
    std::optional<BookRefusal> refused;
    try {
        job::JobSettings settings;
        {
            std::lock_guard lock(mutex_);
            settings.linkRetries = watching_ ? kLinkRetries : 0;
        }
        settings.linkPause = kLinkPause;
        settings.writeTimeout = settings_.writeTimeout;
        settings.clock = settings_.clock;
        if (settings_.book) {
            settings.ready = [&](const std::optional<std::string>& firmwareBefore) {
                return BeginUnit(job, firmwareBefore, patches, plan, refused);
            };
        }
        job::JobInputs inputs{host_, image_, *watchdog_, *job.watched, job.progress};
        inputs.patches = &patches;
        const job::JobResult r = job::RunSupervisedJob(inputs, settings);
        result.firmwareBefore = r.firmwareBefore;
        result.code = r.code;
        result.message = r.message;
        result.jobRan = r.jobRan;
        result.outcome = r.outcome;
        result.details = r.details;
        result.bytesWritten = r.bytesWritten;
        result.bytesSkipped = r.bytesSkipped;
        if (refused) {
            result.code = refused->code;
            result.message = refused->message;
        }
    } catch (const std::exception&) {
        // The job's settings or its result could not be made (out of memory).
        result.code = kExitInternal;
        result.message = "Out of memory.";
        result.bytesWritten = job.progress.BytesWritten();
        result.bytesSkipped = job.progress.BytesSkipped();
    }
    if (plan) {
        EndUnit(*plan, result);
    }
    Finish(job, std::move(result));
}

bool ProductionLine::BeginUnit(Job& job, const std::optional<std::string>& firmwareBefore,
                               PatchedBlocks& patches, std::optional<UnitPlan>& plan,
                               std::optional<BookRefusal>& refused) noexcept {
    try {
        {
            // Another unit's row failed meanwhile: this one is not begun.
            std::lock_guard lock(mutex_);
            if (closed_ && recordFailure_) {
                return false;
            }
        }
        BookRefusal why;
        plan = settings_.book->Begin(job.target, firmwareBefore, patches, why);
        if (!plan) {
            refused = why;
            std::lock_guard lock(mutex_);
            CloseLocked(why.message);
        } else if (!patches.Empty()) {
            job.progress.SetBytesToWrite(ImageBytesToWrite(image_, patches));
        }
    } catch (const std::exception&) {
        refused = BookRefusal{kExitInternal, "Out of memory: nothing was written."};
        plan.reset();
    }
    if (!plan) {
        changed_.notify_all();
    }
    return plan.has_value();
}

void ProductionLine::EndUnit(const UnitPlan& plan, PortResult& result) noexcept {
    try {
        result.serial = plan.serial;
        std::string why;
        if (settings_.book->End(plan, result, why)) {
            return;
        }
        const std::string said = "The station record could not take the unit's end (" + why + ")";
        if (result.code == kExitOk) {
            // Flashed, but a unit is only confirmed on record.
            result.code = kExitRecord;
            result.message = said +
                             ": the unit is not counted as confirmed; no further unit is "
                             "started.";
        } else {
            result.message += " " + said + ".";
        }
        {
            std::lock_guard lock(mutex_);
            CloseLocked(said + ".");
        }
        changed_.notify_all();
    } catch (const std::exception&) {
        std::lock_guard lock(mutex_);
        CloseLocked("Out of memory.");
    }
}

void ProductionLine::StartFailed(Job& job) noexcept {
    PortResult result;
    result.code = kExitInternal;
    try {
        result.message = "A thread could not be started: nothing was written to the loader.";
    } catch (const std::exception&) {
        // The result goes without its sentence.
    }
    Finish(job, std::move(result));
}

void ProductionLine::WriteRow(const PortResult& result) noexcept {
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

void ProductionLine::Finish(Job& job, PortResult result) noexcept {
    // From here on the watchdog leaves the job alone: the job may go once its result is in.
    watchdog_->Release(job.watched);
    try {
        result.target = job.target;
        result.attempt = job.attempt;
        result.seconds =
            std::chrono::duration<double>(settings_.clock() - job.progress.Started()).count();
        result.time = IsoTime(std::chrono::system_clock::now());
        if (settings_.report) {
            WriteRow(result);
        }
        Notify([&](LineObserver& o) { o.Finished(result); });
        // The result and the end of its job in one step: nobody may see the one without the
        // other (a tally would count a job that has its result as still running).
        std::lock_guard lock(mutex_);
        const bool confirmed = result.code == kExitOk;
        results_.push_back(std::move(result));
        job.ended = true;
        ++activity_;
        if (confirmed &&
            ++confirmed_ + settings_.confirmedBefore >= settings_.unitLimit.value_or(UINT64_MAX)) {
            CloseLocked(std::nullopt);
        }
    } catch (const std::exception&) {
        // The result could not be kept (out of memory): the exit code still says so.
        std::lock_guard lock(mutex_);
        resultLost_ = true;
        job.ended = true;
        ++activity_;
    }
    changed_.notify_all();
}

// The lock is let go while joining: a thread that has ended its job only has its return left.
void ProductionLine::Reap() {
    std::list<std::unique_ptr<Job>> done;
    {
        std::lock_guard lock(mutex_);
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if ((*it)->ended) {
                done.push_back(std::move(*it));
                it = jobs_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& job : done) {
        if (job->thread.joinable()) {
            job->thread.join();
        }
    }
}

}  // namespace vantor::line
