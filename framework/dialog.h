#pragma once
// A dialog from a template: modal (DoModal) or modeless (Create, used by the tests), with the
// message map of the derived class, default OK / Escape / close handling, data exchange for bound
// controls and F1 routed to the application's help.

#include <windows.h>

#include "framework/wnd.h"

namespace fw {

class CDialog;

struct CDataExchange {
    BOOL m_bSaveAndValidate;  // TRUE: controls to members; FALSE: members to controls
    CDialog* m_pDlgWnd;
};

// Binds a control wrapper to the dialog's control with this id (the first exchange does it).
void DDX_Control(CDataExchange* pDX, int id, CWnd& control);

class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr)
        : m_nIDTemplate(templateId), m_pParentWnd(parent) {}
    ~CDialog() override;
    CDialog(const CDialog&) = delete;
    CDialog& operator=(const CDialog&) = delete;

    // Runs the dialog modally; returns the value it ended with, or -1 when it could not be made.
    INT_PTR DoModal();
    // Makes the dialog modeless (tests drive it with their own message pumping). EndDialog then
    // destroys the window and records the result.
    BOOL Create(CWnd* parent = nullptr);

    void EndDialog(int result);
    // The value EndDialog was given; 0 while the dialog has not ended.
    INT_PTR ModalResult() const { return m_nModalResult; }
    bool HasEnded() const { return m_ended; }

    BOOL UpdateData(BOOL saveAndValidate = TRUE);

    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;

protected:
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    virtual void DoDataExchange(CDataExchange* pDX);
    // The derived class's message map. True when it handled the message (result holds the value).
    virtual bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
    // Called from a handler: the message goes on to the dialog's default handling after all.
    void Default() { m_defaultRequested = true; }

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam,
                                       LPARAM lParam) noexcept;
    INT_PTR HandleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    bool OnFrameworkMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
    HWND ParentForModal() const;

    bool m_modal = false;
    bool m_ended = false;
    bool m_defaultRequested = false;
    INT_PTR m_nModalResult = 0;
};

}  // namespace fw
