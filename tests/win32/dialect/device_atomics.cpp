// The atomic words in the device's form (plain accesses, compiler barriers, Interlocked
// calls), which no other build here compiles: every operation once.
#include "ce_compat.h"

UINT32 UseEveryOperation(CeAtomicWord& word, CeAtomicPointer& pointer) {
    word.StoreRelaxed(1);
    word.StoreRelease(word.LoadRelaxed() + word.LoadAcquire());
    UINT32 previous = word.ExchangeAcquire(2);
    if (word.CompareExchangeAcquire(2, 3)) ++previous;
    pointer.StoreRelease(pointer.Exchange(&word));
    return previous + (pointer.LoadAcquire() == &word ? 1 : 0);
}
