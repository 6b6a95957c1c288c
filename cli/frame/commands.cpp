/*
 * Collects pointers to the command rows into one vector, built on the first call and shared by
 * every later caller.
 */
#include "cli/frame/commands.h"

namespace vantor::cli {

// Without extern, a const at namespace scope would be internal to this file.
extern const Command kListCommand;
extern const Command kVersionCommand;
extern const Command kFlashCommand;
extern const Command kWatchCommand;
extern const Command kMakeSampleCommand;
extern const Command kInfoCommand;
extern const Command kConvertCommand;
extern const Command kRecordCommand;

const std::vector<const Command*>& Commands() {
    static const std::vector<const Command*> table = {
        &kListCommand,       &kVersionCommand, &kFlashCommand,   &kWatchCommand,
        &kMakeSampleCommand, &kInfoCommand,    &kConvertCommand, &kRecordCommand,
    };
    return table;
}

}  // namespace vantor::cli
