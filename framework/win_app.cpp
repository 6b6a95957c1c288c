/*
 * Registers the application object and runs it from start-up to exit code. The constructor derives
 * the help path, and the name when none is given, from the executable's path and puts the object
 * into the slot AfxGetApp reads. AfxWinMain takes it from that slot through InitInstance and, when
 * that returns TRUE, Run. A CWinApp must therefore be constructed before AfxWinMain is called.
 */
#include "framework/win_app.h"

#include <vector>

#include "framework/hooks.h"

namespace fw {

namespace {

CWinApp*& CurrentApp() {
    static CWinApp* app = nullptr;
    return app;
}

std::wstring ModulePath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD got =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (got == 0) {
            return {};
        }
        // A result equal to the buffer size means the path was cut off: a path of 300 characters
        // fills the first 260, and the second try, with 520, returns 300.
        if (got < buffer.size()) {
            return std::wstring(buffer.data(), got);
        }
        buffer.resize(buffer.size() * 2);
    }
}

// "C:\dir\vantor.exe" -> "vantor"
std::wstring BaseNameWithoutExtension(const std::wstring& path) {
    const auto slash = path.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind(L'.');
    // A leading dot starts no extension: ".vantor" stays whole.
    if (dot != std::wstring::npos && dot > 0) {
        name.erase(dot);
    }
    return name;
}

// "C:\dir\vantor.exe" -> "C:\dir\vantor.HLP": beside the executable, never wherever the current
// directory happens to be.
std::wstring HelpPathFor(const std::wstring& modulePath) {
    const auto slash = modulePath.find_last_of(L"\\/");
    const auto dot = modulePath.rfind(L'.');
    std::wstring path = modulePath;
    // A dot before the last slash belongs to a directory: in "C:\v1.2\vantor" the dot is at 5 and
    // the slash at 7, so nothing is cut before .HLP is appended.
    if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)) {
        path.erase(dot);
    }
    return path + L".HLP";
}

}  // namespace

CWinApp::CWinApp(const wchar_t* appName) {
    const std::wstring modulePath = ModulePath();
    m_strAppName = appName != nullptr ? appName : BaseNameWithoutExtension(modulePath);
    m_strHelpFilePath = HelpPathFor(modulePath);
    m_hInstance = ::GetModuleHandleW(nullptr);
    // The first object keeps the slot; a later one neither replaces it nor clears it when
    // destroyed.
    if (CurrentApp() == nullptr) {
        CurrentApp() = this;
    }
}

CWinApp::~CWinApp() {
    if (CurrentApp() == this) {
        CurrentApp() = nullptr;
    }
}

BOOL CWinApp::InitInstance() {
    return TRUE;
}

int CWinApp::ExitInstance() {
    return 0;
}

int CWinApp::Run() {
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    ExitInstance();
    // The exit code is the value given to PostQuitMessage; ExitInstance's own result becomes the
    // exit code in AfxWinMain, when InitInstance returns FALSE.
    return static_cast<int>(msg.wParam);
}

bool CWinApp::OnCmdMsg(UINT) {
    return false;
}

void CWinApp::OnHelp() {
    HWND owner = m_pMainWnd != nullptr ? m_pMainWnd->GetSafeHwnd() : ::GetActiveWindow();
    if (!CallHelp(owner, m_strHelpFilePath, HELP_FINDER, 0)) {
        AfxMessageBox(L"Failed to launch help.", MB_OK | MB_ICONEXCLAMATION);
    }
}

CWinApp* AfxGetApp() {
    return CurrentApp();
}

std::wstring AfxGetAppName() {
    if (CWinApp* app = AfxGetApp()) {
        return app->m_strAppName;
    }
    return BaseNameWithoutExtension(ModulePath());
}

HINSTANCE AfxGetResourceHandle() {
    return ::GetModuleHandleW(nullptr);
}

int AfxMessageBox(const std::wstring& text, UINT type) {
    return ShowMessageBox(::GetActiveWindow(), text, AfxGetAppName(), type);
}

int AfxWinMain() {
    CWinApp* app = AfxGetApp();
    if (app == nullptr) {
        return -1;
    }
    if (!app->InitInstance()) {
        return app->ExitInstance();
    }
    return app->Run();
}

}  // namespace fw
