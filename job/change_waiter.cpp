/*
 * Lets a device change or an explicit wake end a thread's wait; each sets a flag under the mutex,
 * so one that comes between waits isn't lost.
 */
#include "job/change_waiter.h"

#include <utility>

namespace vantor::job {

ChangeWaiter::ChangeWaiter(DeviceChanges* changes) : listening_(changes != nullptr) {
    if (changes) {
        subscription_ = changes->Listen([this] { Told(); });
    }
}

void ChangeWaiter::Told() {
    {
        std::lock_guard lock(mutex_);
        changed_ = true;
    }
    wake_.notify_all();
}

void ChangeWaiter::Wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

bool ChangeWaiter::WaitFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    if (timeout > std::chrono::steady_clock::duration::zero()) {
        wake_.wait_for(lock, timeout, [&] { return changed_ || woken_; });
    }
    // Both flags are used up here, even with a zero timeout, which polls without sleeping.
    woken_ = false;
    return std::exchange(changed_, false);
}

}  // namespace vantor::job
