/*
 * Drives the main window of a firmware loader: it turns window messages into changes of the
 * buttons, status line, progress bar and taskbar button. A change in the system's devices starts a
 * new search for the loader, whose result sets the connected flag that UpdateConnectionUi shows. A
 * job reports through WM_DOWNLOAD_STATE: OnDownloadState looks the state code up in a table, then
 * hands code and argument to UpdateTaskbar. The window's thread shares the flags, the device link
 * and the image buffer with the job's worker, so the buffer is freed only once the running flag is
 * clear.
 */
#include "ui/vantor_dlg.h"

#include <commctrl.h>

#include <algorithm>
#include <dbt.h>
#include <shellapi.h>

#include "device/discovery.h"
#include "download/win32/window_events.h"
#include "framework/win_app.h"
#include "ui/about_dlg.h"

namespace vantor {

namespace {

// How one state code changes the progress bar.
enum class Range { Unchanged, ZeroToOne, ZeroToImageLength, ZeroToArgumentLowByte };
// ArgumentHighBits goes with ZeroToArgumentLowByte: one burn argument holds both numbers. For
// 0x0205 the range is 0 to 5 (low byte) and the position 2 (the argument shifted right by 8).
enum class Position { Unchanged, Zero, One, Argument, ArgumentHighBits };

// One row per state code, found by using the code as the index, so the order of the rows matters.
struct StateDisplay {
    const wchar_t* text;
    Range range;        // set when the state changes
    Position position;  // set on every message
};

// Codes 0..8; code 4 has no name but shows as idle. Codes above 8 show an empty status line.
constexpr StateDisplay kStateDisplay[] = {
    {L"Idle", Range::ZeroToOne, Position::Zero},                                // STATE_IDLE
    {L"Downloading...", Range::ZeroToImageLength, Position::Argument},          // STATE_DOWNLOADING
    {L"Burning...", Range::ZeroToArgumentLowByte, Position::ArgumentHighBits},  // STATE_BURNING
    {L"Verifying...", Range::Unchanged, Position::Unchanged},                   // STATE_VERIFYING
    {L"Idle", Range::ZeroToOne, Position::Zero},                                // 4
    {L"Finished", Range::ZeroToOne, Position::One},                             // STATE_FINISHED
    {L"Comparing...", Range::ZeroToImageLength, Position::Argument},            // STATE_COMPARING
    {L"Compared OK", Range::ZeroToOne, Position::One},                          // STATE_COMPARED_OK
    {L"Comparision failed", Range::Unchanged, Position::Unchanged},  // STATE_COMPARE_FAILED
};
// Both limits guard the table index and must follow the table when rows are added. Code 8 has a
// text but is left out of the position step, which its Unchanged entry would skip anyway.
constexpr WPARAM kLastTextState = 8;
constexpr WPARAM kLastPositionState = 7;

}  // namespace

// A static member rather than a file-local table, because it names protected handlers.
const fw::MessageMapEntry<CVantorDlg> CVantorDlg::kMessageMap[] = {
    fw::OnMessageEntry<CVantorDlg>(WM_SYSCOMMAND, &CVantorDlg::OnSysCommand),
    fw::OnMessageEntry<CVantorDlg>(WM_PAINT, &CVantorDlg::OnPaint),
    fw::OnMessageEntry<CVantorDlg>(WM_QUERYDRAGICON, &CVantorDlg::OnQueryDragIcon),
    fw::OnMessageEntry<CVantorDlg>(WM_DEVICECHANGE, &CVantorDlg::OnDeviceChange),
    fw::OnMessageEntry<CVantorDlg>(WM_DOWNLOAD_STATE, &CVantorDlg::OnDownloadState),
    fw::OnMessageEntry<CVantorDlg>(WM_DROPFILES, &CVantorDlg::OnDropFiles),
    fw::OnMessageEntry<CVantorDlg>(WM_STARTUP_IMAGE, &CVantorDlg::OnStartupImage),
    fw::OnCommandEntry<CVantorDlg>(IDCANCEL, &CVantorDlg::OnBnClickedCancel),
    fw::OnCommandEntry<CVantorDlg>(IDOK, &CVantorDlg::OnBnClickedOk),
    fw::OnCommandEntry<CVantorDlg>(IDC_BROWSE, &CVantorDlg::OnBnClickedBrowse),
    fw::OnCommandEntry<CVantorDlg>(IDC_UPGRADE, &CVantorDlg::OnBnClickedUpgrade),
};

CVantorDlg::CVantorDlg(HidHost& host, fw::CWnd* parent)
    : CDialog(IDD_MAIN_DIALOG, parent),
      m_hIcon(::LoadIconW(fw::AfxGetResourceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME))),
      m_device(host) {}

