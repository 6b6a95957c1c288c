// vantor-cli on Linux: hidraw, SIGINT and the terminal.

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <exception>
#include <iostream>

#include "cli/cli.h"
#include "device/system_hid_host.h"

namespace {

// A signal handler can reach nothing but a static; a lock-free atomic store is safe in it.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
    interrupted.store(true);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // The first Ctrl-C ends the job at its next checkpoint; SA_RESETHAND lets a second one
        // end the program at once.
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);

        vantor::cli::CliContext context;
        context.out = &std::cout;
        context.err = &std::cerr;
        context.terminal = isatty(STDOUT_FILENO) == 1;
        winsize size{};
        if (context.terminal && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
            context.terminalWidth = size.ws_col;
        }
        context.makeSystemHost = [] {
            return std::shared_ptr<vantor::HidHost>(vantor::MakeSystemHidHost());
        };
        context.interrupted = &interrupted;
        return vantor::cli::RunCli(std::vector<std::string>(argv + 1, argv + argc), context);
    } catch (const std::exception& e) {
        std::cerr << "vantor-cli: " << e.what() << '\n';
        return vantor::cli::kExitInternal;
    }
}
