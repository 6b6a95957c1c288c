// The programs take DLLs from the system directory only. Each program is copied into a folder of
// its own (also its current directory) and run there twice, driven the same way each time (the
// main dialog, the open-file dialog, the command line's scans). The first run, watched as a
// debugger watches, tells which DLLs the program loads once its own code runs: HID.DLL, the file
// dialog's, theming's, and whatever system DLLs load by name later on. The second run has marker
// DLLs planted beside the program under those names (and a few more that Windows loads on the same
// paths), and none of them may be loaded.
//
// DLLs loaded while the process starts, before any code of the program runs, are the static
// imports of the program and of the system DLLs; on Windows they are known DLLs (or come through
// the manifest's side-by-side assembly) and never searched for beside the executable, but Wine's
// loader takes some of them from there (shcore.dll for its shlwapi, compstui.dll for its
// winspool). No call of the program can change that, so those names are not planted.
//
// A control program that loads HID.DLL by bare name does pick the marker up: the folder is one
// the system searches. The same load after LoadDllsFromSystemDirectoryOnly, the call every program
// makes first, does not (Wine's own DLLs load what they load later by full path or through COM's
// registered paths, so the programs' runs alone would pass without that call). Runs under Wine: the
// programs' paths are build-tree paths, reached through Wine's Z: drive.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/win32/dll_search.h"
#include "tests/support/temp_folder.h"

