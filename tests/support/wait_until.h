// Test support: waiting, bounded, for something another thread or process does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace waittest {

// Polls `done` every `every` until it holds (true) or `limit` has passed (false).
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(every);
    }
}

}  // namespace waittest
