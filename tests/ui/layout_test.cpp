// The main dialog as the template lays it out: sizes in dialog units, ids, classes, styles, texts,
// tab order and placement.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/win_app.h"
#include "tests/ui/ui_test_support.h"

namespace vantor::uitest {
namespace {

// Opens the main dialog and compares it with a table of expected controls, then checks resource
// data that a live window can't show. The table is in template order, and that order ties each row
// to the child window and to the parsed template item at the same index. ReadTemplate walks an
// extended dialog resource word by word and serves both the control test and the header test.
// Positions are written in dialog units and turned into pixels by DialogUnits before they are
// compared.
struct ControlRow {
    int id;
    const wchar_t* className;
    const wchar_t* text;
    int x, y, cx, cy;
    DWORD styleMask;  // the bits of the style that must equal style
    DWORD style;
    // A bit set in the mask but not in the value must be clear: the Close row masks WS_EX_RIGHT
    // with value 0, so a right-aligned Close fails.
    DWORD exStyleMask;
    DWORD exStyle;
};

constexpr DWORD kVisible = WS_VISIBLE;
// WS_DISABLED is in the mask, so a button row without it demands an enabled button. Compare has
// WS_DISABLED and no WS_VISIBLE, so it must be both hidden and disabled. BS_TYPEMASK compares the
// whole type field, which rules out BS_DEFPUSHBUTTON.
constexpr DWORD kButtonMask = BS_TYPEMASK | WS_TABSTOP | WS_VISIBLE | WS_DISABLED;
// SS_NOPREFIX and WS_TABSTOP are masked though no static row sets them, which requires both to be
// clear.
constexpr DWORD kStaticMask = SS_TYPEMASK | SS_NOPREFIX | WS_TABSTOP | WS_VISIBLE;
// ES_MULTILINE is here only to be found clear: both version boxes must be single-line.
constexpr DWORD kEditMask =
    ES_READONLY | ES_AUTOHSCROLL | ES_MULTILINE | WS_BORDER | WS_TABSTOP | WS_VISIBLE;

// In template order.
const ControlRow kMainControls[] = {
    {IDCANCEL, L"Button", L"Close", 286, 82, 60, 16, kButtonMask,
     BS_PUSHBUTTON | WS_TABSTOP | kVisible, WS_EX_RIGHT, 0},
    {IDC_STATUS, L"Static", L"Ready.", 77, 84, 155, 8, kStaticMask, SS_LEFT | kVisible, WS_EX_RIGHT,
     0},
    {IDC_PROGRESS, L"msctls_progress32", L"", 77, 59, 200, 14, WS_BORDER | WS_TABSTOP | kVisible,
     WS_BORDER | kVisible, 0, 0},
    {IDC_BROWSE, L"Button", L"Browse", 286, 38, 60, 14, kButtonMask,
     BS_PUSHBUTTON | WS_TABSTOP | kVisible, 0, 0},
    {IDC_CURRENT_LABEL, L"Static", L"Current Version :", 15, 18, 58, 8, kStaticMask,
     SS_RIGHT | kVisible, WS_EX_RIGHT, WS_EX_RIGHT},
    {IDC_COMPARE, L"Button", L"Compare", 286, 15, 60, 14, kButtonMask,
     BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, 0, 0},
    {IDC_UPGRADE_LABEL, L"Static", L"Upgrade Version :", 12, 41, 61, 8, kStaticMask,
     SS_LEFT | kVisible, WS_EX_RIGHT, WS_EX_RIGHT},
    {IDC_UPGRADE, L"Button", L"Upgrade", 286, 59, 60, 14, kButtonMask,
     BS_PUSHBUTTON | WS_TABSTOP | kVisible, 0, 0},
    {IDC_STATUS_LABEL, L"Static", L"Status :", 15, 84, 58, 8, kStaticMask, SS_LEFT | kVisible,
     WS_EX_RIGHT, WS_EX_RIGHT},
    {IDC_CURRENT_VERSION, L"Edit", L"LOADER V1.05", 77, 15, 200, 14, kEditMask,
     ES_READONLY | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP | kVisible, 0, 0},
    {IDC_UPGRADE_VERSION, L"Edit", L"", 77, 38, 200, 14, kEditMask,
     ES_READONLY | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP | kVisible, 0, 0},
};

// Maps the screen rectangle as two points, top left and bottom right, into the dialog's client
// coordinates, where the converted dialog units also lie.
RECT ClientRectOf(HWND control, HWND dialog) {
    RECT rect{};
    ::GetWindowRect(control, &rect);
    ::MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// The buffer starts zeroed, so a failed call gives an empty name and the comparison fails cleanly.
std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    ::GetClassNameW(window, name, 64);
    return name;
}

// The template's header, read from the resource itself: what a window can't tell (font, size).
struct TemplateItem {
    DWORD style = 0;
    DWORD exStyle = 0;
    int id = 0;
};

// The defaults are what a missing or non-extended template returns, so the callers' comparisons
// fail instead of reading bad data. The point size and face also keep them when the template has
// no DS_SETFONT.
struct TemplateHeader {
    DWORD style = 0;
    DWORD exStyle = 0;
    WORD items = 0;
    short cx = 0, cy = 0;
    std::wstring caption;
    WORD pointSize = 0;
    std::wstring face;
    std::vector<TemplateItem> controls;
};

// Reads the fixed fields by word offset, then moves a cursor over the variable-length parts. Each
// part must be skipped exactly, since the place of the next one follows from it.
TemplateHeader ReadTemplate(int id) {
    TemplateHeader h;
    HRSRC found = ::FindResourceW(fw::AfxGetResourceHandle(), MAKEINTRESOURCEW(id), RT_DIALOG);
    if (found == nullptr) {
        return h;
    }
    const auto* p =
        static_cast<const WORD*>(::LockResource(::LoadResource(fw::AfxGetResourceHandle(), found)));
    // DLGTEMPLATEEX: dlgVer, signature, helpID (2 words), exStyle (2), style (2), cDlgItems, x, y,
    // cx, cy, then menu, class, title and the font.
    if (p[0] != 1 || p[1] != 0xFFFF) {
        // In the older DLGTEMPLATE format these two words are the style, and every offset below
        // would be wrong.
        return h;
    }
    // Low word first: the words 0x0001, 0x0002 give 0x00020001.
    auto dword = [](const WORD* at) { return DWORD{at[0]} | (DWORD{at[1]} << 16); };
    // Version, signature and the two-word helpID fill words 0 to 3, so exStyle is at 4, style at
    // 6, the item count at 8 and cx, cy at 11 and 12. The variable part starts at word 13.
    h.exStyle = dword(p + 4);
    h.style = dword(p + 6);
    h.items = p[8];
    h.cx = static_cast<short>(p[11]);
    h.cy = static_cast<short>(p[12]);
    const WORD* at = p + 13;
    // A field starting with 0xFFFF is an ordinal of two words. Otherwise it is a zero-terminated
    // string, and an empty one is a single zero word, which the loop still steps over.
    auto skipSzOrOrd = [&at] {
        if (*at == 0xFFFF) {
            at += 2;
        } else {
            while (*at++ != 0) {
            }
        }
    };
    skipSzOrOrd();  // menu
    skipSzOrOrd();  // class
    h.caption = reinterpret_cast<const wchar_t*>(at);
    at += h.caption.size() + 1;
    // The font fields exist only with this bit. Reading them without it would consume the start of
    // the first item.
    if (h.style & DS_SETFONT) {
        h.pointSize = at[0];
        at += 3;  // point size, weight, italic + charset
        h.face = reinterpret_cast<const wchar_t*>(at);
        at += h.face.size() + 1;
    }
    // DLGITEMTEMPLATEEX, each DWORD aligned: helpID, exStyle, style, x, y, cx, cy, id (DWORD),
    // class, title, extra data.
    auto align = [&at, p] {
        // Alignment counts from the start of the template, in words: an odd offset such as 27
        // moves to 28, an even one stays.
        if ((at - p) % 2 != 0) {
            ++at;
        }
    };
    for (WORD i = 0; i < h.items; ++i) {
        align();
        TemplateItem item;
        // Item offsets in words: helpID 0, exStyle 2, style 4, the four position and size words 6
        // to 9, id 10. The class follows at 12.
        item.exStyle = dword(at + 2);
        item.style = dword(at + 4);
        item.id = static_cast<int>(dword(at + 10));
        at += 12;
        skipSzOrOrd();  // class
        skipSzOrOrd();  // title
        const WORD extra = *at++;
        // The extra data is counted in bytes, so 5 bytes take 3 words.
        at += (extra + 1) / 2;
        h.controls.push_back(item);
    }
    return h;
}

TEST(MainDialogLayout, ControlsMatchTheTemplateInOrder) {
    DialogRig rig;
    ASSERT_TRUE(rig.Open());
    std::vector<HWND> children;
    // Children come in Z order, which for a freshly made dialog is the order in which the template
    // created them.
    for (HWND child = ::GetWindow(rig.hwnd, GW_CHILD); child != nullptr;
         child = ::GetWindow(child, GW_HWNDNEXT)) {
        children.push_back(child);
    }
    // Fatal on a mismatch, because the loop below indexes the table and the template by the same
    // number.
    ASSERT_EQ(children.size(), std::size(kMainControls));
    const TemplateHeader templ = ReadTemplate(IDD_MAIN_DIALOG);
    ASSERT_EQ(templ.controls.size(), std::size(kMainControls));
    for (std::size_t i = 0; i < children.size(); ++i) {
        const ControlRow& row = kMainControls[i];
        HWND child = children[i];
        SCOPED_TRACE("control " + std::to_string(row.id));
        EXPECT_EQ(::GetDlgCtrlID(child), row.id);
        EXPECT_EQ(ClassOf(child), row.className);
        EXPECT_EQ(Text(child), row.text);
        const RECT want = DialogUnits(rig.hwnd, row.x, row.y, row.cx, row.cy);
        const RECT got = ClientRectOf(child, rig.hwnd);
        EXPECT_EQ(got.left, want.left);
        EXPECT_EQ(got.top, want.top);
        EXPECT_EQ(got.right, want.right);
        EXPECT_EQ(got.bottom, want.bottom);
        // Styles as the template gives them: controls change some of their own (an edit's or a
        // progress bar's border becomes an extended edge).
        const TemplateItem& item = templ.controls[i];
        EXPECT_EQ(item.id, row.id);
        EXPECT_EQ(item.style & row.styleMask, row.style) << std::hex << item.style;
        EXPECT_EQ(item.exStyle & row.exStyleMask, row.exStyle) << std::hex << item.exStyle;
        EXPECT_EQ(::IsWindowVisible(child) != FALSE, (row.style & WS_VISIBLE) != 0);
        // This is the state after the start-up scan with the rig's default loader present. Without
        // a loader, Browse, Upgrade and the progress bar would be disabled.
        EXPECT_EQ(::IsWindowEnabled(child) != FALSE, (row.style & WS_DISABLED) == 0);
    }
}

TEST(MainDialogLayout, DialogFrameSizeAndPlacement) {
    DialogRig rig;
    ASSERT_TRUE(rig.Open());
    EXPECT_EQ(Text(rig.hwnd), L"Ostrel USB FIRMWARE UPDATE 0.10");
    const auto style = static_cast<DWORD>(::GetWindowLongW(rig.hwnd, GWL_STYLE));
    const DWORD want =
        DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU;
    EXPECT_EQ(style & want, want) << std::hex << style;
    // The check above only asks for bits to be present, so the unwanted ones need a check of their
    // own.
    EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME), 0u);
    EXPECT_NE(::GetWindowLongW(rig.hwnd, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);

    RECT client{};
    ::GetClientRect(rig.hwnd, &client);
    // A template's size describes the client area, so the frame and caption are left out of the
    // comparison.
    const RECT want353 = DialogUnits(rig.hwnd, 0, 0, 353, 106);
    EXPECT_EQ(client.right, want353.right);
    EXPECT_EQ(client.bottom, want353.bottom);

    // Centred on the work area (to the pixel, either way).
    MONITORINFO monitor{};
    // GetMonitorInfoW fails unless the size is filled in first.
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoW(::MonitorFromWindow(rig.hwnd, MONITOR_DEFAULTTONEAREST), &monitor);
    RECT window{};
    ::GetWindowRect(rig.hwnd, &window);
    // Halving as doubles keeps the half pixel: a 600-wide window on a 1919-wide area can only be
    // centred to within 0.5.
    EXPECT_NEAR((window.left + window.right) / 2.0,
                (monitor.rcWork.left + monitor.rcWork.right) / 2.0, 1.0);
    EXPECT_NEAR((window.top + window.bottom) / 2.0,
                (monitor.rcWork.top + monitor.rcWork.bottom) / 2.0, 1.0);
}

TEST(MainDialogLayout, TabOrderAndNoDefaultButton) {
    DialogRig rig;
    ASSERT_TRUE(rig.Open());
    // The first tab stop has the focus when the dialog opens.
    EXPECT_EQ(::GetFocus(), ::GetDlgItem(rig.hwnd, IDCANCEL));
    // The list ends where it starts, to prove the order wraps round. Compare is missing because a
    // hidden, disabled control is no tab stop.
    const int order[] = {
        IDCANCEL, IDC_BROWSE, IDC_UPGRADE, IDC_CURRENT_VERSION, IDC_UPGRADE_VERSION, IDCANCEL};
    HWND at = ::GetDlgItem(rig.hwnd, IDCANCEL);
    for (std::size_t i = 1; i < std::size(order); ++i) {
        at = ::GetNextDlgTabItem(rig.hwnd, at, FALSE);
        EXPECT_EQ(::GetDlgCtrlID(at), order[i]) << "tab stop " << i;
    }
    // No push button is the default (DM_GETDEFID answers its own DC_HASDEFID only with one).
    const LRESULT def = ::SendMessageW(rig.hwnd, DM_GETDEFID, 0, 0);
    if (HIWORD(def) == DC_HASDEFID) {
        EXPECT_EQ(LOWORD(def), IDOK) << "only the dialog manager's IDOK fallback";
    }
    for (int id : {IDCANCEL, IDC_BROWSE, IDC_UPGRADE, IDC_COMPARE}) {
        const auto style = ::GetWindowLongW(::GetDlgItem(rig.hwnd, id), GWL_STYLE);
        EXPECT_NE(style & BS_TYPEMASK, BS_DEFPUSHBUTTON) << id;
    }
}

// Reads both templates without opening a window. Styles are compared whole, so an extra bit fails
// here even where the live window test would let it pass.
TEST(Templates, HeadersAsDesigned) {
    struct Case {
        int id;
        DWORD style;
        DWORD exStyle;
        WORD items;
        short cx, cy;
        const wchar_t* caption;
    };
    const DWORD common =
        DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS | WS_POPUP | WS_CAPTION | WS_SYSMENU;
    const Case cases[] = {
        {IDD_MAIN_DIALOG, common | WS_VISIBLE, WS_EX_APPWINDOW, 11, 353, 106,
         L"Ostrel USB FIRMWARE UPDATE 0.10"},
        {IDD_ABOUTBOX, common, 0, 3, 202, 54, L"About"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const TemplateHeader h = ReadTemplate(c.id);
        EXPECT_EQ(h.style, c.style) << std::hex << h.style;
        EXPECT_EQ(h.exStyle, c.exStyle);
        EXPECT_EQ(h.items, c.items);
        EXPECT_EQ(h.cx, c.cx);
        EXPECT_EQ(h.cy, c.cy);
        EXPECT_EQ(h.caption, c.caption);
        EXPECT_EQ(h.pointSize, 8);
        EXPECT_EQ(h.face, L"MS Shell Dlg");
    }
}

TEST(Resources, AboutStringAndManifest) {
    // Zeroed, so a string that can't be loaded compares as empty and fails.
    wchar_t text[64] = {};
    ::LoadStringW(fw::AfxGetResourceHandle(), IDS_ABOUTBOX, text, 64);
    EXPECT_STREQ(text, L"&About Vantor...");

    HRSRC manifest = ::FindResourceW(fw::AfxGetResourceHandle(), MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(manifest, nullptr);
    const auto* bytes = static_cast<const char*>(
        ::LockResource(::LoadResource(fw::AfxGetResourceHandle(), manifest)));
    // Resource data has no terminator, so the length must come from SizeofResource.
    const std::string xml(bytes, ::SizeofResource(fw::AfxGetResourceHandle(), manifest));
    // Only these fragments are required, so the rest of the manifest can change freely.
    for (const char* part : {"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                             "level=\"asInvoker\"", "uiAccess=\"false\"", ">true</dpiAware>"}) {
        EXPECT_NE(xml.find(part), std::string::npos) << part;
    }
}

}  // namespace
}  // namespace vantor::uitest
