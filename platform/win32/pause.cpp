#include "platform/pause.h"

#include <thread>

namespace vantor::platform {

void ShortPause(std::chrono::microseconds pause) {
    // Windows sleeps in whole timer ticks (1 to 15.6 ms), far longer than the pause: yield until
    // it has passed instead, so a loader that fails now and then loses no more here than on Linux.
    const auto end = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
}

}  // namespace vantor::platform
