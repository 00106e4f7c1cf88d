// Test support: the bench a test process's device boots from.
#pragma once

#include <cstdlib>
#include <string>

#include "ce_testing.h"

namespace benchtest {

// Names dir/file as the bench (ORVAISA_BENCH) for the process's first boot, which the
// first platform call makes; a device already booted stays as it is.
inline void NameBench(const std::string& dir, const char* file) {
    setenv("ORVAISA_BENCH", (dir + "/" + file).c_str(), 1);
}

// Names dir/file and boots it now: a device that booted earlier in the process is
// power-cycled onto it (cetest::Reboot), so a case starts on fresh hardware whatever ran
// before it in the same process. Needs a quiet device (nothing active); false with the
// reason otherwise, or for a bad bench.
inline bool BootBench(const std::string& dir, const char* file, std::string* error) {
    NameBench(dir, file);
    return cetest::Reboot(error);
}

}  // namespace benchtest
