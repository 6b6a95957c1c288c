// Resource identifiers of the dialog application. Plain #defines: the resource compiler reads this.
#pragma once

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_MAIN_DIALOG 102
#define IDR_MAINFRAME 128

// System-menu command of the About entry. The system keeps the low four bits of a system command
// for itself, so the id has them clear.
#define IDM_ABOUTBOX 0x0010

#define IDC_PROGRESS 1000
#define IDC_STATUS 1001
#define IDC_BROWSE 1002
#define IDC_CURRENT_LABEL 1004
#define IDC_COMPARE 1005
#define IDC_UPGRADE_LABEL 1006
#define IDC_UPGRADE 1008
#define IDC_STATUS_LABEL 1009
#define IDC_CURRENT_VERSION 1010
#define IDC_UPGRADE_VERSION 1011

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
