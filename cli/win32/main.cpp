// vantor-cli on Windows: HID.DLL and SetupAPI, the console and its Ctrl-C.

#include <windows.h>

#include <atomic>
#include <exception>
#include <iostream>

#include "cli/cli.h"
#include "device/system_hid_host.h"
#include "device/text.h"
#include "device/win32/dll_search.h"

namespace {

// The console's control handler runs on a thread of its own; it only sets this.
std::atomic<bool> interrupted{false};

BOOL WINAPI OnConsoleControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) {
        return FALSE;  // closing the console or logging off: the default ends the process
    }
    if (interrupted.exchange(true)) {
        return FALSE;  // a second Ctrl-C: quit at once
    }
    return TRUE;  // the first: the job ends at its next checkpoint
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    vantor::LoadDllsFromSystemDirectoryOnly();
    try {
        SetConsoleCtrlHandler(OnConsoleControl, TRUE);
        // Device texts and file names are written as UTF-8; the console shows them as such.
        SetConsoleOutputCP(CP_UTF8);

        vantor::cli::CliContext context;
        context.out = &std::cout;
        context.err = &std::cerr;
        const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode = 0;
        context.terminal = out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode) != 0;
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (context.terminal && GetConsoleScreenBufferInfo(out, &info)) {
            context.terminalWidth = info.srWindow.Right - info.srWindow.Left + 1;
        }
        context.makeSystemHost = [] {
            return std::shared_ptr<vantor::HidHost>(vantor::MakeSystemHidHost());
        };
        context.interrupted = &interrupted;
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) {
            args.push_back(vantor::WideToUtf8(argv[i]));
        }
        return vantor::cli::RunCli(args, context);
    } catch (const std::exception& e) {
        std::cerr << "vantor-cli: " << e.what() << '\n';
        return vantor::cli::kExitInternal;
    }
}
