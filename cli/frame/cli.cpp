#include "cli/frame/cli.h"

#include "cli/frame/arguments.h"
#include "cli/frame/console.h"
#include "cli/frame/file_io.h"
#include "cli/frame/result.h"
#include "vantor_version.h"

namespace vantor::cli {
namespace {

// What the command line asked for, once it has been read.
int Dispatch(ParsedArguments& parsed, CliContext& context, Console& console) {
    switch (parsed.action) {
        case ParsedArguments::Action::Help:
            // Help is for reading: plain text on stdout, even with --json.
            *context.out << parsed.text;
            context.out->flush();
            return kExitOk;
        case ParsedArguments::Action::Version:
            return Finish(console, parsed.options.command, kExitOk,
                          std::string("vantor-cli ") + VANTOR_VERSION);
        case ParsedArguments::Action::Usage:
            if (parsed.noCommand && !console.json()) {
                *context.err << ProgramHelp(context.transportRefusal);
            }
            return Finish(console, parsed.options.command, kExitUsage,
                          "vantor-cli: " + Printable(parsed.text) + "\nTry 'vantor-cli --help'.");
        case ParsedArguments::Action::Run:
            break;
    }
    return parsed.command->run(parsed.options, context, console);
}

// The last word when the program itself failed. Finish needs memory; when even that fails, a
// fixed line still ends the output (a JSON reader gets its result object).
int InternalFailure(Console& console, const std::string& command, const char* message) {
    try {
        return Finish(console, command, kExitInternal, message);
    } catch (const std::exception&) {
        console.Fixed(console.json() ? "{\"event\":\"result\",\"exit\":9,\"status\":\"internal\","
                                       "\"message\":\"Out of memory.\"}"
                                     : "vantor-cli: out of memory.");
        return kExitInternal;
    }
}

// Standard output that could not be written: a reader that went away (a closed pipe) only stopped
// the output, and the exit code still tells what happened to the device; any other failure is an
// error of the command. Either way stderr gets the word that was lost.
int CheckOutput(int code, CliContext& context, Console& console) {
    context.out->flush();
    if (!context.out->fail()) {
        return code;
    }
    const std::error_code why = context.outError ? context.outError() : std::error_code();
    const bool readerGone = why == std::errc::broken_pipe;
    std::ostream& err = *context.err;
    if (readerGone) {
        err << "vantor-cli: standard output was closed; the command went on to its end.\n";
    } else {
        err << "vantor-cli: can't write to standard output ("
            << (why ? Describe(why) : std::string("write error")) << ").\n";
    }
    const std::string result = console.Result();
    if (!result.empty() && (console.json() || code == kExitOk)) {
        err << result << '\n';  // it was meant for standard output
    }
    err.flush();
    return !readerGone && code == kExitOk ? kExitFileError : code;
}

}  // namespace

int RunCli(const std::vector<std::string>& args, CliContext& context) {
    ParsedArguments parsed;
    try {
        parsed = ParseArguments(args, context.transportRefusal);
    } catch (const std::bad_alloc&) {
        *context.err << "vantor-cli: out of memory.\n";
        return kExitInternal;
    }
    // What the parser made of the arguments decides the output, and nothing else does.
    Console console(*context.out, *context.err,
                    parsed.options.json ? OutputMode::Json
                    : context.terminal  ? OutputMode::Bar
                                        : OutputMode::Lines,
                    context.terminalWidth);
    int code;
    try {
        code = Dispatch(parsed, context, console);
    } catch (const std::bad_alloc&) {
        code = InternalFailure(console, parsed.options.command,
                               "Out of memory: vantor-cli could not get the memory it needed.");
    } catch (const std::system_error& e) {
        code = InternalFailure(
            console, parsed.options.command,
            ("The program failed: " + Describe(e.code()) + " (" + e.what() + ").").c_str());
    } catch (const std::exception& e) {
        code = InternalFailure(console, parsed.options.command,
                               (std::string("The program failed: ") + e.what() + ".").c_str());
    }
    return CheckOutput(code, context, console);
}

}  // namespace vantor::cli
