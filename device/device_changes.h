#pragma once
// Word that the system's devices may have changed, so that a loop waiting for a loader to come or
// go lists the devices then rather than on a timer. A source calls its listeners from a thread of
// its own; a listener only notes the change and wakes its loop, which does the listing.

#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace vantor {

class DeviceChanges {
public:
    using Listener = std::function<void()>;

    // Keeps one listener called until it is destroyed; once it is, the listener is not running
    // and is never called again. Destroy it without holding a lock the listener takes.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { Reset(); }
        void Reset();

    private:
        friend class DeviceChanges;
        Subscription(DeviceChanges* source, std::list<Listener>::iterator at)
            : source_(source), at_(at) {}
        DeviceChanges* source_ = nullptr;
        std::list<Listener>::iterator at_;
    };

    DeviceChanges() = default;
    virtual ~DeviceChanges() = default;
    DeviceChanges(const DeviceChanges&) = delete;
    DeviceChanges& operator=(const DeviceChanges&) = delete;

    // The listener is called after each change (several close together may come as one call),
    // and when the program is interrupted, if the source hears of that: either way the loop
    // looks at everything it waits for. Must not outlive the source.
    [[nodiscard]] Subscription Listen(Listener listener);

protected:
    // Calls every listener, one at a time.
    void Tell();

private:
    std::mutex mutex_;
    std::list<Listener> listeners_;
};

// A source told of changes by hand: the tests' stand-in for the system's.
class ManualDeviceChanges : public DeviceChanges {
public:
    void Changed() { Tell(); }
};

}  // namespace vantor
