// Every control's text fits the rectangle the template gives it, measured with the control's own
// font at the scale the program runs at: 96 DPI in the tree's own prefix, 144 DPI (150 %) through
// tests/ui/wine-at-dpi, which also says the scale in VANTOR_DPI.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/ui/ui_test_support.h"
#include "ui/about_dlg.h"

namespace vantor::uitest {
namespace {

std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    ::GetClassNameW(window, name, 64);
    return name;
}

struct Fit {
    SIZE need{};  // what the text takes, drawn as the control draws it
    SIZE room{};  // what the control gives it
    bool Fits() const { return need.cx <= room.cx && need.cy <= room.cy; }
};

std::string Describe(const Fit& fit) {
    return "needs " + std::to_string(fit.need.cx) + "x" + std::to_string(fit.need.cy) + ", has " +
           std::to_string(fit.room.cx) + "x" + std::to_string(fit.room.cy);
}

// Measures text as the control would show it: a static's text wrapped at its width as the static
// wraps it, a button's on one line inside its frame, an edit's on one line inside its formatting
// rectangle.
Fit Measure(HWND control, const std::wstring& text) {
    Fit fit;
    HDC dc = ::GetDC(control);
    const auto font = reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0));
    HGDIOBJ old = ::SelectObject(dc, font != nullptr ? font : ::GetStockObject(SYSTEM_FONT));
    RECT client{};
    ::GetClientRect(control, &client);
    const auto style = static_cast<DWORD>(::GetWindowLongW(control, GWL_STYLE));
    const std::wstring cls = ClassOf(control);
    if (cls == L"Static") {
        const DWORD type = style & SS_TYPEMASK;
        const bool wraps = type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT;
        UINT flags = DT_CALCRECT | DT_EXPANDTABS | (wraps ? DT_WORDBREAK : DT_SINGLELINE);
        if (style & SS_NOPREFIX) {
            flags |= DT_NOPREFIX;
        }
        RECT r{0, 0, client.right, 0};
        ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, flags);
        fit.need = {r.right, r.bottom};
        fit.room = {client.right, client.bottom};
    } else if (cls == L"Button") {
        RECT r{0, 0, 0, 0};
        ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
                    DT_CALCRECT | DT_SINGLELINE);
        // The push button's raised edge and the focus rectangle inside it, on each side.
        const int edgeX = 2 * ::GetSystemMetrics(SM_CXEDGE);
        const int edgeY = 2 * ::GetSystemMetrics(SM_CYEDGE);
        fit.need = {r.right, r.bottom};
        fit.room = {client.right - 2 * edgeX, client.bottom - 2 * edgeY};
    } else {
        SIZE extent{};
        ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
        TEXTMETRICW metrics{};
        ::GetTextMetricsW(dc, &metrics);
        RECT format{};
        ::SendMessageW(control, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
        fit.need = {extent.cx, metrics.tmHeight};
        fit.room = {format.right - format.left, format.bottom - format.top};
    }
    ::SelectObject(dc, old);
    ::ReleaseDC(control, dc);
    return fit;
}

// The scale the program was started at (VANTOR_DPI), 96 without one; the test fails when the
// screen is at another, so a prefix that did not take the setting can't pass for 150 %.
int ExpectedDpi() {
    const char* dpi = std::getenv("VANTOR_DPI");
    return dpi != nullptr ? std::atoi(dpi) : 96;
}

void ExpectScreenDpi(HWND window) {
    HDC dc = ::GetDC(window);
    const int dpi = ::GetDeviceCaps(dc, LOGPIXELSY);
    ::ReleaseDC(window, dc);
    EXPECT_EQ(dpi, ExpectedDpi());
}

struct TextCase {
    int id;
    std::vector<const wchar_t*> texts;  // every text the program shows in it
};

void ExpectAllFit(HWND dialog, const std::vector<TextCase>& cases) {
    for (const TextCase& c : cases) {
        HWND control = ::GetDlgItem(dialog, c.id);
        ASSERT_NE(control, nullptr) << c.id;
        for (const wchar_t* text : c.texts) {
            const Fit fit = Measure(control, text);
            EXPECT_TRUE(fit.Fits()) << "control " << c.id << " \"" << Narrow(text) << "\" "
                                    << Describe(fit) << " at " << ExpectedDpi() << " DPI";
        }
    }
}

// The main dialog's statics, buttons and edits, with each text the program puts there. Left out on
// purpose, as the template gives them: the two version boxes scroll (ES_AUTOHSCROLL) for a longer
// version text or file name than the typical ones below, and the status line shows a firmware
// file's refusal with the decoder's reason, which names a line or a byte and can be longer than
// any one line.
TEST(TextFit, MainDialogTextsFitTheirControls) {
    DialogRig rig;
    ASSERT_TRUE(rig.Open());
    ExpectScreenDpi(rig.hwnd);
    const std::vector<TextCase> cases = {
        {IDCANCEL, {L"Close"}},
        {IDC_BROWSE, {L"Browse"}},
        {IDC_UPGRADE, {L"Upgrade"}},
        {IDC_COMPARE, {L"Compare"}},
        {IDC_CURRENT_LABEL, {L"Current Version :"}},
        {IDC_UPGRADE_LABEL, {L"Upgrade Version :"}},
        {IDC_STATUS_LABEL, {L"Status :"}},
        {IDC_STATUS,
         {L"Null", L"Ready.", L"Not Connected!", L"File open failed.", L"File read failed.",
          L"Image too large (max 16 MiB).", L"Image too large (last block passes 16 MiB).",
          L"Drop one file only.", L"Idle", L"Downloading...", L"Burning...", L"Verifying...",
          L"Finished", L"Comparing...", L"Compared OK", L"Comparision failed"}},
        {IDC_CURRENT_VERSION, {L"LOADER V1.05", L"LOADER V1.05 (simulated)"}},
        {IDC_UPGRADE_VERSION, {L"firmware.rom 20261130 094100", L"firmware 20261130 094100"}},
    };
    ExpectAllFit(rig.hwnd, cases);
}

TEST(TextFit, AboutBoxTextsFitTheirControls) {
    CAboutDlg about;
    ASSERT_TRUE(about.Create());
    HWND box = about.GetSafeHwnd();
    ExpectScreenDpi(box);
    // Its statics have no ids of their own: each is checked with the text it holds.
    int statics = 0;
    for (HWND child = ::GetWindow(box, GW_CHILD); child != nullptr;
         child = ::GetWindow(child, GW_HWNDNEXT)) {
        const std::wstring text = Text(child);
        const Fit fit = Measure(child, text);
        EXPECT_TRUE(fit.Fits()) << "\"" << Narrow(text) << "\" " << Describe(fit) << " at "
                                << ExpectedDpi() << " DPI";
        statics += ClassOf(child) == L"Static" ? 1 : 0;
    }
    EXPECT_EQ(statics, 2);
}

}  // namespace
}  // namespace vantor::uitest
