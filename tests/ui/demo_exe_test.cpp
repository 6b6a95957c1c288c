// vantor-demo.exe as an operator runs it: the program is started, its dialog is driven from this
// process (Browse, the real open-file dialog, Upgrade, Close), and the simulated loader's flash,
// which the demo saves on exit when VANTOR_DEMO_FLASH names a file, must equal the chosen file.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/open_dialog_driver.h"
#include "tests/support/temp_folder.h"
#include "ui/resource.h"

namespace {

using namespace std::chrono_literals;
using namespace vantor::testing;

// Limits, never pauses: under 32-bit Wine in an emulated machine on a busy host a program took
// minutes to start. A demo that works still goes on as soon as each step is done.
constexpr auto kStartLimit = 300s;
constexpr auto kStepLimit = 180s;

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

struct MainSearch {
    DWORD pid;
    HWND found;
};

// A callback of the system's: stdcall on i686, so a named function rather than a lambda.
BOOL CALLBACK FindMainStep(HWND window, LPARAM param) {
    auto& search = *reinterpret_cast<MainSearch*>(param);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    if (pid == search.pid && ::IsWindowVisible(window) &&
        ::GetDlgItem(window, IDC_BROWSE) != nullptr) {
        search.found = window;
        return FALSE;
    }
    return TRUE;
}

HWND FindMainDialog(DWORD pid) {
    MainSearch search{pid, nullptr};
    ::EnumWindows(FindMainStep, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// A button press as the button itself reports it; posted, since Browse runs a modal dialog.
void Press(HWND dialog, int id) {
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(dialog, id)));
}

// The started program; ended by force if a test leaves it running.
class Process {
public:
    explicit Process(const std::wstring& exe, const std::wstring& arguments = L"") {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        std::wstring commandLine = L"\"" + exe + L"\"" + arguments;
        if (::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &info_)) {
            ::CloseHandle(info_.hThread);
        } else {
            info_ = {};
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() {
        if (info_.hProcess != nullptr) {
            if (!Ended(0ms)) {
                ::TerminateProcess(info_.hProcess, 99);
                Ended(10s);
            }
            ::CloseHandle(info_.hProcess);
        }
    }

    bool Started() const { return info_.hProcess != nullptr; }
    DWORD Id() const { return info_.dwProcessId; }
    bool Ended(std::chrono::milliseconds limit) const {
        return ::WaitForSingleObject(info_.hProcess, static_cast<DWORD>(limit.count())) ==
               WAIT_OBJECT_0;
    }

private:
    PROCESS_INFORMATION info_{};
};

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        out += c < 128 ? static_cast<char>(c) : '?';
    }
    return out;
}

std::wstring DemoExe() {
    std::wstring path;
    for (const char* c = VANTOR_DEMO_EXE; *c != '\0'; ++c) {
        path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    }
    return path;
}

std::vector<std::uint8_t> ReadAll(const std::wstring& path) {
    std::vector<std::uint8_t> bytes;
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return bytes;
    }
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file, &size) && size.QuadPart <= 64 * 1024 * 1024) {
        bytes.resize(static_cast<std::size_t>(size.QuadPart));
        DWORD read = 0;
        if (!::ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
            read != bytes.size()) {
            bytes.clear();
        }
    }
    ::CloseHandle(file);
    return bytes;
}

