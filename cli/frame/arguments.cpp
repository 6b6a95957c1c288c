#include "cli/frame/arguments.h"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "cli/frame/help.h"
#include "vantor_version.h"

namespace vantor::cli {
namespace {

constexpr const char* kProgram = "vantor-cli";

// The files a command names, as its row spells them ("IMAGE", "IN OUT.rom").
std::vector<std::string> Operands(const Command* command) {
    std::vector<std::string> operands;
    if (command && command->operand) {
        std::string word;
        for (const char* c = command->operand;; ++c) {
            if (*c == ' ' || *c == '\0') {
                if (!word.empty()) {
                    operands.push_back(word);
                }
                word.clear();
                if (*c == '\0') {
                    break;
                }
            } else {
                word += *c;
            }
        }
    }
    return operands;
}

// The program and its commands as CLI11 sees them. Every option is the program's, so that it may
// come before the command, and also each command's that takes it, so that its help shows it;
// an option a command does not take falls through to the program's, where the check of what fits
// finds it.
struct Parser {
    CLI::App root{
        "Writes firmware into a USB HID loader device. Options go before or after the\n"
        "command.",
        kProgram};
    CLI::App* help = nullptr;
    std::vector<std::pair<CLI::App*, const Command*>> commands;

    // transportRefusal: see ReadOptions.
    explicit Parser(std::string_view transportRefusal) {
        root.formatter(MakeHelpFormatter());
        // Arguments CLI11 can't place are kept, to be named in this program's words.
        root.allow_extras();
        // CLI11 would take "/path" on Windows for an option; options here are spelt one way.
        root.allow_windows_style_options(false);
        root.require_subcommand(0, 1);
        root.set_help_flag("-h,--help", "help; 'vantor-cli COMMAND --help' for a command");
        root.set_version_flag("--version", std::string(kProgram) + " " + VANTOR_VERSION,
                              "print the version of vantor-cli");
        root.footer(ProgramFooter());
        AddOptions(root, kAllOptions, transportRefusal);
        for (const Command* command : Commands()) {
            CLI::App* app = root.add_subcommand(command->name, command->description);
            app->group("Commands");
            app->fallthrough();
            app->footer(ExitCodesHelp());
            // "IN OUT.rom": two files, each its own operand.
            for (const std::string& operand : Operands(command)) {
                app->add_option(operand)->required()->type_name("");
            }
            AddOptions(*app, command->options, transportRefusal);
            commands.emplace_back(app, command);
        }
        help = root.add_subcommand("help", "this text, or a command's");
        help->group("Commands");
        help->fallthrough();
        help->footer(ExitCodesHelp());
        help->add_option("COMMAND")->type_name("");
    }

    const Command* CommandOf(const CLI::App* app) const {
        for (const auto& [candidate, command] : commands) {
            if (candidate == app) {
                return command;
            }
        }
        return nullptr;
    }

    CLI::App* Named(const std::string& name) const {
        for (const auto& [app, command] : commands) {
            if (name == command->name) {
                return app;
            }
        }
        return nullptr;
    }