// The icon came from LoadIcon: a shared resource the system frees, so nothing to destroy here.
CVantorDlg::~CVantorDlg() = default;

// The taskbar message is tested ahead of the map because its number comes from a call. A job may
// have reported before the button existed; UpdateTaskbar has then kept the state in
// m_taskbarState, and it is applied here.
bool CVantorDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    if (message == fw::TaskbarButtonCreatedMessage()) {
        m_taskbar = fw::CreateTaskbarProgress(m_hWnd);
        if (m_taskbar && m_taskbarState != fw::TaskbarState::None) {
            m_taskbar->SetState(m_taskbarState);
        }
        result = 0;
        return true;
    }
    return fw::DispatchMessageMap(*this, kMessageMap, message, wParam, lParam, result);
}

void CVantorDlg::DoDataExchange(fw::CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    fw::DDX_Control(pDX, IDC_CURRENT_VERSION, m_currentVersion);
    fw::DDX_Control(pDX, IDC_UPGRADE_VERSION, m_upgradeVersion);
}

BOOL CVantorDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    // Zeroed first, so a missing string leaves the text empty and the menu gets no About entry.
    wchar_t aboutText[128] = {};
    ::LoadStringW(fw::AfxGetResourceHandle(), IDS_ABOUTBOX, aboutText, 128);
    if (aboutText[0] != L'\0') {
        if (HMENU systemMenu = GetSystemMenu(FALSE)) {
            ::AppendMenuW(systemMenu, MF_SEPARATOR, 0, nullptr);
            ::AppendMenuW(systemMenu, MF_STRING, IDM_ABOUTBOX, aboutText);
        }
    }

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    m_currentVersion.SetWindowTextW(L"");
    m_upgradeVersion.SetWindowTextW(L"");

    // Needed before UpdateConnectionUi, which enables or disables the bar through this member.
    m_progress = GetDlgItem(IDC_PROGRESS);

    m_flags.connected = FindLoaderDevice(m_device);
    m_wasConnected = m_flags.connected;
    UpdateConnectionUi();

    ::DragAcceptFiles(m_hWnd, TRUE);
    if (m_startupImage) {
        // Posted: the file is taken once the dialog is shown, as a Browse would be.
        PostMessageW(WM_STARTUP_IMAGE, 0, 0);
    }
    return TRUE;
}

// Upgrade is switched off here but never on: only SelectImage enables it, once a file has been
// opened.
void CVantorDlg::UpdateConnectionUi() {
    if (m_flags.connected) {
        // Browse stays usable during a job: it only chooses a file.
        GetDlgItem(IDC_BROWSE).EnableWindow(TRUE);
        GetDlgItem(IDC_STATUS).SetWindowTextW(L"Ready.");
        m_progress.EnableWindow(TRUE);
        // A version that can't be read shows as an empty box. OnBnClickedUpgrade also comes
        // through here, before it sets the running flag, so that query is over before the worker
        // borrows the device.
        m_currentVersion.SetWindowTextW(ReadFirmwareVersion(m_device).value_or(L""));
    } else {
        GetDlgItem(IDC_BROWSE).EnableWindow(FALSE);
        GetDlgItem(IDC_UPGRADE).EnableWindow(FALSE);
        GetDlgItem(IDC_STATUS).SetWindowTextW(L"Not Connected!");
        m_progress.EnableWindow(FALSE);
        m_currentVersion.SetWindowTextW(L"");
    }
}

