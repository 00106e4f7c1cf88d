// Running the tools that own the file formats (python-can, can-utils, tshark) from a
// test, in a directory of its own.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace hwtest {

// A fresh directory per test, removed at the end.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/hw-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made ? made : "/tmp";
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
    std::string out;
    FILE* p = popen(("timeout 120 " + command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

}  // namespace hwtest
