// The framework's dialog procedure wrapper (exceptions become boxes, the dialog runs on) and the
// application's Help command.

#include <gtest/gtest.h>

#include "app/vantor_app.h"
#include "framework/exceptions.h"
#include "framework/win_app.h"
#include "tests/ui/ui_test_support.h"

namespace vantor::uitest {
namespace {

using namespace std::chrono_literals;

// Sends commands straight to real dialogs with SendMessageW, which returns only after the handler
// has run, so each check that follows sees the finished result. ThrowingDlg lets a test swap what
// its handler does between two messages, while the main dialog fails through its replaceable file
// chooser. A BoxRecorder holds the message boxes that result, and HelpRecorder stands in for the
// help engine while it lives. Both recorders have to exist before the message that triggers them
// is sent.
constexpr UINT kThrowCommand = 5001;

// A dialog whose only handler does whatever the test says, on IDOK and on a command of its own.
class ThrowingDlg : public fw::CDialog {
public:
    ThrowingDlg() : CDialog(IDD_ABOUTBOX) {}
    std::function<void()> action;
    int calls = 0;
    void OnAct() {
        // Counted before the action runs, so a call that throws still counts.
        ++calls;
        // Calling an empty std::function would itself throw std::bad_function_call, so a cleared
        // action has to be skipped.
        if (action) {
            action();
        }
    }

protected:
    bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

private:
    static const fw::MessageMapEntry<ThrowingDlg> kMap[];
};

const fw::MessageMapEntry<ThrowingDlg> ThrowingDlg::kMap[] = {
    fw::OnCommandEntry<ThrowingDlg>(IDOK, &ThrowingDlg::OnAct),
    fw::OnCommandEntry<ThrowingDlg>(kThrowCommand, &ThrowingDlg::OnAct),
};

bool ThrowingDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    return fw::DispatchMessageMap(*this, kMap, message, wParam, lParam, result);
}

TEST(DialogWrapper, AnEscapingExceptionBecomesABoxAndTheDialogRunsOn) {
    struct Case {
        const char* name;
        // A callable rather than a stored exception, because the cases throw unrelated types and
        // one of them throws from inside ThrowOsError.
        std::function<void()> raise;
        const wchar_t* text;
        UINT icon;
    };
    const Case cases[] = {
        {"file not found",
         [] {
             throw fw::CFileException(fw::CFileException::fileNotFound, ERROR_FILE_NOT_FOUND,
                                      L"C:\\images\\loader.rom");
         },
         L"C:\\images\\loader.rom was not found.", MB_ICONSTOP},
        {"file error from an OS code",
         [] { fw::CFileException::ThrowOsError(ERROR_SHARING_VIOLATION, L"C:\\a.rom"); },
         L"C:\\a.rom is in use by another program and could not be accessed.", MB_ICONSTOP},
        {"framework memory", [] { throw fw::CMemoryException(); }, L"Out of memory.",
         MB_ICONEXCLAMATION},
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, L"Out of memory.", MB_ICONEXCLAMATION},
        {"string", [] { throw fw::CStringException(L"The text is too long."); },
         L"The text is too long.", MB_ICONSTOP},
    };
    // The recorder and the dialog are new for each case, so the counts below start from zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoxRecorder boxes;
        ThrowingDlg dlg;
        ASSERT_TRUE(dlg.Create());
        HWND hwnd = dlg.GetSafeHwnd();
        dlg.action = c.raise;
        // IDOK is mapped to the throwing handler: if the failure were not counted as handled,
        // the framework's own OK handling would end the dialog.
        ::SendMessageW(hwnd, WM_COMMAND, IDOK, 0);
        // Stops the test here on a mismatch, since the next lines index the first box.
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].text, c.text);
        // The mask drops the button bits of the type and leaves only the icon to compare.
        EXPECT_EQ(boxes.boxes[0].type & MB_ICONMASK, c.icon);
        EXPECT_EQ(boxes.boxes[0].caption, fw::AfxGetAppName());
        EXPECT_EQ(boxes.boxes[0].owner, hwnd);
        EXPECT_TRUE(::IsWindow(hwnd));
        // Checked besides IsWindow because EndDialog on a modeless dialog hides the window without
        // destroying it.
        EXPECT_FALSE(dlg.HasEnded());

        // The same dialog must still dispatch: the second command raises calls from 1 to 2 and
        // adds no box.
        dlg.action = nullptr;
        ::SendMessageW(hwnd, WM_COMMAND, kThrowCommand, 0);
        EXPECT_EQ(dlg.calls, 2);
        EXPECT_EQ(boxes.boxes.size(), 1u);
    }
}

