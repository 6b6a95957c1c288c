#pragma once
// The command line's output: human lines, a progress bar that redraws one terminal line, or one
// JSON object per line. Safe to call from the job's worker and the watcher thread at once.

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "device/text.h"

namespace vantor::cli {

enum class OutputMode {
    Bar,    // a terminal: the progress bar redraws its own line
    Lines,  // a pipe or a file: plain lines
    Json,   // one JSON object per line on out, nothing else
};

class Console {
public:
    Console(std::ostream& out, std::ostream& err, OutputMode mode, int width)
        : out_(out), err_(err), mode_(mode), width_(width < 20 ? 80 : width) {}

    OutputMode mode() const { return mode_; }
    bool json() const { return mode_ == OutputMode::Json; }
    int width() const { return width_; }

    // A line of information (stdout); ignored in JSON mode.
    void Info(std::string_view line);
    // A problem (stderr); ignored in JSON mode, where the result object carries it.
    void Error(std::string_view line);
    // One JSON object (already serialised); ignored outside JSON mode.
    void Json(std::string_view object);
    // Draws the bar line in place (Bar mode only).
    void Bar(std::string_view line);
    // Ends the bar line, so the next output starts on a fresh line.
    void EndBar();

    // A fixed line, built from nothing (memory may have run out): on out in JSON mode, on err
    // otherwise.
    void Fixed(const char* line) noexcept;

    // The command's last word, kept so that it can be said on stderr when out has failed.
    void RememberResult(std::string_view message);
    std::string Result() const;

    // A file the command writes besides out (the report log): problem says what went wrong with
    // it, or nothing. The command's result carries it.
    void WatchFile(std::function<std::string()> problem);
    std::string FileProblem() const;

private:
    void ClearBarLocked();

    mutable std::mutex mutex_;
    std::ostream& out_;
    std::ostream& err_;
    OutputMode mode_;
    int width_;
    bool barShown_ = false;
    std::string result_;
    std::function<std::string()> fileProblem_;
};

// The escaping every text from a device or a file name gets on the console (device/text.h).
using vantor::Printable;
using vantor::Unprintable;

// The columns a Printable text takes on a terminal: one for each character.
std::size_t DisplayWidth(std::string_view text);

}  // namespace vantor::cli
