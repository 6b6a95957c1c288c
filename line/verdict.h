#pragma once
// What one loader's attempt came to, as an exit code and a sentence: the same codes as
// vantor-cli's, so that a line of loaders ends with the worst of them.

#include <cstdint>
#include <span>
#include <string>

#include "download/download_job.h"

namespace vantor::line {

enum Code : int {
    kOk = 0,
    kNotConfirmed = 1,
    kNoDevice = 3,
    kNoPermission = 4,
    kBadImage = 5,
    kDeviceFailed = 6,
    kCancelled = 7,
    kFileError = 8,
    kInternal = 9,
};

// "ok", "not-confirmed", "device-failed", ... as vantor-cli's JSON names them.
const char* ResultName(int code);

// The code a run of several loaders ends with: 0 only when every one is 0 (and there was at least
// one), otherwise the highest code among them. An empty run is kNoDevice.
int WorstCode(std::span<const int> codes);

// The code a run of several loaders with a report ends with: a loader that failed outweighs its
// record, so the worst of the loaders' own codes when any is not 0; kFileError when every loader
// was confirmed but a row of the report could not be written; otherwise WorstCode.
int LineExitCode(std::span<const int> codes, unsigned rowsNotWritten);

// Why the line ended a job from outside it.
enum class StopCause { None, Stopped, WriteTimeout, Failed };

struct JobEnd {
    DownloadOutcome outcome = DownloadOutcome::Aborted;
    DownloadDetails details;
    bool removed = false;  // the loader's interface had gone when the job ended
    StopCause cause = StopCause::None;
    std::string failure;  // set when the program itself failed during the job
    double writeTimeoutSeconds = 10;
    std::uint64_t bytesWritten = 0;
};

struct Verdict {
    int code = kOk;
    std::string message;
};

Verdict Judge(const JobEnd& end);

// "512 B", "110.2 KiB", "1.25 MiB": a byte count as the line's messages and tables show it.
std::string Bytes(std::uint64_t n);

}  // namespace vantor::line
