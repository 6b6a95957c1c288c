#pragma once
// A thread's sleep that a device change ends early: for a command waiting for a loader to be
// plugged in, and for the watchdog between its looks.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "device/device_changes.h"

namespace vantor::job {

class ChangeWaiter {
public:
    // Listens to changes from now on (it must outlive the waiter); null: no source, so a wait
    // ends only at its time or at Wake.
    explicit ChangeWaiter(DeviceChanges* changes);
    ChangeWaiter(const ChangeWaiter&) = delete;
    ChangeWaiter& operator=(const ChangeWaiter&) = delete;

    bool Listening() const { return listening_; }
    // Sleeps up to timeout, less when a device changes or Wake is called (or did since the last
    // wait). True when a device changed since the last wait.
    bool WaitFor(std::chrono::steady_clock::duration timeout);
    // Ends the current or next wait early, from any thread.
    void Wake();

private:
    void Told();

    const bool listening_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool changed_ = false;
    bool woken_ = false;
    // Last, so it ends first: no change is told to a waiter half gone.
    DeviceChanges::Subscription subscription_;
};

}  // namespace vantor::job
