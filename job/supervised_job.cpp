/*
 * Takes one loader from opening to verdict and puts whatever happens into a JobResult. Attempt
 * opens the device, asks its version, calls the ready hook, downloads and has the end judged.
 * RunSupervisedJob wraps it, turns exceptions into a result and reads the byte counts and the time
 * from the shared progress. The flags and the stop in inputs.job can change while this runs, so
 * they are read again at each stage.
 */
#include "job/supervised_job.h"

#include <new>
#include <system_error>
#include <thread>

#include "device/loader_device.h"
#include "device/text.h"
#include "job/verdict.h"

namespace vantor::job {
namespace {

std::string Parenthesised(const std::string& text) {
    return text.empty() ? std::string() : " (" + text + ")";
}

// Before anything was written: why the job goes no further, if it doesn't.
bool EndedBeforeTheJob(const JobInputs& inputs, const JobSettings& settings, bool ready,
                       JobResult& result) {
    const JobFlags& flags = inputs.job.flags;
    const std::string nothing = settings.wording == Wording::Flash
                                    ? "nothing was written to the loader."
                                    : "nothing was written.";
    // The order decides when several causes hold: a failed watch comes before a lost loader, and a
    // lost loader before a cancel.
    if (inputs.job.stop.cause() == StopCause::Failed) {
        result.code = kExitInternal;
        result.message = "The job could no longer be watched" +
                         Parenthesised(inputs.watchdog.Failure()) + ": " + nothing;
    } else if (!flags.connected.load()) {
        // Gone while it was opened and asked its version, whether or not a stop came too.
        result.code = kExitDeviceFailed;
        result.message = "Device lost before the job began: " + nothing;
    } else if (!ready || flags.cancel.load()) {
        result.code = kExitCancelled;
        result.message = "Cancelled before the job began: " + nothing;
    } else {
        return false;
    }
    return true;
}

// Opens the loader, trying again while a just-plugged one settles; true when it could.
bool Open(const JobInputs& inputs, const JobSettings& settings, LoaderDevice& device,
          JobResult& result) {
    const Target& target = inputs.job.target;
    // A loader the listing already found closed to this user is not tried; the listing's own error
    // is reported.
    if (!target.accessible) {
        result.code = kExitNoPermission;
        result.message =
            "This user may not open the loader" + Parenthesised(target.openError.message) + ".";
        result.openFailed = target.openError;
        return false;
    }
    const JobFlags& flags = inputs.job.flags;
    InterfaceLink link = LinkInterface(device, target.path);
    // The first open is not counted as a retry: with linkRetries 3 and a pause of 100 ms there are
    // up to 4 opens and 300 ms of pauses. A refusal for lack of permission ends the loop at once,
    // since waiting is meant for a loader that is still settling.
    for (int tries = 0;
         !link.Complete() && !link.error.permissionDenied && tries < settings.linkRetries &&
         !flags.cancel.load() && flags.connected.load();
         ++tries) {
        std::this_thread::sleep_for(settings.linkPause);
        link = LinkInterface(device, target.path);
    }
    if (link.Complete()) {
        return true;
    }
    const HidOpenError& why = link.error;
    result.code = why.permissionDenied ? kExitNoPermission : kExitNoDevice;
    result.message = std::string(why.permissionDenied ? "This user may not open the loader"
                                                      : "The loader could not be opened") +
                     Parenthesised(why.message) + ".";
    result.openFailed = why;
    return false;
}

void Attempt(const JobInputs& inputs, const JobSettings& settings, JobResult& result) {
    LoaderDevice device(inputs.host);
    if (!Open(inputs, settings, device, result)) {
        return;
    }
    // No answer is not a failure: firmwareBefore stays empty and the job goes on.
    if (const auto version = ReadFirmwareVersion(device)) {
        result.firmwareBefore = WideToUtf8(*version);
    }
    // A missing hook counts as ready. The flags are looked at after the hook returns, so a cancel
    // or a removal during it still stops the job before anything is written.
    const bool ready = !settings.ready || settings.ready(result.firmwareBefore);
    if (EndedBeforeTheJob(inputs, settings, ready, result)) {
        return;
    }
    WatchedJob& job = inputs.job;
    // Set before the download starts, because RunSupervisedJob reads it after an exception to tell
    // whether the job had begun.
    job.flags.running.store(true);
    JobEnd end;
    end.writeTimeoutSeconds = settings.writeTimeout.count();
    DownloadJob download{inputs.image, device, job.flags, inputs.events, settings.retryPause};
    if (inputs.patches && !inputs.patches->Empty()) {
        download.patches = inputs.patches;
    }
    result.jobRan = true;
    end.outcome = RunDownloadJobReportingFailure(download, end.details, end.failure);
    // Read after the download has returned, so that a removal or a stop that ended it is included.
    end.removed = !job.flags.connected.load();
    end.cause = job.stop.cause();
    if (end.cause == StopCause::Failed) {
        end.watchFailure = inputs.watchdog.Failure();
    }
    end.bytesWritten = job.progress.BytesWritten();
    const double seconds =
        std::chrono::duration<double>(settings.clock() - job.progress.Started()).count();
    // The account does two things: it carries the signature and time, and its presence makes Judge
    // choose the longer sentences.
    if (settings.wording == Wording::Flash) {
        end.account = JobAccount{settings.signature, seconds};
    }
    const Verdict verdict = Judge(end);
    result.code = verdict.code;
    result.message = verdict.message;
    result.outcome = end.outcome;
    result.details = end.details;
}

// The sentence for what was thrown.
std::string Thrown(Wording wording, const std::exception* e, bool outOfMemory) {
    const bool flash = wording == Wording::Flash;
    if (outOfMemory) {
        return flash ? "Out of memory: vantor-cli could not get the memory it needed."
                     : "Out of memory.";
    }
    if (!e) {
        return "Failed.";
    }
    return flash ? std::string("The program failed: ") + e->what() + "."
                 : std::string("The program failed (") + e->what() + ").";
}

}  // namespace

JobResult RunSupervisedJob(const JobInputs& inputs, const JobSettings& settings) noexcept {
    JobResult result;
    // Starts true and is cleared only once Attempt has returned, so every catch leaves it true
    // without setting it.
    bool thrown = true;
    try {
        try {
            Attempt(inputs, settings, result);
            thrown = false;
        } catch (const std::bad_alloc&) {
            result.message = Thrown(settings.wording, nullptr, true);
        } catch (const std::exception& e) {
            result.message = Thrown(settings.wording, &e, false);
        } catch (...) {
            result.message = Thrown(settings.wording, nullptr, false);
        }
    } catch (...) {
        // The sentence itself could not be made.
        result.message = "Out of memory.";
    }
    const WatchedJob& job = inputs.job;
    // An exception overrides any code Attempt had set; what else it had filled in, such as
    // firmwareBefore, is kept.
    if (thrown) {
        result.code = kExitInternal;
        result.jobRan = job.flags.running.load();
    }
    // What the job had written counts, however it ended.
    result.bytesWritten = job.progress.BytesWritten();
    result.bytesSkipped = job.progress.BytesSkipped();
    // The function is noexcept, so an exception from the clock would end the program if it got out
    // of here.
    try {
        result.seconds =
            std::chrono::duration<double>(settings.clock() - job.progress.Started()).count();
    } catch (...) {
        // A clock that throws leaves the time at 0.
    }
    return result;
}

}  // namespace vantor::job
