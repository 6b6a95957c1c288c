#include "app/vantor_app.h"

#include <commctrl.h>
#include <shellapi.h>

#include "ui/vantor_dlg.h"

namespace vantor {

namespace {

// The first argument after the program's name ("Open with", a shortcut), quotes removed; none when
// the program was started without one.
std::optional<std::wstring> FileFromCommandLine() {
    int count = 0;
    LPWSTR* arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (arguments == nullptr) {
        return std::nullopt;
    }
    std::optional<std::wstring> file;
    if (count >= 2 && arguments[1][0] != L'\0') {
        file = arguments[1];
    }
    ::LocalFree(arguments);
    return file;
}

}  // namespace

const fw::MessageMapEntry<CVantorApp> CVantorApp::kMessageMap[] = {
    fw::OnCommandEntry<CVantorApp>(fw::ID_HELP, &fw::CWinApp::OnHelp),
};

bool CVantorApp::OnCmdMsg(UINT id) {
    LRESULT result = 0;
    return fw::DispatchMessageMap(*this, kMessageMap, WM_COMMAND, id, 0, result);
}

BOOL CVantorApp::InitInstance() {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    ::InitCommonControlsEx(&controls);

    CWinApp::InitInstance();

    const std::unique_ptr<HidHost> host = MakeAppHidHost();
    CVantorDlg dlg(*host);
    dlg.m_startupImage = FileFromCommandLine();
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;

    // The dialog was the whole application: no message loop of our own.
    return FALSE;
}

}  // namespace vantor
