#include "cli/console.h"

#include <cstdio>

namespace vantor::cli {

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", b);
            out.append(escape);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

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

void Console::EndBar() {
    std::lock_guard lock(mutex_);
    if (barShown_) {
        out_ << '\n';
        out_.flush();
        barShown_ = false;
    }
}

}  // namespace vantor::cli