TEST(DialogWrapper, TheApplicationNameIsTheExecutableName) {
    // Read before an application object is constructed here, so the name doesn't depend on the one
    // below.
    EXPECT_EQ(fw::AfxGetAppName(), L"ui_tests");
    CVantorApp app;
    EXPECT_EQ(fw::AfxGetApp(), &app);
    EXPECT_EQ(app.m_strAppName, L"ui_tests");
}

TEST(DialogWrapper, MainDialogHandlerFailureKeepsTheDialog) {
    BoxRecorder boxes;
    DialogRig rig;
    ASSERT_TRUE(rig.Open());
    // The return type is spelled out because a body that only throws would deduce void, which
    // doesn't convert to the chooser's optional path.
    rig.dialog->m_chooseImage = [](CVantorDlg&) -> std::optional<std::wstring> {
        throw fw::CFileException(fw::CFileException::accessDenied, ERROR_ACCESS_DENIED,
                                 L"C:\\x.rom");
    };
    ::SendDlgItemMessageW(rig.hwnd, IDC_BROWSE, BM_CLICK, 0, 0);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, L"Access to C:\\x.rom was denied.");
    EXPECT_EQ(boxes.boxes[0].type & MB_ICONMASK, static_cast<UINT>(MB_ICONSTOP));
    // A state report sent after the failure must still reach the status line.
    rig.State(STATE_FINISHED, 0);
    EXPECT_EQ(ItemText(rig.hwnd, IDC_STATUS), L"Finished");
}

class HelpRecorder {
public:
    // The handler captures this, so the recorder must stay at its address until the destructor
    // puts the previous handler back.
    explicit HelpRecorder(BOOL answer) {
        previous_ = fw::SetHelpHandler(
            [this, answer](HWND, const std::wstring& file, UINT command, ULONG_PTR) {
                files.push_back(file);
                commands.push_back(command);
                return answer;
            });
    }
    ~HelpRecorder() { fw::SetHelpHandler(std::move(previous_)); }
    std::vector<std::wstring> files;
    std::vector<UINT> commands;

private:
    fw::HelpHandler previous_;
};

TEST(Help, F1AsksForTheHelpFileNamedAfterTheExecutable) {
    for (BOOL engineAnswers : {FALSE, TRUE}) {
        SCOPED_TRACE(engineAnswers ? "help engine starts" : "help engine fails");
        CVantorApp app;
        BoxRecorder boxes;
        HelpRecorder help(engineAnswers);
        DialogRig rig;
        ASSERT_TRUE(rig.Open());
        HELPINFO info{};
        info.cbSize = sizeof info;
        info.iContextType = HELPINFO_WINDOW;
        // Names the Cancel button as the item with the focus, as F1 pressed on it would.
        info.hItemHandle = ::GetDlgItem(rig.hwnd, IDCANCEL);
        ::SendMessageW(rig.hwnd, WM_HELP, 0, reinterpret_cast<LPARAM>(&info));
        ASSERT_EQ(help.files.size(), 1u);
        const std::wstring& file = help.files[0];
        // Compares only the name after the last separator, as the folder depends on where the
        // tests run. Without a separator, npos + 1 wraps to 0 and the whole string is compared.
        EXPECT_EQ(file.substr(file.find_last_of(L"\\/") + 1), L"ui_tests.HLP");
        EXPECT_TRUE(help.commands[0] == HELP_FINDER || help.commands[0] == HELP_CONTENTS);
        if (engineAnswers) {
            EXPECT_TRUE(boxes.boxes.empty());
        } else {
            // A FALSE answer from the help handler must produce exactly one box, and a TRUE answer
            // none.
            ASSERT_EQ(boxes.boxes.size(), 1u);
            EXPECT_EQ(boxes.boxes[0].text, L"Failed to launch help.");
            EXPECT_EQ(boxes.boxes[0].caption, L"ui_tests");
        }
        EXPECT_EQ(ItemText(rig.hwnd, IDC_STATUS), L"Ready.");
        EXPECT_FALSE(rig.dialog->HasEnded());
    }
}

}  // namespace
}  // namespace vantor::uitest
