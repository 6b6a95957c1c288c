// vantor-cli on Linux: hidraw, the signals and the terminal.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <exception>
#include <iostream>
#include <new>

#include "cli/frame/cli.h"
#include "cli/frame/file_io.h"
#include "device/linux/uevent_source.h"
#include "device/system_hid_host.h"

namespace {

// A signal handler can reach nothing but a static; a lock-free atomic exchange is safe in it.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// The write end of a pipe that the handler writes a byte to, so that a thread asleep until the
// next device change wakes at once (the read end is watched with the uevent socket). Made once and
// never closed: a handler can run at any moment. -1 when there is none.
std::atomic<int> wakePipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// The first SIGINT, SIGTERM or SIGHUP ends the job at its next checkpoint, where the program says
// whether the burn command went out; a second one, of any of them, ends the program at once by
// its own default action, so the parent sees the signal.
extern "C" void OnInterrupt(int signal) {
    // The flag before the wake-up: a loop the byte wakes must find it set, or it sleeps on until
    // its next listing.
    const bool again = interrupted.exchange(true);
    if (const int fd = wakePipe.load(); fd >= 0) {
        const int saved = errno;
        const char byte = 1;
        // Non-blocking: a full pipe already holds the wake-up.
        [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
        errno = saved;
    }
    if (again) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);  // delivered as the handler returns
    }
}

// The read end of the wake-up pipe, or -1.
int MakeWakePipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return -1;  // Ctrl-C is then seen at the slow timer of a waiting loop
    }
    wakePipe.store(ends[1]);
    return ends[0];
}

void InstallSignals() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    // Restarted system calls: a signal must not turn a report or a write into a failure.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&action.sa_mask, signal);
    }
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
    // A closed stdout (| head) or a log over the file size limit must not kill a job half-way:
    // the write fails instead, and the program says so.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

// The user's own station record: $XDG_DATA_HOME/vantor/station.db, else under
// ~/.local/share; none when neither is known (then --record must name one).
static std::string DefaultRecord() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/') {
        return std::string(data) + "/vantor/station.db";
    }
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') {
        return std::string(home) + "/.local/share/vantor/station.db";
    }
    return {};
}

static std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return "localhost";
    }
    return name;
}

int main(int argc, char** argv) {
    try {
        const int wakeRead = MakeWakePipe();
        InstallSignals();

        vantor::cli::File stdoutFile = vantor::cli::File::StandardOutput();
        vantor::cli::FileStreamBuf stdoutBuffer(stdoutFile);
        std::ostream out(&stdoutBuffer);

        vantor::cli::CliContext context;
        context.out = &out;
        context.err = &std::cerr;
        context.outError = [&stdoutFile] { return stdoutFile.error(); };
        context.terminal = isatty(STDOUT_FILENO) == 1;
        winsize size{};
        if (context.terminal && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
            context.terminalWidth = size.ws_col;
        }
        context.makeSystemHost = [](vantor::HidTransport transport) {
            return std::shared_ptr<vantor::HidHost>(vantor::MakeSystemHidHost(transport));
        };
        context.interrupted = &interrupted;
        // Loaders come and go as the kernel tells (hidraw and usb uevents); where its socket
        // can't be opened, the commands rescan on a timer as before.
        context.openDeviceChanges = [wakeRead](std::string& why) {
            return std::unique_ptr<vantor::DeviceChanges>(
                vantor::UeventSource::Open(wakeRead, why));
        };
        context.permissionHint =
            "Install the udev rule that gives the logged-in user access to the loader, then "
            "unplug and replug it:\n"
            "  sudo install -m 0644 packaging/linux/70-vantor-loader.rules /etc/udev/rules.d/\n"
            "  sudo udevadm control --reload-rules\n"
            "  sudo udevadm trigger --subsystem-match=hidraw --subsystem-match=usb";
        context.defaultRecord = DefaultRecord();
        context.hostName = HostName();
        // Both ways to a loader are there to choose from: --transport applies.
        context.transportRefusal.clear();
        return vantor::cli::RunCli(std::vector<std::string>(argv + 1, argv + argc), context);
    } catch (const std::bad_alloc&) {
        std::cerr << "vantor-cli: out of memory.\n";
        return vantor::cli::kExitInternal;
    } catch (const std::exception& e) {
        std::cerr << "vantor-cli: the program failed: " << e.what() << '\n';
        return vantor::cli::kExitInternal;
    }
}
