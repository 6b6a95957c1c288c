#pragma once
// A pause far shorter than the system's timer tick, such as the pause between two attempts at a
// block. One backend per platform (linux/pause.cpp, win32/pause.cpp).

#include <chrono>

namespace vantor::platform {

// Returns once pause has passed, and not much later.
void ShortPause(std::chrono::microseconds pause);

}  // namespace vantor::platform
