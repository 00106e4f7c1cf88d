// Fault injection for tests: the next `count` calls of an operation fail after `skip`
// calls that succeed.
#include "internal.h"
#include "locks.h"

namespace ceplat {
namespace {

// Fails chosen operations on demand for tests: each fault kind keeps a count of calls to fail and
// a skip of calls to let through first, both under one mutex. InjectFault and ClearFaults set
// them, and FaultHit spends them; g_armed counts the kinds with failures left, so calls made while
// none is armed skip the lock.
constexpr int kFaultKinds = static_cast<int>(cetest::Fault::ProcessorAffinity) + 1;

struct Faults {
    Mutex mutex;
    int skip[kFaultKinds] CE_GUARDED_BY(mutex) = {};
    int count[kFaultKinds] CE_GUARDED_BY(mutex) = {};
};

// Lets the common path (nothing armed) skip the lock.
std::atomic<int> g_armed{0};

}  // namespace

// With count 2 and skip 1, the calls answer false, true, true, then false again.
bool FaultHit(cetest::Fault fault) {
    if (g_armed.load(std::memory_order_acquire) == 0) return false;
    auto& faults = Immortal<Faults>();
    MutexLock lock(faults.mutex);
    int i = static_cast<int>(fault);
    if (faults.count[i] <= 0) return false;
    if (faults.skip[i] > 0) {
        --faults.skip[i];
        return false;
    }
    if (--faults.count[i] == 0) g_armed.fetch_sub(1, std::memory_order_release);
    return true;
}

}  // namespace ceplat

namespace cetest {

void InjectFault(Fault fault, int count, int skip) {
    using namespace ceplat;
    int i = static_cast<int>(fault);
    if (i < 0 || i >= kFaultKinds) return;
    auto& faults = Immortal<Faults>();
    MutexLock lock(faults.mutex);
    // g_armed moves only when the kind crosses between armed and unarmed, so re-arming an armed
    // kind counts it once; a count of zero or less disarms it.
    bool wasArmed = faults.count[i] > 0;
    faults.count[i] = count > 0 ? count : 0;
    faults.skip[i] = skip > 0 ? skip : 0;
    bool armed = faults.count[i] > 0;
    if (armed && !wasArmed) g_armed.fetch_add(1, std::memory_order_release);
    if (!armed && wasArmed) g_armed.fetch_sub(1, std::memory_order_release);
}

void ClearFaults() {
    using namespace ceplat;
    auto& faults = Immortal<Faults>();
    MutexLock lock(faults.mutex);
    for (int i = 0; i < kFaultKinds; ++i) faults.count[i] = faults.skip[i] = 0;
    g_armed.store(0, std::memory_order_release);
}

}  // namespace cetest
