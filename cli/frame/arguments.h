#pragma once
// The argument parser: CLI11 reads the program's arguments against the command table; this says
// what to do.

#include <string>
#include <string_view>
#include <vector>

#include "cli/frame/commands.h"
#include "cli/frame/options.h"

namespace vantor::cli {

struct ParsedArguments {
    enum class Action {
        Run,      // run command with options
        Help,     // print text on stdout
        Version,  // print the tool's version
        Usage,    // a mistake: text says which
    };
    Action action = Action::Usage;
    const Command* command = nullptr;  // the command given, if any was recognised
    Options options;                   // json is set even for a mistake, when it was read
    std::string text;
    // No command at all: the program's help goes with the mistake.
    bool noCommand = false;
};

// transportRefusal, when not empty, is why --transport does not apply on this system (the
// context's): the option is refused with it and left out of help.
ParsedArguments ParseArguments(const std::vector<std::string>& args,
                               std::string_view transportRefusal);

// The program's help.
std::string ProgramHelp(std::string_view transportRefusal);

}  // namespace vantor::cli
