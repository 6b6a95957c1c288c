#pragma once
// The command table. A command is one file defining its row (a Command) and one line in
// commands.cpp; the parser, the help and the check of which options fit come from the rows.

#include <string>
#include <vector>

#include "cli/frame/cli.h"
#include "cli/frame/console.h"
#include "cli/frame/options.h"

namespace vantor::cli {

struct Command {
    const char* name;
    const char* summary;      // its line in the program's help
    const char* description;  // the body of its own help
    const char* operand;      // the file it needs ("IMAGE", "FILE"), or null
    OptionSet options;        // the options it takes
    int (*run)(const Options& options, CliContext& context, Console& console);
};

// In the order the help lists them.
const std::vector<const Command*>& Commands();

}  // namespace vantor::cli
