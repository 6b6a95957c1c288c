#include "app/vantor_app.h"

#include <commctrl.h>

#include "ui/vantor_dlg.h"

namespace vantor {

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
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;

    // The dialog was the whole application: no message loop of our own.
    return FALSE;
}

}  // namespace vantor