BOOL CVantorDlg::OnDeviceChange(WPARAM nEventType, LPARAM) {
    // This event doesn't say which device came or went, hence the full search. The connected flag
    // must be set before OnStartupImage is called, since that method tests it and otherwise leaves
    // the file waiting.
    if (nEventType == DBT_DEVNODES_CHANGED) {
        const bool connected = FindLoaderDevice(m_device);
        m_flags.connected = connected;
        // Only a change of the result refreshes the display, so a rescan during a job sends the
        // device no version query.
        if (connected != m_wasConnected) {
            UpdateConnectionUi();
        }
        m_wasConnected = connected;
        // A file from the command line that waited for a loader is chosen now.
        if (connected && m_startupImage) {
            OnStartupImage(0, 0);
        }
    }
    return TRUE;
}

LRESULT CVantorDlg::OnDownloadState(WPARAM wParam, LPARAM lParam) {
    const WPARAM code = wParam;
    // The job's argument is a signed 32-bit offset (or a packed burn range).
    const auto argument = static_cast<std::int32_t>(lParam);

    // After a job Browse comes back but Upgrade stays off until a file is selected again.
    if (m_flags.running || !m_flags.connected) {
        GetDlgItem(IDC_BROWSE).EnableWindow(FALSE);
        GetDlgItem(IDC_UPGRADE).EnableWindow(FALSE);
    } else {
        GetDlgItem(IDC_BROWSE).EnableWindow(TRUE);
    }

    // Text and range are set only when the code changes; repeats of the same code just move the
    // bar. The position returns to 0 first, so a state whose row leaves it Unchanged, such as
    // verifying, starts with an empty bar on the previous range.
    if (!m_lastShownState || *m_lastShownState != code) {
        m_lastShownState = code;
        m_progress.SendMessageW(PBM_SETPOS, 0);
        std::wstring text;
        if (code <= kLastTextState) {
            const StateDisplay& row = kStateDisplay[code];
            text = row.text;
            switch (row.range) {
                case Range::Unchanged:
                    break;
                case Range::ZeroToOne:
                    m_progress.SendMessageW(PBM_SETRANGE, 0, MAKELPARAM(0, 1));
                    break;
                case Range::ZeroToImageLength:
                    // The 32-bit message is needed because PBM_SETRANGE holds 16-bit limits, too
                    // small for most images. The length stays fixed during a job, as SelectImage
                    // leaves it alone while one runs.
                    m_progress.SendMessageW(PBM_SETRANGE32, 0, m_imageLength);
                    break;
                case Range::ZeroToArgumentLowByte:
                    m_progress.SendMessageW(PBM_SETRANGE, 0, MAKELPARAM(0, argument & 0xFF));
                    break;
            }
        }
        GetDlgItem(IDC_STATUS).SetWindowTextW(text);
    }

    if (code <= kLastPositionState) {
        switch (kStateDisplay[code].position) {
            case Position::Unchanged:
                break;
            case Position::Zero:
                m_progress.SendMessageW(PBM_SETPOS, 0);
                break;
            case Position::One:
                m_progress.SendMessageW(PBM_SETPOS, 1);
                break;
            case Position::Argument:
                m_progress.SendMessageW(PBM_SETPOS, static_cast<WPARAM>(argument));
                break;
            case Position::ArgumentHighBits:
                // Arithmetic shift: the sign is kept.
                m_progress.SendMessageW(PBM_SETPOS, static_cast<WPARAM>(argument >> 8));
                break;
        }
    }
    UpdateTaskbar(code, argument);
    return 0;
}

