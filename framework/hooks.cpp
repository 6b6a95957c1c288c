/*
 * Sends message boxes and help calls to an installed handler or, while none is set, to Windows.
 * Each handler lives in a function-local static that setter and caller both reach through the same
 * slot function, so a change takes effect at the next call.
 */
#include "framework/hooks.h"

#include <utility>

namespace fw {

namespace {
// Set by tests before any window exists and read on the window thread only.
MessageBoxHandler& MessageBoxSlot() {
    static MessageBoxHandler handler;
    return handler;
}
HelpHandler& HelpSlot() {
    static HelpHandler handler;
    return handler;
}
}  // namespace

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
    // The previous handler is moved out to the caller, who can restore it later.
    return std::exchange(MessageBoxSlot(), std::move(handler));
}

HelpHandler SetHelpHandler(HelpHandler handler) {
    return std::exchange(HelpSlot(), std::move(handler));
}

int ShowMessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type) {
    if (const auto& handler = MessageBoxSlot()) {
        return handler(owner, text, caption, type);
    }
    return ::MessageBoxW(owner, text.c_str(), caption.c_str(), type);
}

BOOL CallHelp(HWND owner, const std::wstring& helpFile, UINT command, ULONG_PTR data) {
    if (const auto& handler = HelpSlot()) {
        return handler(owner, helpFile, command, data);
    }
    return ::WinHelpW(owner, helpFile.c_str(), command, data);
}

}  // namespace fw