TEST(DemoExe, FlashesAChosenFileThroughItsDialog) {
    // Erased runs (left out by the job), a partly erased block and a short last block.
    std::vector<std::uint8_t> image(60 * 400 + 23);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i * 31 + i / 60);
    }
    std::fill(image.begin() + 60 * 10, image.begin() + 60 * 40, std::uint8_t{0xFF});
    std::fill(image.begin() + 60 * 100 + 7, image.begin() + 60 * 101, std::uint8_t{0xFF});
    TempFolder folder;
    const std::wstring path = folder.Write(L"demo firmware.rom", image);
    const std::wstring flashFile = folder.File(L"flash.bin");
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VANTOR_DEMO_FLASH", flashFile.c_str()));

    Process demo(DemoExe());
    ASSERT_TRUE(demo.Started()) << "could not start " << VANTOR_DEMO_EXE;
    HWND dialog = nullptr;
    ASSERT_TRUE(
        WaitFor([&] { return (dialog = FindMainDialog(demo.Id())) != nullptr; }, kStartLimit))
        << "no main dialog appeared";
    // Every look at the demo's controls waits: its window thread can be busy for seconds here,
    // and a text it does not hand over in time reads as empty.
    const auto text = [&](int id) { return ControlText(dialog, id); };
    const auto shows = [&](int id, const std::wstring& want) {
        return WaitFor([&] { return text(id) == want; }, kStepLimit);
    };
    ASSERT_TRUE(shows(IDC_STATUS, L"Ready.")) << Narrow(text(IDC_STATUS));
    EXPECT_TRUE(shows(IDC_CURRENT_VERSION, L"LOADER V1.05 (simulated)"))
        << Narrow(text(IDC_CURRENT_VERSION));

    Press(dialog, IDC_BROWSE);
    HWND open = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (open = FindOpenDialog(demo.Id())) != nullptr; }, kStepLimit))
        << "no open-file dialog appeared";
    EXPECT_TRUE(
        WaitFor([&] { return FileTypeText(open) == L"Ostrel rom file (.rom)"; }, kStepLimit))
        << Narrow(FileTypeText(open));
    ChooseFile(open, path);
    ASSERT_TRUE(WaitFor(
        [&] { return ::IsWindowEnabled(::GetDlgItem(dialog, IDC_UPGRADE)) != FALSE; }, kStepLimit))
        << "Upgrade was not enabled after the choice";
    EXPECT_TRUE(WaitFor([&] { return text(IDC_UPGRADE_VERSION).rfind(L"demo firmware", 0) == 0; },
                        kStepLimit))
        << Narrow(text(IDC_UPGRADE_VERSION));

    Press(dialog, IDC_UPGRADE);
    ASSERT_TRUE(shows(IDC_STATUS, L"Finished")) << Narrow(text(IDC_STATUS));
    EXPECT_TRUE(::IsWindowEnabled(::GetDlgItem(dialog, IDC_BROWSE)));
    EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(dialog, IDC_UPGRADE)));

    Press(dialog, IDCANCEL);
    ASSERT_TRUE(demo.Ended(kStepLimit)) << "the demo did not end after Close";

    const std::vector<std::uint8_t> flash = ReadAll(flashFile);
    ASSERT_EQ(flash.size(), 16u * 1024 * 1024) << "the demo saved no whole flash";
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()))
        << "the flash differs from the file";
    EXPECT_EQ(std::count(flash.begin() + static_cast<std::ptrdiff_t>(image.size()), flash.end(),
                         std::uint8_t{0xFF}),
              static_cast<std::ptrdiff_t>(flash.size() - image.size()))
        << "something was written past the image";
}

// A file named on the command line (quoted, with a space in its path) is selected at start-up as
// if chosen with Browse; a missing one gives Browse's refusal.
TEST(DemoExe, StartsWithTheFileNamedOnItsCommandLine) {
    std::vector<std::uint8_t> image(60 * 20 + 9);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    TempFolder folder;
    const std::wstring path = folder.Write(L"demo firmware.rom", image);
    const std::wstring flashFile = folder.File(L"flash.bin");
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VANTOR_DEMO_FLASH", flashFile.c_str()));

    {
        Process demo(DemoExe(), L" \"" + path + L"\"");
        ASSERT_TRUE(demo.Started());
        HWND dialog = nullptr;
        ASSERT_TRUE(
            WaitFor([&] { return (dialog = FindMainDialog(demo.Id())) != nullptr; }, kStartLimit));
        const auto text = [&](int id) { return ControlText(dialog, id); };
        ASSERT_TRUE(
            WaitFor([&] { return ::IsWindowEnabled(::GetDlgItem(dialog, IDC_UPGRADE)) != FALSE; },
                    kStepLimit))
            << "Upgrade was not enabled for the file on the command line";
        EXPECT_TRUE(WaitFor(
            [&] { return text(IDC_UPGRADE_VERSION).rfind(L"demo firmware", 0) == 0; }, kStepLimit))
            << Narrow(text(IDC_UPGRADE_VERSION));
        Press(dialog, IDC_UPGRADE);
        ASSERT_TRUE(WaitFor([&] { return text(IDC_STATUS) == L"Finished"; }, kStepLimit))
            << Narrow(text(IDC_STATUS));
        Press(dialog, IDCANCEL);
        ASSERT_TRUE(demo.Ended(kStepLimit));
        const std::vector<std::uint8_t> flash = ReadAll(flashFile);
        ASSERT_EQ(flash.size(), 16u * 1024 * 1024);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    }
    {
        Process demo(DemoExe(), L" \"" + folder.File(L"missing.rom") + L"\"");
        ASSERT_TRUE(demo.Started());
        HWND dialog = nullptr;
        ASSERT_TRUE(
            WaitFor([&] { return (dialog = FindMainDialog(demo.Id())) != nullptr; }, kStartLimit));
        EXPECT_TRUE(WaitFor([&] { return ControlText(dialog, IDC_STATUS) == L"File open failed."; },
                            kStepLimit))
            << Narrow(ControlText(dialog, IDC_STATUS));
        EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(dialog, IDC_UPGRADE)));
        Press(dialog, IDCANCEL);
        EXPECT_TRUE(demo.Ended(kStepLimit));
    }
}

}  // namespace
