// The About box, the system menu entry and the icon; and the screenshots.

#include <gtest/gtest.h>

#include <set>

#include "ui/about_dlg.h"
#include "framework/win_app.h"
#include "tests/ui/ui_test_support.h"

namespace vantor::uitest {
namespace {

using namespace std::chrono_literals;

TEST(About, SystemMenuEndsWithASeparatorAndTheAboutEntry) {
    DialogRig rig;
    ASSERT_TRUE(rig.Open());
    // FALSE returns the window's own menu; TRUE would reset it to the system default and lose the
    // added entries.
    HMENU menu = ::GetSystemMenu(rig.hwnd, FALSE);
    ASSERT_NE(menu, nullptr);
    const int count = ::GetMenuItemCount(menu);
    ASSERT_GE(count, 2);
    EXPECT_NE(::GetMenuState(menu, count - 2, MF_BYPOSITION) & MF_SEPARATOR, 0u);
    EXPECT_EQ(::GetMenuItemID(menu, count - 1), static_cast<UINT>(IDM_ABOUTBOX));
    wchar_t text[64] = {};
    ::GetMenuStringW(menu, count - 1, text, 64, MF_BYPOSITION);
    EXPECT_STREQ(text, L"&About Vantor...");
}

// Watches for the modal About box from inside its own message loop (a thread timer fires there),
// looks at it, then closes it the way the test asks. If it can't, it ends the box itself so no
// test ever waits for a person.
struct AboutProbe {
    HWND main = nullptr;
    std::function<void(HWND about)> close;
    HWND about = nullptr;
    HWND owner = nullptr;
    bool mainDisabled = false;
    // In screen coordinates, to compare with the main window; the child rectangles are in the
    // box's client coordinates.
    RECT aboutRect{};
    std::vector<std::wstring> texts;
    std::vector<RECT> childRects;
    // Expected places of the first three children, in the order of childRects.
    std::vector<RECT> wantRects;
    bool okIsDefault = false;
    bool forced = false;
    // Counts timer calls from the start, including those before the box appears.
    int ticks = 0;
};
// A timer callback gets no pointer of the caller's, so the probe is reached through this global.
// It must be set before the timer starts and stay valid until the timer is killed.
AboutProbe* g_probe = nullptr;

// A callback of the system's: stdcall on i686, so a named function rather than a lambda.
BOOL CALLBACK MatchAbout(HWND w, LPARAM out) {
    // #32770 is the system's dialog class, which other dialogs share, so the title must match too.
    // A longer class name is cut to 15 characters and cannot match.
    wchar_t cls[16] = {};
    ::GetClassNameW(w, cls, 16);
    if (::IsWindowVisible(w) && std::wstring(cls) == L"#32770" && Text(w) == L"About") {
        *reinterpret_cast<HWND*>(out) = w;
        // FALSE ends the enumeration at the first match, so a later window cannot replace it.
        return FALSE;
    }
    return TRUE;
}

// Looks at the calling thread's windows only; null when no About box is visible.
HWND FindAbout() {
    HWND found = nullptr;
    ::EnumThreadWindows(::GetCurrentThreadId(), &MatchAbout, reinterpret_cast<LPARAM>(&found));
    return found;
}

// The first tick that finds the box records everything and asks it to close. Later ticks do
// nothing while it goes away, but if it is still there at tick 101, about three seconds at 30 ms
// each, it is ended by force.
void CALLBACK ProbeTick(HWND, UINT, UINT_PTR, DWORD) {
    AboutProbe& p = *g_probe;
    ++p.ticks;
    HWND about = FindAbout();
    if (about == nullptr) {
        return;
    }
    if (p.about == nullptr) {
        p.about = about;
        p.owner = ::GetWindow(about, GW_OWNER);
        // Must be read while the box is open, as the owner is enabled again when the modal loop
        // ends.
        p.mainDisabled = !::IsWindowEnabled(p.main);
        ::GetWindowRect(about, &p.aboutRect);
        // Left, top, width and height in dialog units for the two texts and the OK button. The
        // rows follow the order in which the loop below meets the children.
        const int layout[3][4] = {{7, 11, 119, 8}, {7, 32, 158, 8}, {145, 7, 50, 16}};
        int i = 0;
        for (HWND c = ::GetWindow(about, GW_CHILD); c != nullptr; c = ::GetWindow(c, GW_HWNDNEXT)) {
            p.texts.push_back(Text(c));
            // A RECT is laid out as two points, so converting two points moves both corners from
            // screen to client coordinates.
            RECT r{};
            ::GetWindowRect(c, &r);
            ::MapWindowPoints(nullptr, about, reinterpret_cast<POINT*>(&r), 2);
            p.childRects.push_back(r);
            if (i < 3) {
                p.wantRects.push_back(
                    DialogUnits(about, layout[i][0], layout[i][1], layout[i][2], layout[i][3]));
            }
            ++i;
        }
        // Button kinds are values within the masked bits, not separate flags, so they are compared
        // whole.
        p.okIsDefault = (::GetWindowLongW(::GetDlgItem(about, IDOK), GWL_STYLE) & BS_TYPEMASK) ==
                        BS_DEFPUSHBUTTON;
        // The cases post their message, so this callback returns before the box acts on it.
        p.close(about);
    } else if (p.ticks > 100) {
        p.forced = true;
        ::EndDialog(about, 0);
    }
}

TEST(About, OpensCentredOverTheMainDialogAndClosesByOkEnterAndEscape) {
    struct Case {
        const char* name;
        std::function<void(HWND)> close;
    };
    // The keys are posted so that they pass through the modal message loop, which turns Enter and
    // Escape into dialog commands; sent directly to the button, they would bypass it.
    const Case cases[] = {
        {"OK", [](HWND a) { ::PostMessageW(::GetDlgItem(a, IDOK), BM_CLICK, 0, 0); }},
        {"Enter", [](HWND a) { ::PostMessageW(::GetDlgItem(a, IDOK), WM_KEYDOWN, VK_RETURN, 0); }},
        {"Escape", [](HWND a) { ::PostMessageW(::GetDlgItem(a, IDOK), WM_KEYDOWN, VK_ESCAPE, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DialogRig rig;
        ASSERT_TRUE(rig.Open());
        AboutProbe probe;
        probe.main = rig.hwnd;
        probe.close = c.close;
        g_probe = &probe;
        // With no window this is a thread timer, and KillTimer needs the returned id. SendMessageW
        // below does not return until the box closes, so the probe works from inside that call.
        const UINT_PTR timer = ::SetTimer(nullptr, 0, 30, &ProbeTick);
        // The low four bits belong to the system and are ignored.
        ::SendMessageW(rig.hwnd, WM_SYSCOMMAND, IDM_ABOUTBOX | 0x3, 0);
        ::KillTimer(nullptr, timer);
        g_probe = nullptr;

        ASSERT_NE(probe.about, nullptr) << "no About box appeared";
        EXPECT_FALSE(probe.forced) << "the About box did not close";
        EXPECT_FALSE(::IsWindow(probe.about));
        EXPECT_EQ(probe.owner, rig.hwnd);
        EXPECT_TRUE(probe.mainDisabled);
        EXPECT_TRUE(::IsWindowEnabled(rig.hwnd));
        // Stops here unless there are exactly three children, which also guarantees three entries
        // in each rectangle list indexed below.
        ASSERT_EQ(probe.texts.size(), 3u);
        EXPECT_EQ(probe.texts[0], L"Ostrel USB ROM Downloader v0.1");
        EXPECT_FALSE(probe.texts[1].empty());
        EXPECT_EQ(probe.texts[2], L"OK");
        EXPECT_TRUE(probe.okIsDefault);
        for (std::size_t i = 0; i < 3; ++i) {
            const RECT& got = probe.childRects[i];
            const RECT& want = probe.wantRects[i];
            EXPECT_TRUE(::EqualRect(&got, &want))
                << "control " << i << ": " << got.left << "," << got.top << "," << got.right << ","
                << got.bottom << " want " << want.left << "," << want.top << "," << want.right
                << "," << want.bottom;
        }
        RECT main{};
        ::GetWindowRect(rig.hwnd, &main);
        // Pixel positions are whole, so centring can be half a pixel out: a box from 100 to 300
        // over a window from 0 to 401 has its centre at 200 against 200.5. Dividing by 2.0 keeps
        // that half.
        EXPECT_NEAR((probe.aboutRect.left + probe.aboutRect.right) / 2.0,
                    (main.left + main.right) / 2.0, 1.0);
        EXPECT_NEAR((probe.aboutRect.top + probe.aboutRect.bottom) / 2.0,
                    (main.top + main.bottom) / 2.0, 1.0);
        EXPECT_FALSE(rig.dialog->HasEnded());
    }
}

// Both commands arrive through the same WM_SYSCOMMAND message as the About entry, so they show
// that commands other than its own are passed on.
TEST(About, OtherSystemCommandsKeepTheirDefaultHandling) {
    DialogRig rig;
    ASSERT_TRUE(rig.Open());
    // Restore on a dialog that is not minimised or maximised does nothing, and opens no box.
    ::SendMessageW(rig.hwnd, WM_SYSCOMMAND, SC_RESTORE, 0);
    EXPECT_EQ(FindAbout(), nullptr);
    EXPECT_FALSE(rig.dialog->HasEnded());
    ::SendMessageW(rig.hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_TRUE(PumpUntil(
        rig.hwnd, [&] { return rig.dialog->HasEnded(); }, 2000ms));
    EXPECT_EQ(rig.dialog->ModalResult(), IDCANCEL);
}

TEST(Icon, NineImagesAndTheWindowsIcons) {
    HINSTANCE module = fw::AfxGetResourceHandle();
    HRSRC group = ::FindResourceW(module, MAKEINTRESOURCEW(IDR_MAINFRAME), RT_GROUP_ICON);
    ASSERT_NE(group, nullptr);
    const auto* bytes = static_cast<const BYTE*>(::LockResource(::LoadResource(module, group)));
    // The group starts with three words, reserved, type and count, so the count is at byte 4 and
    // the entries start at byte 6.
    const WORD count = *reinterpret_cast<const WORD*>(bytes + 4);
    ASSERT_EQ(count, 9);
    std::set<std::pair<int, int>> images;  // (pixels, bits per pixel)
    for (WORD i = 0; i < count; ++i) {
        // Entries are 14 bytes, so the third starts at 6 + 28 = 34; its bit depth is the word at
        // offset 6.
        const BYTE* entry = bytes + 6 + 14 * i;  // width, height, colours, reserved, planes, bits
        EXPECT_EQ(entry[0], entry[1]);
        images.insert({entry[0], *reinterpret_cast<const WORD*>(entry + 6)});
    }
    const std::set<std::pair<int, int>> want = {{48, 4},  {48, 8}, {48, 24}, {32, 4}, {32, 8},
                                                {32, 24}, {16, 4}, {16, 8},  {16, 24}};
    // With the count fixed at nine, nine different pairs also rule out duplicates.
    EXPECT_EQ(images, want);

    DialogRig rig;
    ASSERT_TRUE(rig.Open());
    const auto icon = reinterpret_cast<LRESULT>(Peer::Icon(*rig.dialog));
    // Without this, a dialog with no icon would pass the comparisons below with zeros.
    EXPECT_NE(icon, 0);
    EXPECT_EQ(::SendMessageW(rig.hwnd, WM_GETICON, ICON_BIG, 0), icon);
    EXPECT_EQ(::SendMessageW(rig.hwnd, WM_GETICON, ICON_SMALL, 0), icon);
    EXPECT_EQ(::SendMessageW(rig.hwnd, WM_QUERYDRAGICON, 0, 0), icon);
}

// Counts the messages the minimised painting sends the dialog, then lets the dialog have them.
WNDPROC g_dialogProc = nullptr;
int g_iconErases = 0;
LRESULT CALLBACK CountIconErase(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_ICONERASEBKGND) {
        ++g_iconErases;
    }
    // A procedure obtained from SetWindowLongPtrW may be a special handle rather than a plain
    // function address, so it must be called through CallWindowProcW.
    return ::CallWindowProcW(g_dialogProc, hwnd, message, wParam, lParam);
}

TEST(Icon, MinimisedDialogPaintsItsIcon) {
    DialogRig rig;
    ASSERT_TRUE(rig.Open());
    g_iconErases = 0;
    // Puts the counter in front of the dialog's own procedure, which is kept for forwarding and
    // for the restore at the end.
    g_dialogProc = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrW(rig.hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CountIconErase)));
    // Painting while not minimised is the dialog's own.
    ::SendMessageW(rig.hwnd, WM_PAINT, 0, 0);
    EXPECT_EQ(g_iconErases, 0);
    ::ShowWindow(rig.hwnd, SW_MINIMIZE);
    Pump(rig.hwnd, std::chrono::milliseconds(50));
    ASSERT_TRUE(::IsIconic(rig.hwnd));
    ::InvalidateRect(rig.hwnd, nullptr, TRUE);
    ::SendMessageW(rig.hwnd, WM_PAINT, 0, 0);
    // At least one, not exactly one: the window may already have been painted while messages were
    // pumped after minimising.
    EXPECT_GE(g_iconErases, 1);
    ::SetWindowLongPtrW(rig.hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_dialogProc));
}

// Each state has its own scope, so the first dialog and its About box are gone before the second
// rig opens.
TEST(Screenshots, MainDialogAndAboutBox) {
    {
        DialogRig rig;
        ASSERT_TRUE(rig.Open());
        EXPECT_TRUE(SaveWindowPng(rig.hwnd, "main_dialog_connected"));
        CAboutDlg about(rig.dialog.get());
        ASSERT_TRUE(about.Create());
        // Its template is not visible by itself: DoModal shows it, a modeless one is shown here.
        about.ShowWindow(SW_SHOW);
        Pump(about.GetSafeHwnd());
        EXPECT_TRUE(SaveWindowPng(about.GetSafeHwnd(), "about_box"));
    }
    {
        DialogRig rig(false);
        ASSERT_TRUE(rig.Open());
        EXPECT_TRUE(SaveWindowPng(rig.hwnd, "main_dialog_not_connected"));
    }
}

}  // namespace
}  // namespace vantor::uitest
