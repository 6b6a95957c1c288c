/*
 * Serialises output from several threads under one mutex, so lines from different callers do not
 * interleave, and escapes text that could act on a terminal. The output mode decides which calls
 * take effect: human lines are dropped in JSON mode and objects outside it. barShown_ tells
 * whether the current terminal line holds a bar, which Info and Error wipe and EndBar leaves on
 * screen.
 */
#include "cli/console.h"

#include <cstdio>

#include "device/text.h"

namespace vantor::cli {

bool Unprintable(char32_t c) {
    // The 0xFFFE mask drops the plane number and the lowest bit: 0x1FFFF & 0xFFFE gives 0xFFFE,
    // which catches the last two code points of each plane.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F)  // C0, DEL, C1
           || c == 0xAD                          // soft hyphen
           || c == 0x61C || c == 0x180E          // Arabic letter mark, Mongolian vowel separator
           || (c >= 0x200B && c <= 0x200F)       // zero-width characters, LRM, RLM
           || (c >= 0x2028 && c <= 0x202E)       // line/paragraph separators, embeddings
           || (c >= 0x2060 && c <= 0x206F)       // word joiner, invisible operators, isolates
           || c == 0xFEFF                        // zero-width no-break space (BOM)
           || (c >= 0xFFF9 && c <= 0xFFFB)       // interlinear annotation
           || (c >= 0xE000 && c <= 0xF8FF)       // private use
           || (c >= 0xFDD0 && c <= 0xFDEF)       // non-characters
           || (c & 0xFFFE) == 0xFFFE             // U+xFFFE, U+xFFFF
           || (c >= 0xE0000 && c <= 0xE007F)     // tags
           || c >= 0xF0000;                      // private use planes
}

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        const std::size_t length = Utf8SequenceAt(text, i, c);
        if (length == 0) {
            // Not UTF-8: the byte itself, which a terminal in an 8-bit mode could take for C1.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[i]));
            out.append(escape);
            ++i;
            continue;
        }
        if (Unprintable(c)) {
            char escape[16];
            if (c <= 0xFF) {
                std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
            } else if (c <= 0xFFFF) {
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            } else {
                std::snprintf(escape, sizeof escape, "\\U%08x", static_cast<unsigned>(c));
            }
            out.append(escape);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

// The caller must hold mutex_, which is not recursive. Spaces overwrite width_ - 1 columns, the
// same length Bar pads to, and the last \r puts the cursor back at the start.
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
    // Flushed before err_ is written, so the wiped bar reaches a shared terminal ahead of the
    // error line.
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
    // One column short of the width, so the terminal does not wrap to a new line, where \r could
    // no longer reach the start of the bar.
    std::string text(line.substr(0, static_cast<std::size_t>(width_ - 1)));
    text.resize(static_cast<std::size_t>(width_ - 1), ' ');
    out_ << '\r' << text;
    out_.flush();
    barShown_ = true;
}

void Console::Fixed(const char* line) noexcept {
    try {
        std::lock_guard lock(mutex_);
        // In JSON mode the line goes out unchanged, so the caller must then pass a complete JSON
        // object.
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
        std::lock_guard lock(mutex_);
        // Copied under the lock and called after it is released, so the callback may use this
        // console without deadlock.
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

// Counts code points: the two bytes of U+00E9, C3 A9, add one.
std::size_t DisplayWidth(std::string_view text) {
    std::size_t width = 0;
    for (const char c : text) {
        // Every byte but a UTF-8 continuation byte starts a character.
        width += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return width;
}

}  // namespace vantor::cli
