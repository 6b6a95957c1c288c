#pragma once
// DownloadEvents that remember everything the job told the outside world, in order, for tests of
// the job and of whatever drives it (the command line, the dialog). Safe to read from another
// thread while a job runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <vector>

#include "download/download_job.h"

namespace vantor::testing {

struct JobEvent {
    enum class Kind { State, Final, Note };
    Kind kind;
    unsigned code = 0;
    std::int32_t argument = 0;
    bool running = false;    // the running flag when the event happened (when flags were given)
    bool connected = false;  // the connected flag then
    std::chrono::steady_clock::time_point when{};

    // Compares what the job said, not when: tests write {Kind, code, argument}.
    friend bool operator==(const JobEvent& a, const JobEvent& b) {
        return a.kind == b.kind && a.code == b.code && a.argument == b.argument;
    }
    friend std::ostream& operator<<(std::ostream& os, const JobEvent& e) {
        switch (e.kind) {
            case Kind::State:
                return os << "state(" << e.code << ", " << e.argument << ")";
            case Kind::Final:
                return os << "final(" << e.code << ", " << e.argument << ")";
            case Kind::Note:
                return os << "note";
        }
        return os;
    }
};

inline JobEvent State(unsigned code, std::int32_t argument) {
    return {JobEvent::Kind::State, code, argument};
}
inline JobEvent Final(unsigned code, std::int32_t argument = 0) {
    return {JobEvent::Kind::Final, code, argument};
}
inline JobEvent Note() {
    return {JobEvent::Kind::Note};
}

class RecordingEvents : public DownloadEvents {
public:
    RecordingEvents() = default;
    // With flags, every event also records running and connected as they were at that moment.
    explicit RecordingEvents(const JobFlags& flags) : flags_(&flags) {}

    // Called on the job's thread after each event is recorded, without the lock held: a test
    // injects a fault at an exact moment (cancel after the second block, unplug at burning, ...).
    std::function<void(const JobEvent&)> onEvent;

    void Advanced(unsigned code, std::int32_t argument) override {
        Record({JobEvent::Kind::State, code, argument});
    }
    void Ended(unsigned code, std::int32_t argument) override {
        Record({JobEvent::Kind::Final, code, argument});
    }
    void AbortedWhileConnected() override { Record({JobEvent::Kind::Note}); }

    std::vector<JobEvent> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t Count(JobEvent::Kind kind) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& e : events_) {
            n += e.kind == kind ? 1 : 0;
        }
        return n;
    }

private:
    void Record(JobEvent event) {
        event.when = std::chrono::steady_clock::now();
        if (flags_) {
            event.running = flags_->running.load();
            event.connected = flags_->connected.load();
        }
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        if (onEvent) {
            onEvent(event);
        }
    }

    const JobFlags* flags_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<JobEvent> events_;
};

}  // namespace vantor::testing
