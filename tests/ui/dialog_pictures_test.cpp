// The pictures of the dialog that README shows (scripts/screenshots copies them to docs/images):
// a loader connected, an update half done, the update finished, the About box. Each is taken only
// once the dialog shows that state, so a picture can't show something else under its name.
// Started at another scale by tests/ui/wine-at-dpi (VANTOR_DPI=144), it takes the connected and
// halfway pictures again under names that say the scale (dialog_connected_144dpi).

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"
#include "tests/ui/ui_test_support.h"
#include "ui/about_dlg.h"

namespace vantor::uitest {
namespace {

using namespace std::chrono_literals;
using testing::SetModified;
using testing::TempFolder;
using testing::UtcFileTime;

// An image of 400 blocks (24000 bytes), a few of them erased.
std::vector<std::uint8_t> Firmware() {
    std::vector<std::uint8_t> image(400 * 60);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i * 31 + 5);
    }
    for (std::size_t i = 60 * 120; i < 60 * 140; ++i) {
        image[i] = 0xFF;
    }
    return image;
}

// The job's reports before the loader holds it: past half of the image's written blocks.
constexpr std::uint64_t kSendsBeforeTheHold = 220;
constexpr std::uint64_t kForever = 1u << 30;

// The scale the program was started at; 96 without one.
int Dpi() {
    const char* dpi = std::getenv("VANTOR_DPI");
    return dpi != nullptr ? std::atoi(dpi) : 96;
}

// Takes the picture with the window on top, once everything it was sent is drawn. Away from
// 96 DPI the name says the scale, checked against the screen's, so a prefix that did not take
// the setting can't leave 96-DPI pictures under a 150 % name.
void Picture(HWND window, const std::string& name) {
    ::SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    ::UpdateWindow(window);
    Pump(window, 100ms);
    HDC dc = ::GetDC(window);
    const int screen = ::GetDeviceCaps(dc, LOGPIXELSY);
    ::ReleaseDC(window, dc);
    ASSERT_EQ(screen, Dpi()) << name;
    if (Dpi() == 96) {
        EXPECT_TRUE(SaveWindowPng(window, name)) << name;
        return;
    }
    // Wine 8 leaves the title bar of an unmanaged window unpainted (black) at other scales, so
    // these pictures hold what the program itself draws: the client area.
    const std::string file = name + "_" + std::to_string(Dpi()) + "dpi";
    EXPECT_TRUE(SaveWindowPng(window, file, true)) << file;
}

TEST(DialogPictures, ConnectedFlashingFinishedAndAbout) {
    DialogRig rig(true, "LOADER V1.05");
    rig.loader->SetLatency(2ms);
    ASSERT_TRUE(rig.Open());
    ASSERT_EQ(ItemText(rig.hwnd, IDC_STATUS), L"Ready.");
    ASSERT_EQ(ItemText(rig.hwnd, IDC_CURRENT_VERSION), L"LOADER V1.05");
    Picture(rig.hwnd, "dialog_connected");

    // A chosen image with a fixed date, so the pictures stay the same from run to run.
    TempFolder folder;
    const auto image = Firmware();
    const std::wstring path = folder.Write(L"firmware.rom", image);
    ASSERT_TRUE(SetModified(path, UtcFileTime(2026, 11, 30, 9, 41, 0)));
    rig.dialog->m_chooseImage = [&](CVantorDlg&) { return path; };
    ::SendMessageW(rig.hwnd, WM_COMMAND, MAKEWPARAM(IDC_BROWSE, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(rig.hwnd, IDC_BROWSE)));
    ASSERT_TRUE(ItemEnabled(rig.hwnd, IDC_UPGRADE));
    // Halfway the loader starts refusing blocks, and the job retries the same one until it is
    // let through: the dialog holds still at the same place in every run.
    const std::uint64_t hold = rig.loader->Sends() + kSendsBeforeTheHold;
    rig.loader->FailSends(hold, kForever);
    ::SendMessageW(rig.hwnd, WM_COMMAND, MAKEWPARAM(IDC_UPGRADE, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(rig.hwnd, IDC_UPGRADE)));
    // A few refused attempts: the job is at the hold, and the dialog has its last progress.
    const auto held = [&] { return rig.loader->Sends() >= hold + 3; };
    ASSERT_TRUE(PumpUntil(rig.hwnd, held, 120s));
    // The dialog has taken every progress message posted before the hold once its bar stops
    // moving (a slow machine can leave them queued for longer than any fixed pause).
    auto halfway = Progress(rig.hwnd);
    for (int i = 0; i < 60; ++i) {
        Pump(rig.hwnd, 300ms);
        const auto now = Progress(rig.hwnd);
        if (now.position == halfway.position && now.high == halfway.high) {
            break;
        }
        halfway = now;
    }
    EXPECT_EQ(ItemText(rig.hwnd, IDC_STATUS), L"Downloading...");
    EXPECT_GT(halfway.position * 2, halfway.high);
    EXPECT_LT(halfway.position, halfway.high);
    EXPECT_FALSE(ItemEnabled(rig.hwnd, IDC_UPGRADE));
    Picture(rig.hwnd, "dialog_flashing");
    rig.loader->FailSends(0, 0);
    if (Dpi() != 96) {
        // The rig ends the job; the other pictures are taken at 96 DPI only.
        return;
    }

    ASSERT_TRUE(PumpUntil(
        rig.hwnd,
        [&] { return !rig.Flags().running && ItemText(rig.hwnd, IDC_STATUS) == L"Finished"; },
        120s))
        << Narrow(ItemText(rig.hwnd, IDC_STATUS));
    EXPECT_EQ(rig.loader->Flash(0, image.size()), image);
    Picture(rig.hwnd, "dialog_finished");

    // Its template is not visible by itself: DoModal shows it, a modeless one is shown here.
    CAboutDlg about(rig.dialog.get());
    ASSERT_TRUE(about.Create());
    about.ShowWindow(SW_SHOW);
    Pump(about.GetSafeHwnd());
    Picture(about.GetSafeHwnd(), "dialog_about");
}

}  // namespace
}  // namespace vantor::uitest
