/*
 * Lays out CLI11's help for the program and its commands, and supplies the texts that close it.
 * make_help() puts the usage first, then the description, the lists of commands and options, and
 * the footer set on the app. For the list of commands CLI11's base class calls back into
 * make_subcommand(), which takes summaries from the Commands() table. The exit codes are one
 * literal that ProgramFooter() and ExitCodesHelp() both hand out, so the two texts can't disagree.
 */
#include "cli/frame/help.h"

#include <CLI/CLI.hpp>
#include <sstream>

#include "cli/frame/commands.h"
#include "cli/session/sim_faults.h"

namespace vantor::cli {
namespace {

// The constructor gives this width to CLI11 for the option lists, and make_subcommand() gets it
// back through get_column_width(), so the descriptions of commands and options line up.
constexpr std::size_t kColumn = 23;

// One string made of adjacent literals: each line but the last carries its own line break, and the
// last has none because make_help() ends the footer with one.
constexpr const char* kExitCodes =
    "Exit codes:\n"
    "  0  done (flash: burned and the signature confirmed by the loader's answer)\n"
    "     flash --all and watch: the worst of their loaders' codes; 8 only when\n"
    "     every loader was confirmed but a --report row could not be written\n"
    "  1  flash: burned, and the loader answered all three signature polls, each\n"
    "     with another signature\n"
    "  2  usage error (also an option given an empty value, as --log=)\n"
    "  3  no loader found (or none at the --device path, or none within --wait)\n"
    "  4  a loader is present but this user may not open it\n"
    "  5  bad image, nothing sent: missing, unreadable, empty, malformed (HEX,\n"
    "     S-record, ELF), changed while read, over 16 MiB, or with a last block past\n"
    "     the loader's 16 MiB address range (data in the bytes from 0xFFFFF0 on)\n"
    "  6  the loader was lost or stopped answering (flash: also after the burn,\n"
    "     when a signature poll got no answer), a block write kept failing, the\n"
    "     burn command was not delivered, or the loader did not answer the version\n"
    "     query\n"
    "  7  cancelled (Ctrl-C, SIGTERM, SIGHUP, the console closed)\n"
    "  8  a file the command writes (--log, --report, make-sample, convert,\n"
    "     standard output) can't be written, or --log or --report names the image,\n"
    "     the other, or something that is no regular file\n"
    "  9  the program itself failed (out of memory, a thread could not be started)\n"
    "  10 the station record can't be used (locked, corrupt, read-only, on a\n"
    "     network share, a full disk), or a unit's row could not be written: no\n"
    "     further unit is started\n"
    "  11 no serial number is left for the next unit (the --serial list has ended,\n"
    "     or the next value does not fit its width)";

class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter() {
        column_width(kColumn);
        label("SUBCOMMAND", "COMMAND");
    }

    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override {
        // Sub is the mode for a command expanded inside its parent's help; that keeps CLI11's own
        // layout.
        if (mode == CLI::AppFormatMode::Sub) {
            return make_expanded(app);
        }
        std::ostringstream out;
        out << make_usage(app, name);
        if (!app->get_description().empty()) {
            out << '\n' << app->get_description() << '\n';
        }
        // Commands come before options here, the reverse of CLI11's default order.
        out << make_subcommands(app, mode) << make_groups(app, mode);
        if (!app->get_footer().empty()) {
            out << '\n' << app->get_footer() << '\n';
        }
        return out.str();
    }

    // The operand is in the usage line and the description: no section of its own.
    std::string make_positionals(const CLI::App*) const override { return {}; }

    // A command's line in the program's help: its operand and its summary.
    std::string make_subcommand(const CLI::App* sub) const override {
        std::string name = sub->get_name();
        std::string summary = sub->get_description();
        // The table's summary stands in for the app's description; a subcommand that isn't in the
        // table keeps its description.
        for (const Command* command : Commands()) {
            if (name == command->name) {
                summary = command->summary;
            }
        }
        for (const CLI::Option* operand :
             sub->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
            name += " " + make_option_usage(operand);
        }
        std::ostringstream out;
        CLI::detail::format_help(out, name, summary, get_column_width());
        return out.str();
    }
};

}  // namespace

std::shared_ptr<CLI::Formatter> MakeHelpFormatter() {
    return std::make_shared<HelpFormatter>();
}

std::string ProgramFooter() {
    // The std::string has to come first: two C strings can't be joined with +.
    return std::string("Faults of the simulated loader (--sim-fault):\n") + kSimFaultHelp + "\n" +
           kExitCodes;
}

std::string ExitCodesHelp() {
    return kExitCodes;
}

}  // namespace vantor::cli
