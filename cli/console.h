#pragma once
// The command line's output: human lines, a progress bar that redraws one terminal line, or one
// JSON object per line. Safe to call from the job's worker and the watcher thread at once.

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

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

private:
    void ClearBarLocked();

    std::mutex mutex_;
    std::ostream& out_;
    std::ostream& err_;
    OutputMode mode_;
    int width_;
    bool barShown_ = false;
};

// Text from a device or a file name made safe for a terminal: control characters (an escape
// sequence could rewrite the operator's screen) are shown as \xNN.
std::string Printable(std::string_view text);

}  // namespace vantor::cli