// The new state depends on the code and on the state shown before. Downloading then idle gives
// Normal, then Error, and further idle messages keep Error. Downloading, burning, finished, idle
// gives Normal, Indeterminate, None, None, because finished falls to the default and clears the
// state.
void CVantorDlg::UpdateTaskbar(WPARAM code, std::int32_t argument) {
    fw::TaskbarState state = fw::TaskbarState::None;
    switch (code) {
        case STATE_DOWNLOADING:
        case STATE_COMPARING:
            state = fw::TaskbarState::Normal;
            break;
        case STATE_BURNING:
        case STATE_VERIFYING:
            state = fw::TaskbarState::Indeterminate;
            break;
        case STATE_IDLE:
        case 4:
            // Idle straight after a job's state: the job ended early (removal, cancel).
            if (m_taskbarState == fw::TaskbarState::Normal ||
                m_taskbarState == fw::TaskbarState::Indeterminate) {
                state = fw::TaskbarState::Error;
            } else if (m_taskbarState == fw::TaskbarState::Error) {
                state = fw::TaskbarState::Error;
            }
            break;
        case STATE_COMPARE_FAILED:
            state = fw::TaskbarState::Error;
            break;
        default:
            break;
    }
    // Recorded even without a taskbar object, so that OnMessage can apply it later.
    const bool changed = state != m_taskbarState;
    m_taskbarState = state;
    if (!m_taskbar) {
        return;
    }
    if (changed) {
        m_taskbar->SetState(state);
    }
    // A negative offset is raised to 0, as the unsigned conversion would turn -1 into a huge
    // value. The length test avoids a total of zero.
    if (state == fw::TaskbarState::Normal && m_imageLength > 0) {
        m_taskbar->SetValue(static_cast<ULONGLONG>(std::max(argument, 0)),
                            static_cast<ULONGLONG>(m_imageLength));
    }
}

// The worker reads the image and the device through references into this dialog, so both must
// outlive the job: the wait comes before the buffer is freed and the dialog closes. The loop
// handles no window messages, so the worker must not depend on this thread before it clears the
// running flag.
void CVantorDlg::OnBnClickedCancel() {
    if (m_flags.running) {
        // The job stops at its next checkpoint; the image is its until it says it is done.
        m_flags.cancel = true;
        while (m_flags.running) {
            ::Sleep(1);
        }
    }
    m_imageBuffer.reset();
    CDialog::OnCancel();
}

// The empty handler is needed: without its map entry, IDOK would get the framework's own handling,
// which closes a dialog.
void CVantorDlg::OnBnClickedOk() {
    // No default push button: Enter changes nothing.
}

void CVantorDlg::OnSysCommand(UINT nID, LPARAM) {
    // The mask drops the system's four low bits: 0x0012 becomes 0x0010 and still matches. Other
    // commands, such as move and close, go on to the default handling.
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about(this);
        about.DoModal();
    } else {
        Default();
    }
}

void CVantorDlg::OnPaint() {
    if (!IsIconic()) {
        Default();
        return;
    }
    // Minimised: draw the icon in the middle of the client area.
    PAINTSTRUCT paint;
    HDC dc = ::BeginPaint(m_hWnd, &paint);
    SendMessageW(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(&client);
    // Adding 1 rounds an odd gap up: a client width of 37 with a 32-wide icon gives (37 - 32 + 1)
    // / 2 = 3.
    const int x = (client.right - client.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
    ::DrawIcon(dc, x, y, m_hIcon);
    ::EndPaint(m_hWnd, &paint);
}

// Windows asks for this while a minimised window is dragged. Icon and cursor handles are
// interchangeable here, and the caller gets no ownership.
HCURSOR CVantorDlg::OnQueryDragIcon() {
    return static_cast<HCURSOR>(m_hIcon);
}

}  // namespace vantor
