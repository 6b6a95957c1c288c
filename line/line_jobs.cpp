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
    try {
        job::JobSettings settings;
        {
            std::lock_guard lock(mutex_);
            settings.linkRetries = watching_ ? kLinkRetries : 0;
        }
        settings.linkPause = kLinkPause;
        settings.writeTimeout = settings_.writeTimeout;
        settings.clock = settings_.clock;
        const job::JobResult r = job::RunSupervisedJob(
            {host_, image_, *watchdog_, *job.watched, job.progress}, settings);
        result.firmwareBefore = r.firmwareBefore;
        result.code = r.code;
        result.message = r.message;
        result.jobRan = r.jobRan;
        result.outcome = r.outcome;
        result.details = r.details;
        result.bytesWritten = r.bytesWritten;
        result.bytesSkipped = r.bytesSkipped;
    } catch (const std::exception&) {
        // The job's settings or its result could not be made (out of memory).
        result.code = kExitInternal;
        result.message = "Out of memory.";
        result.bytesWritten = job.progress.BytesWritten();
        result.bytesSkipped = job.progress.BytesSkipped();
    }
    Finish(job, std::move(result));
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
