#pragma once
// The About box: the product's name and maker, closed by OK, Enter or Escape (the framework's own
// handling; it needs no map of its own).

#include "framework/dialog.h"
#include "ui/resource.h"

namespace vantor {

class CAboutDlg : public fw::CDialog {
public:
    explicit CAboutDlg(fw::CWnd* parent = nullptr) : CDialog(IDD_ABOUTBOX, parent) {}
};

}  // namespace vantor
