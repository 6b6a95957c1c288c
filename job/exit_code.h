#pragma once
// The exit codes every job ends with, and their names: one set for vantor-cli's flash and for a
// line of loaders, which ends with the worst of its loaders' codes.

#include <span>

namespace vantor::job {

// Exit codes, as --help and the README give them.
enum ExitCode : int {
    kExitOk = 0,            // done; for flash: burned and the signature confirmed
    kExitNotConfirmed = 1,  // burned, but the loader answered with another signature
    kExitUsage = 2,         // the command line is wrong
    kExitNoDevice = 3,      // no loader present (or not the one --device names)
    kExitNoPermission = 4,  // a loader is present but this user may not open it
    kExitBadImage = 5,      // the image is missing, unreadable, empty, over 16 MiB, or changed
    kExitDeviceFailed = 6,  // the loader was lost, a write or the burn command failed, or it was
                            // silent
    kExitCancelled = 7,     // Ctrl-C, SIGTERM, SIGHUP, the console closed
    kExitFileError = 8,     // a file the command writes (--log, make-sample, stdout, a report
                            // row) can't be written
    kExitInternal = 9,      // the program itself failed (out of memory, no thread)
    kExitRecord = 10,       // the station record can't be used (locked, corrupt, read-only, on a
                            // share, a full disk) or a unit's row could not be written
    kExitNoSerial = 11,     // no serial number left for the next unit: the list has ended, or the
                            // next value does not fit its width
};

// "ok", "not-confirmed", "usage", ...: the status word of an exit code in JSON results and report
// rows; "error" for a code that is none of the above.
const char* ResultName(int code);

// The code a run of several loaders ends with: 0 only when every one is 0 (and there was at least
// one), otherwise the highest code among them. An empty run is kExitNoDevice.
int WorstCode(std::span<const int> codes);

// The code a run of several loaders with a report ends with: a loader that failed outweighs its
// record, so the worst of the loaders' own codes when any is not 0; kExitFileError when every
// loader was confirmed but a row of the report could not be written; otherwise WorstCode.
int LineExitCode(std::span<const int> codes, unsigned rowsNotWritten);

}  // namespace vantor::job
