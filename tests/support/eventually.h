#pragma once
// Waiting for what another thread does, without a fixed pause: a loaded machine can leave a thread
// unscheduled for longer than any pause a test would pick.

#include <chrono>
#include <thread>

namespace vantor::testing {

// Waits until done() holds, up to a bound that only a hang reaches. True when it held.
template <typename Done>
bool Eventually(Done done) {
    using namespace std::chrono_literals;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= limit) {
            return done();
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace vantor::testing
