#pragma once
// Help: CLI11's, laid out for this program (usage first, then what it does, its commands and
// options), with the texts every help ends with.

#include <memory>
#include <string>

namespace CLI {
class Formatter;
}

namespace vantor::cli {

// The formatter of the program and its commands.
std::shared_ptr<CLI::Formatter> MakeHelpFormatter();

// What the program's own help ends with: the simulated loader's faults and the exit codes.
std::string ProgramFooter();

// What every command's help ends with: the exit codes.
std::string ExitCodesHelp();

}  // namespace vantor::cli
