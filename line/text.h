#pragma once
// The line's state as text for a console: one progress line per port, the running tally, and the
// results table at the end.

#include <span>
#include <string>

#include "line/production_line.h"

namespace vantor::line {

// How far a running job's writing is, in whole percent: its bytes written of those it has to
// write (with none to write, 0 until the burn and 100 from then on).
unsigned PortPercent(const PortStatus& status);

// "1-1.3  0547:6686  writing  42%  110.2 KiB written, 3.0 KiB skipped  0:07"
std::string ProgressLine(const PortStatus& status);

// "done 3, failed 1, in progress 2"
std::string TallyLine(const Tally& tally);

// A header and one aligned row per result: port, VID:PID, result, exit code, seconds, bytes
// written and skipped, message.
std::string ResultsTable(std::span<const PortResult> results);

}  // namespace vantor::line
