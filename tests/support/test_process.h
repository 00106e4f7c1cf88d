// Test support: programs started beside a test (a program of this build, through the
// emulator where the host needs one; a host tool; a shell command), bounded in time.
//
// Children are started with posix_spawn and an environment built in the parent: a test
// process runs the platform's threads, and a forked child that set variables or opened
// files before exec could hang on a lock one of them held at the fork.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stream_reader.h"

extern char** environ;

namespace proctest {

// Variables for the child, applied in order to the test's own; an empty value removes one.
using Environment = std::vector<std::pair<std::string, std::string>>;

// A child's standard streams: a descriptor of the test's, or one of these.
constexpr int kInherit = -1;  // the test's own
constexpr int kNull = -2;     // /dev/null
struct Streams {
    int in = kInherit, out = kInherit, err = kInherit;
};

// The command with the emulator in front where the host cannot run this build's
// programs itself (CE_I386_EXEC_PREFIX, empty in the native build).
inline std::vector<std::string> Emulated(std::vector<std::string> command) {
    const std::string prefix = CE_I386_EXEC_PREFIX;
    if (!prefix.empty()) command.insert(command.begin(), prefix);
    return command;
}

// The folder of the running test program, where the build puts its other programs.
inline std::string ProgramDir() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    const std::string exe(path, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

// Starts argv[0] (looked up on PATH when it has no slash); its pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& argv, const Environment& env = {}, Streams streams = {}) {
    if (argv.empty()) return -1;
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    for (const auto& [name, value] : env) {
        const std::string key = name + "=";
        for (size_t i = 0; i < vars.size();) {
            if (vars[i].compare(0, key.size(), key) == 0) vars.erase(vars.begin() + static_cast<std::ptrdiff_t>(i));
            else ++i;
        }
        if (!value.empty()) vars.push_back(key + value);
    }
    std::vector<char*> cargv, cenv;
    std::vector<std::string> words = argv;
    for (std::string& w : words) cargv.push_back(w.data());
    cargv.push_back(nullptr);
    for (std::string& v : vars) cenv.push_back(v.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int targets[3] = {0, 1, 2};
    const int given[3] = {streams.in, streams.out, streams.err};
    for (int i = 0; i < 3; ++i) {
        if (given[i] == kNull) posix_spawn_file_actions_addopen(&actions, targets[i], "/dev/null", O_RDWR, 0);
        else if (given[i] >= 0) posix_spawn_file_actions_adddup2(&actions, given[i], targets[i]);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits up to `limit` for `pid` to end: true with *code its exit code (-1 after a
// signal), false while it still runs.
inline bool ReapWithin(pid_t pid, std::chrono::milliseconds limit, int* code) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || r < 0) {
            *code = r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Waits up to `limit` for `pid` to end; its exit code, or -1 after a signal or when it
// had to be killed at the bound.
inline int Reap(pid_t pid, std::chrono::milliseconds limit) {
    int code = -1;
    if (ReapWithin(pid, limit, &code)) return code;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// The whole content of a file ("" when there is none).
inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh empty folder under the temporary folder ($TMPDIR, else /tmp); "" on failure.
inline std::string MakeTempDir(const std::string& prefix = "test") {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return "";
    return buf.data();
}

// Removes a folder and the files in it (one level).
inline void RemoveDir(const std::string& dir) {
    if (dir.empty()) return;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

struct Result {
    int exitCode = -1;  // -1 when it did not exit normally or was killed at the bound
    std::string out, err;
};

// Runs a program to its end, standard input empty, what it printed kept; killed after `limit`.
inline Result Run(const std::vector<std::string>& argv, const Environment& env = {},
                  std::chrono::milliseconds limit = std::chrono::minutes(4)) {
    Result result;
    const std::string dir = MakeTempDir("child");
    const int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = out >= 0 && err >= 0 ? Spawn(argv, env, {kNull, out, err}) : -1;
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    if (pid > 0) result.exitCode = Reap(pid, limit);
    result.out = Slurp(dir + "/out");
    result.err = Slurp(dir + "/err");
    RemoveDir(dir);
    return result;
}

// Runs a shell command to its end; what it printed on standard output, and in *status its
// exit code (-1 after a signal). Bound it with timeout(1) where it may hang.
inline std::string Shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// A program running beside the test with its standard input and output on pipes (its
// errors with the output, or dropped), what it printed kept; killed if still running
// when the object goes.
class Child {
public:
    Child() = default;
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Start(const std::vector<std::string>& argv, const Environment& env = {}, bool keepErrors = true) {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0) return false;
        if (pipe2(fromChild, O_CLOEXEC) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            return false;
        }
        pid_ = Spawn(argv, env, {toChild[0], fromChild[1], keepErrors ? fromChild[1] : kNull});
        close(toChild[0]);
        close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
        reader_.Attach(out_);
        return pid_ > 0;
    }

    void WriteLine(const std::string& line) {
        const std::string text = line + "\n";
        [[maybe_unused]] ssize_t n = write(in_, text.data(), text.size());
    }

    // Reads output until a line starts with `prefix` (after the lines earlier calls
    // found); false on time-out or end.
    bool WaitForLine(const std::string& prefix, int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const std::string& output = reader_.Buffer();
            size_t start = scanned_;
            for (size_t nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1) {
                if (output.compare(start, prefix.size(), prefix) == 0) {
                    scanned_ = nl + 1;
                    return true;
                }
            }
            scanned_ = start;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !reader_.Fill(static_cast<int>(left))) return false;
        }
    }

    // Waits for the exit, reading what it prints; its exit code, or -1 (after a signal,
    // or still running after `timeoutMs`: then it is killed when the object goes).
    int Wait(int timeoutMs) {
        if (pid_ <= 0) return -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (reader_.Fill(50) || std::chrono::steady_clock::now() < end) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                while (reader_.Fill(0)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (reader_.Ended()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    const std::string& Output() const { return reader_.Buffer(); }

    // Sends the child a signal (as Ctrl-C or a service manager would); false once it has ended.
    bool Signal(int signal) { return pid_ > 0 && kill(pid_, signal) == 0; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    streamtest::StreamReader reader_;
    size_t scanned_ = 0;
};

}  // namespace proctest
