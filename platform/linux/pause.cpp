/*
 * Hands the pause to the standard library's sleep, which blocks the calling thread.
 */
#include "platform/pause.h"

#include <thread>

namespace vantor::platform {

void ShortPause(std::chrono::microseconds pause) {
    std::this_thread::sleep_for(pause);
}

}  // namespace vantor::platform
