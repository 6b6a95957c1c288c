#pragma once
// flash IMAGE --all and watch IMAGE: the production line (line/) behind the command line. Every
// loader gets a job of its own; one line per port tells its start, its progress and its end, a
// results table ends the run, and the exit code is the worst of the loaders' codes.

#include "cli/frame/cli.h"
#include "cli/frame/console.h"
#include "cli/frame/options.h"

namespace vantor::cli {

// watch false: every loader present now (flash --all). watch true: every loader as it is plugged
// in, until Ctrl-C.
int RunLine(const Options& options, CliContext& context, Console& console, bool watch);

}  // namespace vantor::cli
