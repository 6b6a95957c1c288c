/*
 * Gathers command objects defined in other files into one table of pointers, built at the first
 * call of Commands() and shared by later callers.
 */
#include "cli/commands.h"

namespace vantor::cli {

extern const Command kListCommand;
extern const Command kVersionCommand;
extern const Command kFlashCommand;
extern const Command kWatchCommand;
extern const Command kMakeSampleCommand;

const std::vector<const Command*>& Commands() {
    static const std::vector<const Command*> table = {
        &kListCommand, &kVersionCommand, &kFlashCommand, &kWatchCommand, &kMakeSampleCommand,
    };
    return table;
}

}  // namespace vantor::cli
