/*
 * Runs the Test program as a child process and keeps what it printed. RunProgram makes a fresh
 * directory with MakeTempDir and builds the command from ProgramCommand plus the caller's
 * arguments. It then forks; the child applies the environment changes, points its standard streams
 * at /dev/null and two files in that directory, and executes the program. The parent waits for the
 * child, reads both files back with Slurp, and removes the files and the directory before
 * returning.
 */
#include "child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace exertest {

namespace {

// Reads the whole file as bytes through its stream buffer; a file that cannot be opened gives an
// empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

std::vector<std::string> ProgramCommand() {
    std::vector<std::string> cmd;
    if (std::string(CE_I386_EXEC_PREFIX).size()) cmd.push_back(CE_I386_EXEC_PREFIX);
    cmd.push_back(EXERCISER_PROGRAM);
    return cmd;
}

std::string MakeTempDir() {
    const char* base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X's in place, so it
    // needs a writable, zero-terminated copy.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/exerciser-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return "";
    return buf.data();
}

ChildResult RunProgram(const std::vector<std::string>& args, const Environment& env) {
    std::string dir = MakeTempDir();
    std::string outPath = dir + "/out", errPath = dir + "/err";
    std::vector<std::string> argv = ProgramCommand();
    argv.insert(argv.end(), args.begin(), args.end());

    pid_t pid = fork();
    if (pid == 0) {
        // Runs after fork, so only the child's environment changes and the test process keeps its
        // own.
        for (const auto& [name, value] : env) {
            if (value.empty()) {
                unsetenv(name.c_str());
            } else {
                setenv(name.c_str(), value.c_str(), 1);
            }
        }
        // Input from /dev/null keeps the program from waiting on a terminal; output and error go
        // to separate files, truncated and readable only by the owner.
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> cargv;
        for (std::string& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        // Reached only if execv fails; _exit skips the exit handlers and buffers copied from the
        // parent.
        _exit(127);
    }
    ChildResult result;
    int status = 0;
    // exitCode keeps the value ChildResult starts with when the child was killed by a signal or
    // the fork or wait failed.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    result.out = Slurp(outPath);
    result.err = Slurp(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    rmdir(dir.c_str());
    return result;
}

}  // namespace exertest
