// What the harnesses share: buffers that show a write outside them, caller memory the
// platform must refuse, and the check that stops a run with the broken promise.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_settle.h"
#include "hw/bench.h"

// An oracle failed: libFuzzer saves the input that did it.
#define FUZZ_CHECK(cond, ...)                                                  \
    do {                                                                       \
        if (!(cond)) {                                                         \
            std::fprintf(stderr, "oracle: %s (%s:%d): ", #cond, __FILE__, __LINE__); \
            std::fprintf(stderr, __VA_ARGS__);                                 \
            std::fprintf(stderr, "\n");                                        \
            std::abort();                                                      \
        }                                                                      \
    } while (0)

namespace fuzz {

// A buffer of `size` bytes between two guard bands, all filled beforehand; Intact()
// tells whether anything was written to a guard. (AddressSanitizer stops writes past
// the whole allocation; the guards show a write just past the end the callee was given.)
class Guarded {
public:
    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kFill = 0xA5;
    static constexpr uint8_t kGuardFill = 0x5A;

    explicit Guarded(size_t size) : bytes_(size + 2 * kGuard, kGuardFill), size_(size) {
        std::memset(data(), kFill, size);
    }
    uint8_t* data() { return bytes_.data() + kGuard; }
    size_t size() const { return size_; }
    bool Intact() const {
        for (size_t i = 0; i < kGuard; ++i)
            if (bytes_[i] != kGuardFill || bytes_[kGuard + size_ + i] != kGuardFill) return false;
        return true;
    }
    // Bytes of the buffer proper that changed from the fill.
    size_t Touched() const {
        size_t last = 0;
        for (size_t i = 0; i < size_; ++i)
            if (bytes_[kGuard + i] != kFill) last = i + 1;
        return last;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t size_;
};

// Pages a caller may name but not use: one the caller cannot access at all, and one
// readable page followed by an inaccessible one (a record straddling the two).
struct ForbiddenPages {
    uint8_t* none = nullptr;      // PROT_NONE
    uint8_t* readEdge = nullptr;  // last bytes of a readable page before a PROT_NONE page
    uint8_t* readOnly = nullptr;  // a whole record's room on a page that cannot be written

    ForbiddenPages() {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* area = mmap(nullptr, 3 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED) std::abort();
        auto* base = static_cast<uint8_t*>(area);
        mprotect(base + page, 2 * page, PROT_NONE);
        none = base + 2 * page;
        readEdge = base + page - 8;
        readOnly = base;
    }
};

// The address as a request word of the device's pointer size.
inline void PutAddress(std::vector<uint8_t>& in, size_t at, uintptr_t address) {
    if (in.size() >= at + sizeof address) std::memcpy(in.data() + at, &address, sizeof address);
}

// Lets the bus and the driver's interrupt thread catch up, for a short while only: when
// the card vanished before the device was initialised, its line holds an interrupt that
// no thread takes yet, and the default wait (5 s) would make such inputs time out.
inline void Settle(hw::Bench& bench) { benchtest::Settle(bench, 1'000'000'000ull, 100); }

}  // namespace fuzz
