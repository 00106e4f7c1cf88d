// Placeholder until the emulated hardware lands: a bench with no hardware.
#include "ce_hal.h"

namespace cehal {
bool StartHardware(const BenchDocument&, std::string*) { return true; }
void StopHardware() {}
}  // namespace cehal
