#pragma once
// The application object: exactly one lives for the whole run. Its name is the executable's file
// name without extension; it captions every box the framework shows.

#include <windows.h>

#include <string>

#include "framework/wnd.h"

namespace fw {

// The framework's Help command (F1).
inline constexpr UINT ID_HELP = 0xE146;

class CWinApp {
public:
    // No name: the executable's file name without extension.
    explicit CWinApp(const wchar_t* appName = nullptr);
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // Start-up. Returning FALSE ends the application without a message loop of its own.
    virtual BOOL InitInstance();
    virtual int ExitInstance();
    // The application's own message loop, for an InitInstance that returns TRUE.
    virtual int Run();

    // Commands the windows pass up to the application (F1 arrives here as ID_HELP). True when the
    // application's message map handled it.
    virtual bool OnCmdMsg(UINT id);

    // Opens the help file named after the executable (<exe>.HLP beside it); when the help engine
    // refuses, says "Failed to launch help.".
    void OnHelp();

    std::wstring m_strAppName;
    std::wstring m_strHelpFilePath;
    HINSTANCE m_hInstance = nullptr;
    CWnd* m_pMainWnd = nullptr;
};

// The application object, or null when none exists (tests without one).
CWinApp* AfxGetApp();
// The application's name; without an application object, the executable's name all the same.
std::wstring AfxGetAppName();
// The module the dialog templates, strings and icons come from.
HINSTANCE AfxGetResourceHandle();
// A box captioned with the application's name, owned by the active window of this thread.
int AfxMessageBox(const std::wstring& text, UINT type = MB_OK);

// The body of WinMain: start-up, the loop when start-up asks for one, and the exit code.
int AfxWinMain();

}  // namespace fw
