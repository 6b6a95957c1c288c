// vantor-cli on Windows: HID.DLL and SetupAPI, the console and its control events.

#include <windows.h>

#include <atomic>
#include <exception>
#include <iostream>
#include <new>

#include "cli/frame/cli.h"
#include "cli/frame/file_io.h"
#include "device/text.h"
#include "device/system_hid_host.h"
#include "device/win32/device_notification.h"
#include "device/win32/dll_search.h"

namespace {

// The console's control handler runs on a thread of its own; it sets this, and waits on ended.
std::atomic<bool> interrupted{false};
HANDLE ended = nullptr;  // set once RunCli has returned
// Set at Ctrl-C, after the flag, so that a loop asleep until the next device change wakes at once
// and finds it.
HANDLE wake = nullptr;

BOOL WINAPI OnConsoleControl(DWORD type) {
    if (interrupted.exchange(true)) {
        return FALSE;  // a second event: the default handler ends the program at once
    }
    if (wake) {
        SetEvent(wake);
    }
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
        return TRUE;  // the first: the job ends at its next checkpoint
    }
    // The console is closing, or the user logging off or the system shutting down: Windows ends
    // the process as soon as this returns (and after 5 s at the latest). Give the job those
    // seconds to reach its checkpoint and say whether the burn command was sent.
    if (ended) {
        WaitForSingleObject(ended, 4500);
    }
    return TRUE;
}

}  // namespace

// The user's own station record: %LOCALAPPDATA%\vantor\station.db; none when the system names
// no such folder (then --record must name one).
static std::string DefaultRecord() {
    wchar_t folder[MAX_PATH + 1] = {};
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        return {};
    }
    return vantor::WideToUtf8(folder) + "\\vantor\\station.db";
}

static std::string HostName() {
    wchar_t name[256] = {};
    DWORD size = 255;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) {
        return "localhost";
    }
    return vantor::WideToUtf8(name);
}

int wmain(int argc, wchar_t** argv) {
    vantor::LoadDllsFromSystemDirectoryOnly();
    try {
        ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        SetConsoleCtrlHandler(OnConsoleControl, TRUE);
        // Device texts and file names are written as UTF-8; a console gets them as UTF-16 and
        // anything else as UTF-8.
        SetConsoleOutputCP(CP_UTF8);

        vantor::cli::File stdoutFile = vantor::cli::File::StandardOutput();
        vantor::cli::FileStreamBuf stdoutBuffer(stdoutFile);
        std::ostream out(&stdoutBuffer);

        vantor::cli::CliContext context;
        context.out = &out;
        context.err = &std::cerr;
        context.outError = [&stdoutFile] { return stdoutFile.error(); };
        const HANDLE outHandle = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode = 0;
        context.terminal = outHandle != INVALID_HANDLE_VALUE && outHandle != nullptr &&
                           GetConsoleMode(outHandle, &mode) != 0;
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (context.terminal && GetConsoleScreenBufferInfo(outHandle, &info)) {
            context.terminalWidth = info.srWindow.Right - info.srWindow.Left + 1;
        }
        context.makeSystemHost = [](vantor::HidTransport transport) {
            return std::shared_ptr<vantor::HidHost>(vantor::MakeSystemHidHost(transport));
        };
        context.interrupted = &interrupted;
        // Loaders come and go as Windows tells (WM_DEVICECHANGE for HID interfaces); where its
        // notification can't be registered, the commands rescan on a timer as before.
        context.openDeviceChanges = [](std::string& why) {
            auto source = vantor::OpenWindowsDeviceChanges(why, wake);
            if (source) {
                why = "the system's notification (WM_DEVICECHANGE)";
            }
            return source;
        };
        context.permissionHint =
            "Windows refused access to the loader. Close any other program that holds it open, "
            "or run vantor-cli as a user with access to the device.";
        context.transportRefusal =
            "--transport is for Linux: on Windows the loader is always reached through Windows' "
            "HID driver";
        context.defaultRecord = DefaultRecord();
        context.hostName = HostName();
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) {
            args.push_back(vantor::WideToUtf8(argv[i]));
        }
        const int code = vantor::cli::RunCli(args, context);
        if (ended) {
            SetEvent(ended);
        }
        return code;
    } catch (const std::bad_alloc&) {
        std::cerr << "vantor-cli: out of memory.\n";
        return vantor::cli::kExitInternal;
    } catch (const std::exception& e) {
        std::cerr << "vantor-cli: the program failed: " << e.what() << '\n';
        return vantor::cli::kExitInternal;
    }
}
