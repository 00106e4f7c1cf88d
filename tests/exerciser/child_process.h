// Runs the Test program as a child process (through the emulator when the host needs
// one) with extra environment, and keeps what it printed.
#pragma once

#include <string>
#include <vector>

#include "test_process.h"

namespace exertest {

using ChildResult = proctest::Result;
// Variables to set in the child; an empty value removes the variable.
using Environment = proctest::Environment;

// The command that starts the program: the emulator (if any), then the program.
inline std::vector<std::string> ProgramCommand() { return proctest::Emulated({EXERCISER_PROGRAM}); }

inline ChildResult RunProgram(const std::vector<std::string>& args, const Environment& env = {}) {
    std::vector<std::string> argv = ProgramCommand();
    argv.insert(argv.end(), args.begin(), args.end());
    return proctest::Run(argv, env);
}

// A fresh empty directory under the temporary directory.
inline std::string MakeTempDir() { return proctest::MakeTempDir("exerciser"); }

}  // namespace exertest
