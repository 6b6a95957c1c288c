#pragma once
// The main dialog: connection, firmware version, the chosen image, status line and progress bar.
// It owns the device link, the job flags and the image buffer; a job's worker borrows them.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "device/loader_device.h"
#include "download/download_job.h"
#include "framework/dialog.h"
#include "framework/message_map.h"
#include "framework/taskbar.h"
#include "ui/resource.h"

namespace vantor {

// Posted to the dialog by itself when it starts with a file named on the command line.
inline constexpr UINT WM_STARTUP_IMAGE = WM_APP + 1;

class CVantorDlg : public fw::CDialog {
public:
    // The open-file dialog as Browse uses it: the chosen full path, or none when cancelled. Tests
    // put their own in its place.
    using ImageChooser = std::function<std::optional<std::wstring>(CVantorDlg& owner)>;

    explicit CVantorDlg(HidHost& host, fw::CWnd* parent = nullptr);
    ~CVantorDlg() override;

    // The worker thread's entry: runs the job for the dialog it is given, then returns 0.
    static DWORD WINAPI DownloadThreadProc(LPVOID dialog);

    ImageChooser m_chooseImage;

    // A file named on the command line: selected as if chosen with Browse once the dialog is up,
    // or, when no loader is connected then, once one is (Browse is disabled until then).
    std::optional<std::wstring> m_startupImage;

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(fw::CDataExchange* pDX) override;
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

    // Makes the controls show the connected flag; when connected, asks the device its version.
    void UpdateConnectionUi();

    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    BOOL OnDeviceChange(WPARAM nEventType, LPARAM dwData);
    LRESULT OnDownloadState(WPARAM wParam, LPARAM lParam);
    void OnBnClickedCancel();
    void OnBnClickedOk();
    void OnBnClickedBrowse();   // ui/vantor_dlg_image.cpp
    void OnBnClickedUpgrade();  // ui/vantor_dlg_image.cpp
    // A file dropped from Explorer: what Browse does with its choice.
    LRESULT OnDropFiles(WPARAM hDrop, LPARAM);  // ui/vantor_dlg_image.cpp
    LRESULT OnStartupImage(WPARAM, LPARAM);     // ui/vantor_dlg_image.cpp
    // Browse's work once a file is chosen: checks, name and time display, Upgrade state.
    void SelectImage(const std::wstring& path);  // ui/vantor_dlg_image.cpp

    // The taskbar button follows the job: a bar while downloading, busy while burning, red when a
    // job ends early.
    void UpdateTaskbar(WPARAM code, std::int32_t argument);

    HICON m_hIcon;
    std::unique_ptr<fw::TaskbarProgress> m_taskbar;  // null until the button exists, or for good
    fw::TaskbarState m_taskbarState = fw::TaskbarState::None;
    std::unique_ptr<std::uint8_t[]>
        m_imageBuffer;  // the image read from the file; null until Upgrade
    std::int32_t m_imageLength = 0;
    LoaderDevice m_device;
    JobFlags m_flags;
    bool m_wasConnected = false;  // the connection state the display last followed
    fw::CWnd m_progress;
    std::optional<WPARAM> m_lastShownState;
    std::wstring m_imagePath;
    std::wstring m_imageTitle;
    fw::CEdit m_currentVersion;
    fw::CEdit m_upgradeVersion;

private:
    static const fw::MessageMapEntry<CVantorDlg> kMessageMap[];
    friend struct CVantorDlgTestPeer;
};

}  // namespace vantor
