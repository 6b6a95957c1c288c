#pragma once
// How a job ends, as an exit code and a sentence: the one set of words for vantor-cli's flash and
// for each loader of a line.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "download/download_job.h"
#include "job/exit_code.h"

namespace vantor::job {

// Why a job was ended from outside it, by whoever watched it: the first cause only.
enum class StopCause { None, Stopped, WriteTimeout, Failed };

// What a single loader's flash adds to its job's end: given, the messages name the blocks, the
// signature and the time on success, the signature when it was not confirmed, and how many polls
// went unanswered; the line's shorter messages leave these out.
struct JobAccount {
    std::string signature;  // "0x1234ABCD"
    double seconds = 0;
};

struct JobEnd {
    DownloadOutcome outcome = DownloadOutcome::Aborted;
    DownloadDetails details;
    bool removed = false;  // the loader's interface had gone when the job ended
    StopCause cause = StopCause::None;
    std::string failure;       // set when the program itself failed during the job
    std::string watchFailure;  // why the watch failed (StopCause::Failed), when it is known
    double writeTimeoutSeconds = 10;
    std::uint64_t bytesWritten = 0;
    std::optional<JobAccount> account;
};

struct Verdict {
    int code = kExitOk;
    std::string message;
};

Verdict Judge(const JobEnd& end);

}  // namespace vantor::job
