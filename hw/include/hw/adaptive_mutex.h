// A mutex that spins a little before it sleeps, for state that real hardware would hold
// in registers: it is held for well under a microsecond, so a thread that finds it taken
// (the driver's interrupt thread reading a register while the bus thread books a frame)
// is better off waiting on the spot than paying for a sleep and a wake-up. Taking and
// letting go of it free is one atomic exchange each, inline: the bus thread and a driver
// take it some twenty times per frame.
#pragma once

#include <atomic>
#include <cstdint>

namespace hw {

class AdaptiveMutex {
public:
    AdaptiveMutex() = default;
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() {
        if (!try_lock()) LockContended();
    }
    void unlock() {
        // Only a holder that someone may be sleeping on pays for a wake-up.
        if (state_.exchange(kFree, std::memory_order_release) == kSleepers) state_.notify_one();
    }
    bool try_lock() {
        uint32_t expected = kFree;
        return state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed);
    }

private:
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kTaken = 1;
    static constexpr uint32_t kSleepers = 2;  // taken, and a thread may be waiting for it
    // About a microsecond of spinning: longer than the lock is usually held.
    static constexpr int kSpins = 100;

    void LockContended() {
        for (int i = 0; i < kSpins; ++i) {
            if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) return;
            Pause();
        }
        // From here on the state says someone may sleep, so the holder wakes one thread;
        // a thread that took it this way keeps that mark, as others may still wait.
        while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree) state_.wait(kSleepers);
    }
    static void Pause() {
#if defined(__i386__) || defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }

    std::atomic<uint32_t> state_{kFree};
};

}  // namespace hw
