/*
 * Serialises output from several threads: one mutex guards both streams, the remembered result and
 * the file callback. The mode decides which calls print and which return at once. While barShown_
 * is set, an unfinished bar holds the terminal line; Info and Error wipe it before printing,
 * whereas EndBar keeps it and starts a new line.
 */
#include "cli/frame/console.h"

#include <cstdio>

#include "device/text.h"

namespace vantor::cli {

// The caller must hold mutex_. One column less than the width is blanked, 79 of 80, because
// filling the last can wrap the cursor.
void Console::ClearBarLocked() {
    if (barShown_) {
        out_ << '\r' << std::string(static_cast<std::size_t>(width_ - 1), ' ') << '\r';
        barShown_ = false;
    }
}

void Console::Info(std::string_view line) {
    if (json()) {
        return;
    }
    std::lock_guard lock(mutex_);
    ClearBarLocked();
    out_ << line << '\n';
    out_.flush();
}

void Console::Error(std::string_view line) {
    if (json()) {
        return;
    }
    std::lock_guard lock(mutex_);
    ClearBarLocked();
    // Flushed first so that, where both streams share a terminal, the wipe comes before the error.
    out_.flush();
    err_ << line << '\n';
    err_.flush();
}

void Console::Json(std::string_view object) {
    if (!json()) {
        return;
    }
    std::lock_guard lock(mutex_);
    out_ << object << '\n';
    out_.flush();
}

void Console::Bar(std::string_view line) {
    if (mode_ != OutputMode::Bar) {
        return;
    }
    std::lock_guard lock(mutex_);
    std::string text(line.substr(0, static_cast<std::size_t>(width_ - 1)));
    text.resize(static_cast<std::size_t>(width_ - 1), ' ');
    out_ << '\r' << text;
    out_.flush();
    barShown_ = true;
}

void Console::Fixed(const char* line) noexcept {
    try {
        std::lock_guard lock(mutex_);
        std::ostream& stream = json() ? out_ : err_;
        stream << line << '\n';
        stream.flush();
    } catch (...) {
        // Nothing more can be said.
    }
}

void Console::RememberResult(std::string_view message) {
    std::lock_guard lock(mutex_);
    result_ = message;
}

std::string Console::Result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

void Console::WatchFile(std::function<std::string()> problem) {
    std::lock_guard lock(mutex_);
    fileProblem_ = std::move(problem);
}

std::string Console::FileProblem() const {
    std::function<std::string()> problem;
    {
        // Copied under the lock but called after its release, so a callback that uses this console
        // can't deadlock.
        std::lock_guard lock(mutex_);
        problem = fileProblem_;
    }
    return problem ? problem() : std::string();
}

void Console::EndBar() {
    std::lock_guard lock(mutex_);
    if (barShown_) {
        out_ << '\n';
        out_.flush();
        barShown_ = false;
    }
}

// For "é", bytes C3 A9, only C3 counts, giving 1.
std::size_t DisplayWidth(std::string_view text) {
    std::size_t width = 0;
    for (const char c : text) {
        // Every byte but a UTF-8 continuation byte starts a character.
        width += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return width;
}

}  // namespace vantor::cli
