#pragma once
// vantor-cli: discovery, the version query and the download job behind a command line. All of it
// runs in-process from RunCli, with the host, the streams, the clock and Ctrl-C injected, so the
// tests drive exactly what the program runs.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "device/device_changes.h"
#include "device/hid_host.h"
#include "device/system_hid_host.h"
#include "job/verdict.h"

namespace vantor::cli {

// The exit codes are the line's: one set for a single loader and for many.
using enum job::ExitCode;

struct CliContext {
    std::ostream* out = nullptr;
    std::ostream* err = nullptr;
    // out is a terminal: flash draws a progress bar on it.
    bool terminal = false;
    int terminalWidth = 80;
    // The operating system's HID services, over the transport --transport names (Auto when not
    // given); called only when a command needs a real device.
    std::function<std::shared_ptr<HidHost>(HidTransport)> makeSystemHost;
    // How to give this user access to the loader, shown when it can't be opened for lack of
    // permission. The platform's main gives it: the fix differs by system.
    std::string permissionHint;
    // Where the system reaches a loader one way only (Windows, through its HID driver): why
    // --transport does not apply. Given, the option is refused with it and left out of help;
    // empty, --transport chooses. The platform's main gives it.
    std::string transportRefusal;
    // Why out failed, once a write to it has failed. A closed pipe (errc::broken_pipe: its reader
    // went away, as `| head` does) only stops the output; anything else is an error of the
    // command. Not given: every failure is an error.
    std::function<std::error_code()> outError;
    // Set by Ctrl-C (and by SIGTERM, SIGHUP, or the console's closing).
    const std::atomic<bool>* interrupted = nullptr;
    // Starts the thread that watches a flash job (the tests make it fail).
    std::function<std::thread(std::function<void()>)> startThread = [](std::function<void()> run) {
        return std::thread(std::move(run));
    };
    std::function<std::chrono::steady_clock::time_point()> clock = [] {
        return std::chrono::steady_clock::now();
    };
    // How often a waiting or flashing command rescans for the loader, when it is not told of
    // device changes.
    std::chrono::milliseconds rescanInterval{250};
    // Opens the system's word of device changes (the kernel's uevents on Linux, WM_DEVICECHANGE
    // for HID interfaces on Windows), so that a waiting or flashing command lists the devices when
    // they change. On success it may name its source in the argument, for the --log file
    // (unnamed: "kernel events"); on failure it gives none and says why there. Not given: the
    // command rescans every rescanInterval. --simulate never asks for it.
    std::function<std::unique_ptr<DeviceChanges>(std::string& why)> openDeviceChanges;
    // With word of changes: how often the devices are listed anyway, in case a change was missed.
    std::chrono::milliseconds safetyNetInterval{2000};
    // The station record flash --all and watch keep when --record names none; the platform's
    // main gives the user's own place. Empty: none unless --record names one.
    std::string defaultRecord;
    // The station's name on record when --station gives none: the host name.
    std::string hostName;
};

// Runs one command line (args without the program name). Returns the exit code.
int RunCli(const std::vector<std::string>& args, CliContext& context);

}  // namespace vantor::cli