namespace vantor {
namespace {

using testing::TempFolder;

std::wstring Widen(const char* text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
    out.resize(out.size() - 1);
    return out;
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

std::wstring Lower(std::wstring text) {
    for (auto& c : text) {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return text;
}

// A path in the build tree, as Wine's Z: drive shows it.
std::wstring FromBuildTree(const char* path) {
    std::wstring p = Widen(path);
    if (!p.empty() && p[0] == L'/') {
        p = L"Z:" + p;
    }
    std::replace(p.begin(), p.end(), L'/', L'\\');
    return p;
}

std::wstring FileName(const std::wstring& path) {
    return path.substr(path.find_last_of(L"\\/") + 1);
}

// A limit, never a pause: under 32-bit Wine in an emulated machine on a busy host, a program took
// over two minutes to show its dialog. A program that works still returns as soon as it is there.
constexpr DWORD kWaitLimit = 300000;

bool WaitFor(const std::function<bool()>& condition, DWORD milliseconds = kWaitLimit) {
    const ULONGLONG end = GetTickCount64() + milliseconds;
    while (!condition()) {
        if (GetTickCount64() > end) {
            return false;
        }
        Sleep(20);
    }
    return true;
}

struct DialogSearch {
    DWORD process;
    const wchar_t* title;
    HWND found;
};

BOOL CALLBACK MatchDialog(HWND window, LPARAM param) {
    auto& s = *reinterpret_cast<DialogSearch*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t text[128] = {}, kind[32] = {};
    GetWindowTextW(window, text, 128);
    GetClassNameW(window, kind, 32);
    if (owner == s.process && IsWindowVisible(window) && lstrcmpW(text, s.title) == 0 &&
        lstrcmpW(kind, L"#32770") == 0) {
        s.found = window;
        return FALSE;
    }
    return TRUE;
}

// A visible dialog window of the process with this title.
HWND DialogOf(DWORD process, const wchar_t* title) {
    DialogSearch search{process, title, nullptr};
    EnumWindows(MatchDialog, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

constexpr const wchar_t* kMainTitle = L"Ostrel USB FIRMWARE UPDATE 0.10";

// How a program is driven through a run; what went wrong, or nothing.
using Drive = std::function<std::string(DWORD process)>;

// The main dialog comes up (HID.DLL and SetupAPI have served its scan); then Close.
std::string OpenAndClose(DWORD process) {
    HWND dialog = nullptr;
    if (!WaitFor([&] { return (dialog = DialogOf(process, kMainTitle)) != nullptr; })) {
        return "the main dialog did not appear";
    }
    PostMessageW(dialog, WM_CLOSE, 0, 0);
    return {};
}

// The main dialog, then Browse: the open-file dialog with all it loads; cancelled; then Close.
std::string BrowseAndClose(DWORD process) {
    HWND dialog = nullptr;
    if (!WaitFor([&] { return (dialog = DialogOf(process, kMainTitle)) != nullptr; })) {
        return "the main dialog did not appear";
    }
    const HWND browse = GetDlgItem(dialog, 1002);
    if (!WaitFor([&] { return IsWindowEnabled(browse) != FALSE; })) {
        return "Browse stayed disabled";
    }
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(1002, BN_CLICKED),
                 reinterpret_cast<LPARAM>(browse));
    HWND open = nullptr;
    if (!WaitFor([&] { return (open = DialogOf(process, L"Open")) != nullptr; })) {
        return "the open-file dialog did not appear";
    }
    Sleep(500);  // let it finish filling its views
    PostMessageW(open, WM_COMMAND, IDCANCEL, 0);
    if (!WaitFor([&] { return DialogOf(process, L"Open") == nullptr; })) {
        return "the open-file dialog did not close";
    }
    PostMessageW(dialog, WM_CLOSE, 0, 0);
    return {};
}

// The command line waits a while for a loader, scanning meanwhile; it finds none under Wine.
std::string ScanAWhile(DWORD) {
    return {};
}

struct ProgramRun {
    std::string problem;
    std::set<std::wstring> atStart;     // DLLs loaded before the program's own code ran
    std::set<std::wstring> later;       // and after
    std::vector<std::wstring> markers;  // planted DLLs that were loaded
};

// The file name of a DLL a debug event reports, in lower case.
std::wstring LoadedName(HANDLE file) {
    wchar_t path[MAX_PATH + 1] = {};
    const DWORD length = file ? GetFinalPathNameByHandleW(file, path, MAX_PATH, 0) : 0;
    return length > 0 && length <= MAX_PATH ? Lower(FileName(path)) : std::wstring();
}

// Copies the program into the folder and runs it there with its arguments, as its debugger: the
// DLLs loaded before the loader's first breakpoint are the start-up's, the others come later.
// `drive` runs meanwhile on the calling thread.
ProgramRun RunIn(const TempFolder& folder, const std::wstring& program,
                 const std::wstring& arguments, const Drive& drive) {
    ProgramRun run;
    const std::wstring copy = folder.File(FileName(program));
    if (!CopyFileW(program.c_str(), copy.c_str(), FALSE)) {
        run.problem = "could not copy " + Narrow(program);
        return run;
    }
    std::promise<std::pair<DWORD, HANDLE>> started;  // process id and a handle, or 0 and null
    std::thread debugger([&] {
        std::wstring command = L"\"" + copy + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                            DEBUG_ONLY_THIS_PROCESS, nullptr, folder.Path().c_str(), &startup,
                            &process)) {
            started.set_value({0, nullptr});
            return;
        }
        started.set_value({process.dwProcessId, process.hProcess});
        bool pastStart = false;
        const ULONGLONG end = GetTickCount64() + 60000;
        for (bool exited = false; !exited && GetTickCount64() < end;) {
            DEBUG_EVENT event{};
            if (!WaitForDebugEvent(&event, 100)) {
                continue;
            }
            DWORD status = DBG_CONTINUE;
            switch (event.dwDebugEventCode) {
                case CREATE_PROCESS_DEBUG_EVENT:
                    if (event.u.CreateProcessInfo.hFile) {
                        CloseHandle(event.u.CreateProcessInfo.hFile);
                    }
                    break;
                case LOAD_DLL_DEBUG_EVENT: {
                    const std::wstring name = LoadedName(event.u.LoadDll.hFile);
                    if (!name.empty()) {
                        (pastStart ? run.later : run.atStart).insert(name);
                    }
                    if (event.u.LoadDll.hFile) {
                        CloseHandle(event.u.LoadDll.hFile);
                    }
                    break;
                }
                case EXCEPTION_DEBUG_EVENT:
                    // The loader's breakpoint once the start-up is done; any other exception is
                    // the program's own business.
                    if (!pastStart &&
                        event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
                        pastStart = true;
                    } else {
                        status = DBG_EXCEPTION_NOT_HANDLED;
                    }
                    break;
                case EXIT_PROCESS_DEBUG_EVENT:
                    exited = true;
                    break;
                default:
                    break;
            }
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
        }
        CloseHandle(process.hThread);
    });
    const auto [id, process] = started.get_future().get();
    if (id == 0) {
        debugger.join();
        run.problem = "could not start " + Narrow(copy);
        return run;
    }
    run.problem = drive(id);
    if (WaitForSingleObject(process, kWaitLimit) != WAIT_OBJECT_0) {
        TerminateProcess(process, 1);
        run.problem += (run.problem.empty() ? "" : "; ") + std::string("it did not end");
    }
    debugger.join();
    CloseHandle(process);

    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileW(folder.File(L"*.loaded").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            run.markers.push_back(entry.cFileName);
            DeleteFileW(folder.File(entry.cFileName).c_str());
        } while (FindNextFileW(find, &entry));
        FindClose(find);
    }
    return run;
}

std::wstring MarkerDll() {
    return FromBuildTree(VANTOR_PLANTED_MARKER);
}

// Plants the marker under each name; the files are removed with the folder.
void Plant(const TempFolder& folder, const std::set<std::wstring>& names) {
    for (const auto& name : names) {
        ASSERT_TRUE(CopyFileW(MarkerDll().c_str(), folder.File(name).c_str(), FALSE))
            << Narrow(name);
    }
}

// Names worth planting beyond those seen: what the programs and the system DLLs they use load on
// Windows, where some of them come in on other paths than under Wine.
const std::set<std::wstring> kAlwaysPlanted = {
    L"hid.dll",       L"setupapi.dll", L"cfgmgr32.dll", L"devobj.dll",   L"comctl32.dll",
    L"comdlg32.dll",  L"uxtheme.dll",  L"dwmapi.dll",   L"version.dll",  L"propsys.dll",
    L"shell32.dll",   L"shlwapi.dll",  L"ole32.dll",    L"oleaut32.dll", L"winmm.dll",
    L"cryptbase.dll", L"profapi.dll",  L"wintrust.dll", L"msimg32.dll"};

TEST(PlantedDllTest, ABareNameLoadTakesThePlantedDllUnlessTheSearchIsRestricted) {
    struct Case {
        const wchar_t* mode;
        std::vector<std::wstring> markers;
    };
    const Case cases[] = {
        {L"--load-by-name", {L"hid.dll.loaded"}},
        {L"--restricted-load-by-name", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.mode));
        TempFolder folder;
        Plant(folder, {L"hid.dll"});
        const ProgramRun run =
            RunIn(folder, FromBuildTree(VANTOR_SELF), std::wstring(c.mode) + L" hid.dll",
                  [](DWORD) { return std::string(); });
        EXPECT_EQ(run.problem, "");
        EXPECT_EQ(run.markers, c.markers);
        EXPECT_TRUE(run.later.count(L"hid.dll")) << "loaded, from one place or the other";
    }
}

TEST(PlantedDllTest, NoProgramLoadsADllPlantedBesideIt) {
    struct Case {
        const char* name;
        const char* program;
        const wchar_t* arguments;
        Drive drive;
        const wchar_t* loadsLater;  // a DLL the run must have loaded after its start-up
    };
    const Case cases[] = {
        {"vantor.exe", VANTOR_EXE, L"", OpenAndClose, L"hid.dll"},
        {"vantor-demo.exe", VANTOR_DEMO_EXE, L"", BrowseAndClose, L"explorerframe.dll"},
        {"vantor-cli.exe", VANTOR_CLI_EXE, L"--wait 2 list", ScanAWhile, L"hid.dll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring program = FromBuildTree(c.program);
        // A run without markers tells which DLLs the program ends up with.
        ProgramRun clean;
        {
            TempFolder folder;
            clean = RunIn(folder, program, c.arguments, c.drive);
        }
        ASSERT_EQ(clean.problem, "");
        std::string later;
        for (const auto& n : clean.later) {
            later.append(1, ' ').append(Narrow(n));
        }
        std::printf("%s: %zu DLLs at start-up, later:%s\n", c.name, clean.atStart.size(),
                    later.c_str());
        ASSERT_TRUE(clean.later.count(c.loadsLater)) << Narrow(c.loadsLater);
        std::set<std::wstring> names = kAlwaysPlanted;
        names.insert(clean.later.begin(), clean.later.end());
        for (const auto& name : clean.atStart) {
            names.erase(name);
        }
        names.erase(Lower(FileName(program)));
        std::string planted;
        for (const auto& n : names) {
            planted.append(1, ' ').append(Narrow(n));
        }
        std::printf("%s: planted%s\n", c.name, planted.c_str());

        TempFolder folder;
        Plant(folder, names);
        const ProgramRun run = RunIn(folder, program, c.arguments, c.drive);
        EXPECT_EQ(run.problem, "");
        std::string loaded;
        for (const auto& m : run.markers) {
            loaded.append(1, ' ').append(Narrow(m));
        }
        EXPECT_TRUE(run.markers.empty()) << "planted DLLs loaded:" << loaded;
    }
}

}  // namespace
}  // namespace vantor

int main(int argc, char** argv) {
    // The control program: loads a DLL by its bare name, as a careless program would; or does so
    // after the call every program makes first.
    if (argc == 3 && std::string(argv[1]) == "--restricted-load-by-name") {
        vantor::LoadDllsFromSystemDirectoryOnly();
    }
    if (argc == 3 && std::string(argv[1]).ends_with("load-by-name")) {
        const HMODULE module = LoadLibraryA(argv[2]);
        if (module) {
            FreeLibrary(module);
        }
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
