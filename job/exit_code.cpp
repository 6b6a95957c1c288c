/*
 * Names the exit codes and folds several loaders' codes into one. The fold takes the highest
 * number, so the enum's values are also a ranking, and renumbering them changes what a mixed run
 * reports.
 */
#include "job/exit_code.h"

#include <algorithm>

namespace vantor::job {

const char* ResultName(int code) {
    switch (code) {
        case kExitOk:
            return "ok";
        case kExitNotConfirmed:
            return "not-confirmed";
        case kExitUsage:
            return "usage";
        case kExitNoDevice:
            return "no-device";
        case kExitNoPermission:
            return "no-permission";
        case kExitBadImage:
            return "bad-image";
        case kExitDeviceFailed:
            return "device-failed";
        case kExitCancelled:
            return "cancelled";
        case kExitFileError:
            return "file-error";
        case kExitInternal:
            return "internal";
        case kExitRecord:
            return "record-error";
        case kExitNoSerial:
            return "no-serial";
        default:
            return "error";
    }
}

int WorstCode(std::span<const int> codes) {
    if (codes.empty()) {
        return kExitNoDevice;
    }
    return *std::max_element(codes.begin(), codes.end());
}

int LineExitCode(std::span<const int> codes, unsigned rowsNotWritten) {
    const int worst = WorstCode(codes);
    // Codes 0 and 0 with one row not written give kExitFileError; codes 0 and 1 give 1, although
    // kExitFileError is the higher number.
    return worst == kExitOk && rowsNotWritten > 0 ? kExitFileError : worst;
}

}  // namespace vantor::job
