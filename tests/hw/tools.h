// Running the tools that own the file formats (python-can, can-utils, tshark) from a
// test, in a directory of its own.
#pragma once

#include <cstdlib>
#include <string>

#include "test_process.h"

namespace hwtest {

// A fresh directory per test, removed at the end.
class TempDir {
public:
    TempDir() : path_(proctest::MakeTempDir("hw-test")) {
        if (path_.empty()) path_ = "/tmp";
    }
    ~TempDir() {
        if (path_ != "/tmp") std::system(("rm -rf '" + path_ + "'").c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a shell command (bounded in time), answers what it printed; *status its exit code.
inline std::string RunTool(const std::string& command, int* status = nullptr) {
    return proctest::Shell("timeout 120 " + command + " 2>&1", status);
}

}  // namespace hwtest
