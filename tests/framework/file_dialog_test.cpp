// The real open-file dialog, driven from a helper thread, and its filter and option translation.

#include <gtest/gtest.h>

#include <windows.h>

#include "framework/file_dialog.h"
#include "tests/support/open_dialog_driver.h"
#include "tests/support/temp_folder.h"

namespace {

using fw::CFileDialog;
using namespace vantor::testing;

constexpr DWORD kImageFlags = OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
// Descriptions and patterns alternate between single bars, and a double bar closes the list. This
// one holds a single pair.
constexpr const wchar_t* kImageFilter = L"Ostrel rom file (.rom)|*.rom||";

TEST(FileDialogFilter, SplitsIntoDescriptionAndPattern) {
    using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;
    struct Case {
        const char* name;
        const wchar_t* filter;
        Pairs pairs;
    };
    // A description without a pattern yields no pair, and null is taken like an empty filter. A
    // semicolon stays inside its pattern, so "*.b;*.c" is one entry, not two.
    const Case cases[] = {
        {"image filter", kImageFilter, {{L"Ostrel rom file (.rom)", L"*.rom"}}},
        {"two types", L"A|*.a|B|*.b;*.c||", {{L"A", L"*.a"}, {L"B", L"*.b;*.c"}}},
        {"no closing bars", L"A|*.a", {{L"A", L"*.a"}}},
        {"no pattern", L"A||", {}},
        {"empty", L"", {}},
        {"none", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CFileDialog::ParseFilter(c.filter), c.pairs);
    }
}

TEST(FileDialogOptions, ClassicFlagsMapToItemDialogOptions) {
    // FOS_FORCEFILESYSTEM is expected in both results though neither call asks for it, and
    // OFN_HIDEREADONLY leaves no trace. The second argument holds item dialog options that are
    // carried over as they are.
    const FILEOPENDIALOGOPTIONS options = CFileDialog::ItemDialogOptions(kImageFlags, 0);
    EXPECT_EQ(options,
              FILEOPENDIALOGOPTIONS{FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST | FOS_FORCEFILESYSTEM});
    EXPECT_EQ(CFileDialog::ItemDialogOptions(0, FOS_NOCHANGEDIR),
              FILEOPENDIALOGOPTIONS{FOS_NOCHANGEDIR | FOS_FORCEFILESYSTEM});
}

// A visible top-level window of this thread, active, standing for the main dialog.
class OwnerWindow {
public:
    // The tests hand the dialog no owner, so this window must be the thread's active one for the
    // dialog to end up owned by it.
    OwnerWindow()
        : window_(CreateWindowExW(0, L"STATIC", L"owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10,
                                  200, 100, nullptr, nullptr, nullptr, nullptr)) {
        SetForegroundWindow(window_);
        SetActiveWindow(window_);
    }
    // A copy would destroy the same window twice.
    OwnerWindow(const OwnerWindow&) = delete;
    OwnerWindow& operator=(const OwnerWindow&) = delete;
    ~OwnerWindow() { DestroyWindow(window_); }
    HWND Get() const { return window_; }

private:
    HWND window_;
};

// The parameter picks the style: true for the item dialog, false for the classic one.
class RealFileDialog : public ::testing::TestWithParam<bool> {};

TEST_P(RealFileDialog, ShowsTheRomFilterAndCancels) {
    OwnerWindow owner;
    // Without an active owner the ownership checks below would prove nothing, so stop here.
    ASSERT_EQ(GetActiveWindow(), owner.Get());
    std::wstring typeText;
    HWND dialogOwner = nullptr;
    BOOL ownerEnabled = TRUE;
    bool classic = false;
    CFileDialog dialog(nullptr, nullptr, kImageFlags, kImageFilter, nullptr, GetParam());
    // Must exist before DoModal, which blocks this thread until the dialog closes. The callback
    // fills the locals from the helper thread, so they are read only after Join.
    OpenDialogDriver driver([&](HWND found) {
        typeText = FileTypeText(found);
        dialogOwner = GetWindow(found, GW_OWNER);
        ownerEnabled = IsWindowEnabled(owner.Get());
        // The file name combo with this ID tells the styles apart: it is expected in the classic
        // dialog and absent from the item dialog.
        classic = GetDlgItem(found, kFileNameCombo) != nullptr;
        // Closing the dialog is what lets DoModal return.
        CancelDialog(found);
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    driver.Join();
    ASSERT_TRUE(driver.Found()) << "no #32770 window titled Open appeared";
    EXPECT_EQ(classic, !GetParam()) << "the other kind of dialog showed";
    EXPECT_EQ(typeText, L"Ostrel rom file (.rom)");
    EXPECT_EQ(dialogOwner, owner.Get());
    EXPECT_FALSE(ownerEnabled) << "the owner must be disabled while the dialog is open";
    // Checked again after closing, since an owner left disabled would take no more input.
    EXPECT_TRUE(IsWindowEnabled(owner.Get()));
    EXPECT_EQ(dialog.GetPathName(), L"");
}

TEST_P(RealFileDialog, ReturnsTheChosenFullPath) {
    TempFolder folder;
    const std::wstring path = folder.Write(L"chosen.rom", {1, 2, 3, 4});
    CFileDialog dialog(nullptr, nullptr, kImageFlags, kImageFilter, nullptr, GetParam());
    // This test creates no owner window, so it also covers a dialog opened without one.
    OpenDialogDriver driver([&](HWND found) { ChooseFile(found, path); });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    driver.Join();
    ASSERT_TRUE(driver.Found());
    EXPECT_EQ(dialog.GetPathName(), path);
}

// The generator names the cases by style, where the default would number them 0 and 1.
INSTANTIATE_TEST_SUITE_P(Styles, RealFileDialog, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "ItemDialog" : "Classic"; });

}  // namespace