    std::string HelpOf(const CLI::App& app) const {
        const std::string name =
            &app == &root ? kProgram : std::string(kProgram) + " " + app.get_name();
        return root.get_formatter()->make_help(&app, name, CLI::AppFormatMode::Normal);
    }
};

// The first argument CLI11 could not place, in this program's words.
std::string ExtraMistake(const std::vector<std::string>& args,
                         const std::vector<std::string>& extras, const CLI::App* command) {
    const auto mark = std::find(args.begin(), args.end(), "--");
    for (const std::string& extra : extras) {
        if (extra == "--") {
            continue;  // where options end, not an argument
        }
        const bool option =
            extra.size() > 1 && extra[0] == '-' && std::find(args.begin(), mark, extra) != mark;
        if (option) {
            return "unknown option " + extra;
        }
        return command ? "unexpected argument '" + extra + "' after " + command->get_name()
                       : "unknown command '" + extra + "'";
    }
    return {};
}

// CLI11's two words for an option given the wrong number of values, in this program's.
std::string ValueMistake(const std::vector<std::string>& args, const std::string& text) {
    constexpr std::string_view kOverride = " was given a disallowed flag override";
    constexpr std::string_view kMissing = " missing";
    if (const auto at = text.find(kOverride); at != std::string::npos) {
        return "--" + text.substr(0, at) + " takes no value";  // CLI11 names the flag bare
    }
    if (!args.empty() && text.size() > kMissing.size() &&
        text.compare(text.size() - kMissing.size(), kMissing.size(), kMissing) == 0) {
        // Only the last argument can lack its value; an option of the table says what it takes.
        const std::string needs = MissingValueMistake({args.back()});
        return needs.empty() ? args.back() + " needs a value" : needs;
    }
    return text;
}

// "list, version and flash": the commands that take option.
std::string Takers(OptionBit option) {
    std::vector<std::string> names;
    for (const Command* command : Commands()) {
        if (command->options & option) {
            names.emplace_back(command->name);
        }
    }
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return text;
}

// Options that only some commands take: a wrong one is a mistake worth saying, not ignoring.
std::string FitMistake(const CLI::App& root, const Command& command, const Options& options) {
    const OptionSet misplaced = GivenOptions(root) & ~command.options;
    for (unsigned bit = 1; bit <= kAllOptions; bit <<= 1) {
        if (misplaced & bit) {
            const auto option = static_cast<OptionBit>(bit);
            return OptionName(option) + " is an option of " + Takers(option) + ", not of " +
                   command.name;
        }
    }
    if (options.faultsGiven && !options.simulate) {
        return "--sim-fault needs --simulate";
    }
    for (const auto& [number, faults] : options.faults.loader) {
        if (number > options.simLoaders) {
            return "--sim-fault " + std::to_string(number) + ":...: there " +
                   (options.simLoaders == 1
                        ? "is 1 simulated loader"
                        : "are " + std::to_string(options.simLoaders) + " simulated loaders");
        }
    }
    return {};
}

enum class Stop { None, Help, Version, NoOperand };

// CLI11 reads args: where it stopped short of a command to run, and its mistake, if any, in this
// program's words.
Stop Parse(CLI::App& root, const std::vector<std::string>& args, std::string& mistake) {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        root.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return Stop::Help;
    } catch (const CLI::CallForAllHelp&) {
        return Stop::Help;
    } catch (const CLI::CallForVersion&) {
        return Stop::Version;
    } catch (const CLI::RequiredError&) {
        return Stop::NoOperand;  // the one thing required: a command's file
    } catch (const CLI::ArgumentMismatch& e) {
        mistake = ValueMistake(args, e.what());
    } catch (const CLI::ParseError& e) {
        mistake = e.what();
    }
    return Stop::None;
}

// --help, or the help command: the help of the program or of the command named (app is the one
// given, if any). False, with the mistake in parsed.text, for a command that does not exist.
bool HelpAsked(const Parser& parser, const CLI::App* app, ParsedArguments& parsed) {
    const CLI::App* subject = app ? app : &parser.root;
    if (app == parser.help) {
        const CLI::Option* named = parser.help->get_option("COMMAND");
        const std::string name = named->count() ? named->as<std::string>() : std::string();
        subject = name.empty() ? &parser.root : parser.Named(name);
        if (!subject) {
            parsed.text = "unknown command '" + name + "'";
            return false;
        }
    }
    parsed.action = ParsedArguments::Action::Help;
    parsed.text = parser.HelpOf(*subject);
    return true;
}

// The files the command names, from app, the command as given.
void TakeOperands(const CLI::App& app, ParsedArguments& parsed) {
    const std::vector<std::string> operands = Operands(parsed.command);
    if (!operands.empty()) {
        parsed.options.operand = app.get_option(operands[0])->as<std::string>();
    }
    if (operands.size() > 1) {
        parsed.options.output = app.get_option(operands[1])->as<std::string>();
    }
}

}  // namespace

ParsedArguments ParseArguments(const std::vector<std::string>& given,
                               std::string_view transportRefusal) {
    const std::vector<std::string> args = JoinSimulateCount(given);
    Parser parser(transportRefusal);
    std::string mistake;
    const Stop stop = Parse(parser.root, args, mistake);
    ParsedArguments parsed;
    // Whatever went wrong, a --json read so far chooses how it is told.
    parsed.options.json = JsonGiven(parser.root);
    const auto selected = parser.root.get_subcommands();
    const CLI::App* app = selected.empty() ? nullptr : selected.front();
    parsed.command = parser.CommandOf(app);
    parsed.options.command = app ? app->get_name() : "";
    const auto usage = [&](std::string text) {
        parsed.action = ParsedArguments::Action::Usage;
        parsed.text = std::move(text);
        return parsed;
    };
    // Before CLI11's own mistakes: it takes "--log=" as "--log" and then the next word, whatever
    // it is, for the value.
    if (std::string missing = MissingValueMistake(args); !missing.empty()) {
        const auto end = std::find(args.begin(), args.end(), "--");
        parsed.options.json = parsed.options.json || std::find(args.begin(), end, "--json") != end;
        return usage(std::move(missing));
    }
    if (!mistake.empty()) {
        return usage(mistake);
    }
    if (const std::string extra = ExtraMistake(args, parser.root.remaining(true), app);
        !extra.empty()) {
        return usage(extra);
    }
    std::string error;
    if (!ReadOptions(parser.root, app, transportRefusal, parsed.options, error)) {
        return usage(error);
    }
    if (stop == Stop::Version) {
        parsed.action = ParsedArguments::Action::Version;
        return parsed;
    }
    if (stop == Stop::Help || app == parser.help) {
        if (!HelpAsked(parser, app, parsed)) {
            return usage(parsed.text);
        }
        return parsed;
    }
    if (stop == Stop::NoOperand) {
        return usage(parsed.options.command + " needs a file name");
    }
    if (!parsed.command) {
        parsed.noCommand = true;
        return usage("no command given");
    }
    if (const std::string misfit = FitMistake(parser.root, *parsed.command, parsed.options);
        !misfit.empty()) {
        return usage(misfit);
    }
    TakeOperands(*app, parsed);
    parsed.action = ParsedArguments::Action::Run;
    return parsed;
}

std::string ProgramHelp(std::string_view transportRefusal) {
    Parser parser(transportRefusal);
    return parser.HelpOf(parser.root);
}

}  // namespace vantor::cli
