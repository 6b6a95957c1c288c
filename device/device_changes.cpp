/*
 * Keeps the listener list under one mutex, which registration, removal and notification all take.
 */
#include "device/device_changes.h"

#include <utility>

namespace vantor {

// The list iterator stays valid as other entries come and go; the emptied source makes the other's
// Reset do nothing.
DeviceChanges::Subscription::Subscription(Subscription&& other) noexcept
    : source_(std::exchange(other.source_, nullptr)), at_(other.at_) {}

DeviceChanges::Subscription& DeviceChanges::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        Reset();
        source_ = std::exchange(other.source_, nullptr);
        at_ = other.at_;
    }
    return *this;
}

void DeviceChanges::Subscription::Reset() {
    if (source_) {
        // The source's lock is held while it tells: taking it waits for a call in progress.
        std::lock_guard lock(source_->mutex_);
        source_->listeners_.erase(at_);
        source_ = nullptr;
    }
}

DeviceChanges::Subscription DeviceChanges::Listen(Listener listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
    return Subscription(this, std::prev(listeners_.end()));
}

void DeviceChanges::Tell() {
    std::lock_guard lock(mutex_);
    // The mutex is not recursive, so a listener must not call Listen or Reset on this source from
    // here.
    for (const Listener& listener : listeners_) {
        listener();
    }
}

}  // namespace vantor
