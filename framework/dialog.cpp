#include "framework/dialog.h"

#include <new>

#include "framework/exceptions.h"
#include "framework/hooks.h"
#include "framework/win_app.h"

namespace fw {

namespace {

// Messages whose result a dialog procedure returns itself instead of through DWLP_MSGRESULT.
bool ReturnsResultDirectly(UINT message) {
    switch (message) {
        case WM_CTLCOLORMSGBOX:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSCROLLBAR:
        case WM_CTLCOLORSTATIC:
        case WM_COMPAREITEM:
        case WM_VKEYTOITEM:
        case WM_CHARTOITEM:
        case WM_QUERYDRAGICON:
        case WM_INITDIALOG:
            return true;
        default:
            return false;
    }
}

// The error box for an exception that escaped a handler: the exception's text, its icon, and the
// application's name as caption.
void ReportException(HWND hwnd, const std::wstring& text, UINT icon) {
    ShowMessageBox(hwnd, text, AfxGetAppName(), MB_OK | icon);
}

}  // namespace

void DDX_Control(CDataExchange* pDX, int id, CWnd& control) {
    if (control.m_hWnd == nullptr) {
        control.Attach(::GetDlgItem(pDX->m_pDlgWnd->m_hWnd, id));
    }
}

CDialog::~CDialog() {
    // A modeless dialog whose owner goes first must not call back into a dead object.
    if (!m_modal && m_hWnd != nullptr && ::IsWindow(m_hWnd)) {
        ::SetWindowLongPtrW(m_hWnd, DWLP_USER, 0);
        ::DestroyWindow(m_hWnd);
    }
}

HWND CDialog::ParentForModal() const {
    if (m_pParentWnd != nullptr) {
        return m_pParentWnd->GetSafeHwnd();
    }
    if (CWinApp* app = AfxGetApp(); app != nullptr && app->m_pMainWnd != nullptr &&
                                    app->m_pMainWnd != this && app->m_pMainWnd->IsWindow()) {
        return app->m_pMainWnd->GetSafeHwnd();
    }
    return ::GetActiveWindow();
}

INT_PTR CDialog::DoModal() {
    m_modal = true;
    m_ended = false;
    m_nModalResult = 0;
    const INT_PTR result =
        ::DialogBoxParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(m_nIDTemplate), ParentForModal(),
                          &CDialog::DialogProc, reinterpret_cast<LPARAM>(this));
    m_hWnd = nullptr;
    return result;
}

BOOL CDialog::Create(CWnd* parent) {
    if (parent != nullptr) {
        m_pParentWnd = parent;
    }
    m_modal = false;
    m_ended = false;
    m_nModalResult = 0;
    HWND hwnd =
        ::CreateDialogParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(m_nIDTemplate),
                             m_pParentWnd != nullptr ? m_pParentWnd->GetSafeHwnd() : nullptr,
                             &CDialog::DialogProc, reinterpret_cast<LPARAM>(this));
    return hwnd != nullptr;
}

void CDialog::EndDialog(int result) {
    m_nModalResult = result;
    m_ended = true;
    if (m_modal) {
        ::EndDialog(m_hWnd, result);
    } else {
        ::DestroyWindow(m_hWnd);
    }
}

BOOL CDialog::UpdateData(BOOL saveAndValidate) {
    CDataExchange dx{saveAndValidate, this};
    DoDataExchange(&dx);
    return TRUE;
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    if (UpdateData(TRUE)) {
        EndDialog(IDOK);
    }
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

void CDialog::DoDataExchange(CDataExchange*) {}

bool CDialog::OnMessage(UINT, WPARAM, LPARAM, LRESULT&) {
    return false;
}

// What every dialog does unless its map says otherwise.
bool CDialog::OnFrameworkMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    (void)lParam;
    result = 0;
    switch (message) {
        case WM_COMMAND:
            if (HIWORD(wParam) > 1) {
                return false;
            }
            if (LOWORD(wParam) == IDOK) {
                OnOK();
                return true;
            }
            if (LOWORD(wParam) == IDCANCEL) {
                OnCancel();
                return true;
            }
            if (LOWORD(wParam) == ID_HELP) {
                if (CWinApp* app = AfxGetApp()) {
                    return app->OnCmdMsg(ID_HELP);
                }
            }
            return false;
        case WM_HELP:
            // F1: the application's Help command.
            if (CWinApp* app = AfxGetApp()) {
                app->OnCmdMsg(ID_HELP);
            }
            result = TRUE;
            return true;
        default:
            return false;
    }
}

INT_PTR CDialog::HandleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        RECT before{};
        ::GetWindowRect(hwnd, &before);
        const BOOL setDefaultFocus = OnInitDialog();
        // A dialog that its initialisation left where the template put it opens centred: over its
        // owner, or on the screen.
        RECT after{};
        if (::IsWindow(hwnd) && ::GetWindowRect(hwnd, &after) && ::EqualRect(&before, &after)) {
            CenterWindow();
        }
        return setDefaultFocus;
    }

    // Default() inside a nested message must not leak into the one that sent it.
    struct DefaultScope {
        bool& flag;
        bool saved;
        explicit DefaultScope(bool& f) : flag(f), saved(f) { flag = false; }
        ~DefaultScope() { flag = saved; }
    } scope(m_defaultRequested);

    LRESULT result = 0;
    bool handled = OnMessage(message, wParam, lParam, result) && !m_defaultRequested;
    if (!handled && !m_defaultRequested) {
        handled = OnFrameworkMessage(message, wParam, lParam, result);
    }
    if (!handled) {
        return FALSE;
    }
    if (ReturnsResultDirectly(message)) {
        return static_cast<INT_PTR>(result);
    }
    ::SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, result);
    return TRUE;
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hwnd, UINT message, WPARAM wParam,
                                     LPARAM lParam) noexcept {
    CDialog* self = nullptr;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<CDialog*>(lParam);
        ::SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
        self->m_hWnd = hwnd;
    } else {
        self = reinterpret_cast<CDialog*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
    }
    if (self == nullptr) {
        return FALSE;
    }
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        self->m_hWnd = nullptr;
        return FALSE;
    }
    // Exceptions stop here: they must never unwind through the system's frames that called us.
    // The handler's work ends, the operator sees why, and the dialog runs on.
    try {
        return self->HandleMessage(hwnd, message, wParam, lParam);
    } catch (const CException& e) {
        ReportException(hwnd, e.GetErrorMessage(), e.IconType());
    } catch (const std::bad_alloc&) {
        ReportException(hwnd, CMemoryException().GetErrorMessage(), MB_ICONEXCLAMATION);
    }
    return TRUE;
}

}  // namespace fw
