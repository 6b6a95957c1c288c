#pragma once
// Where the framework meets a person: message boxes and the help engine. Tests replace them so that
// nothing ever waits for a click, and so they can see what would have been shown.

#include <windows.h>

#include <functional>
#include <string>

namespace fw {

using MessageBoxHandler = std::function<int(HWND owner, const std::wstring& text,
                                            const std::wstring& caption, UINT type)>;
using HelpHandler =
    std::function<BOOL(HWND owner, const std::wstring& helpFile, UINT command, ULONG_PTR data)>;

// Each returns the handler it replaces; an empty handler means the system's own call.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);
HelpHandler SetHelpHandler(HelpHandler handler);

// MessageBoxW, or the handler a test installed.
int ShowMessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type);
// WinHelpW, or the handler a test installed.
BOOL CallHelp(HWND owner, const std::wstring& helpFile, UINT command, ULONG_PTR data);

}  // namespace fw
