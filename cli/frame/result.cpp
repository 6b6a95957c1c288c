/*
 * Ends a command by merging its outcome with any file failure the console holds, then reports it
 * as one JSON object or as text and returns the final exit code.
 */
#include "cli/frame/result.h"

#include <cstdio>

#include "cli/frame/cli.h"
#include "vantor_version.h"

namespace vantor::cli {

int Finish(Console& console, const std::string& command, int code, const std::string& what,
           const std::function<void(JsonValue&)>& extra) {
    std::string message = what;
    const std::string fileProblem = console.FileProblem();
    // A command that already failed keeps its own code; the file problem then follows its message
    // on a new line.
    if (!fileProblem.empty()) {
        message += (message.empty() ? "" : "\n") + fileProblem;
        if (code == kExitOk) {
            code = kExitFileError;
        }
    }
    console.RememberResult(message);
    if (console.json()) {
        JsonValue result = {{"event", "result"},  {"command", command},
                            {"exit", code},       {"status", job::ResultName(code)},
                            {"message", message}, {"tool_version", VANTOR_VERSION}};
        if (!fileProblem.empty()) {
            result["file_error"] = fileProblem;
        }
        // Calling an empty std::function would throw, so commands without extra fields skip this.
        if (extra) {
            extra(result);
        }
        console.Json(JsonLine(result));
    } else if (!message.empty()) {
        // Tests the adjusted code, so a success spoiled by a file failure goes to Error.
        if (code == kExitOk) {
            console.Info(message);
        } else {
            console.Error(message);
        }
    }
    return code;
}

int Finish(Console& console, const std::string& command, const Refusal& refusal) {
    return Finish(console, command, refusal.code, refusal.message, refusal.extra);
}

std::string Hex4(std::uint16_t value) {
    // Sixteen bits need at most four digits plus the terminator; 0x547 gives "0547".
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

}  // namespace vantor::cli
