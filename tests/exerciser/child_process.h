// Runs the Test program as a child process (through the emulator when the host needs
// one) with extra environment, and keeps what it printed.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace exertest {

struct ChildResult {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string out, err;
};

// Variables to set in the child; an empty value removes the variable.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The command that starts the program: the emulator (if any), then the program.
std::vector<std::string> ProgramCommand();

ChildResult RunProgram(const std::vector<std::string>& args, const Environment& env = {});

// A fresh empty directory under the temporary directory.
std::string MakeTempDir();

}  // namespace exertest
