// Critical sections: recursive, as the platform's are.
#include <mutex>

#include "internal.h"

extern "C" {

// Gives the section's mutex, creating one on first use when Initialize was skipped, so Enter works
// on a zeroed section.
static std::recursive_mutex* SectionMutex(LPCRITICAL_SECTION section) {
    void* current = __atomic_load_n(&section->Internal, __ATOMIC_ACQUIRE);
    if (current) return static_cast<std::recursive_mutex*>(current);
    // Entered without Initialize: make one rather than crash.
    auto* fresh = new std::recursive_mutex;
    void* expected = nullptr;
    // Only one racing thread installs its mutex. A losing thread gets the winner's pointer in
    // expected, deletes its own and locks the same mutex as everyone else.
    if (__atomic_compare_exchange_n(&section->Internal, &expected, fresh, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return fresh;
    delete fresh;
    return static_cast<std::recursive_mutex*>(expected);
}

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
    if (!section) return;
    section->Internal = new std::recursive_mutex;
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) {
    if (!section) return;
    // Swapping in null means a later Enter builds a fresh mutex instead of reaching the deleted
    // one.
    void* current = __atomic_exchange_n(&section->Internal, nullptr, __ATOMIC_ACQ_REL);
    delete static_cast<std::recursive_mutex*>(current);
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) {
    if (section) SectionMutex(section)->lock();
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) {
    if (!section) return;
    void* current = __atomic_load_n(&section->Internal, __ATOMIC_ACQUIRE);
    // A section with no mutex (never entered, or already deleted) is left alone rather than
    // unlocked.
    if (current) static_cast<std::recursive_mutex*>(current)->unlock();
}

}  // extern "C"
