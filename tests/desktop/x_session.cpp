#include "x_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace desktoptest {

namespace {

using Clock = std::chrono::steady_clock;

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// fork + exec with an environment change; standard streams as given (-1: /dev/null).
pid_t Spawn(const std::vector<std::string>& argv, const Environment& env, const std::vector<std::string>& unset,
            int outFd, int errFd, int keepFd = -1) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    for (const std::string& name : unset) unsetenv(name.c_str());
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(outFd >= 0 ? outFd : null, 1);
    dup2(errFd >= 0 ? errFd : null, 2);
    (void)keepFd;  // inherited: it is not close-on-exec
    std::vector<char*> cargv;
    std::vector<std::string> copy = argv;
    for (std::string& a : copy) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    _exit(127);
}

// Waits for `pid` at most `limit`; its exit code, or -1 (killed when still running).
int Reap(pid_t pid, std::chrono::milliseconds limit, bool killOnTimeout) {
    int status = 0;
    bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
        if (!killOnTimeout) return -2;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool HaveProgram(const std::string& program) {
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int RunTool(const std::vector<std::string>& argv, const Environment& env, std::string* out,
        std::chrono::milliseconds limit) {
    std::string dir = MakeTempDir();
    std::string outPath = dir + "/out";
    int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = Spawn(argv, env, {}, fd, -1);
    close(fd);
    int code = pid > 0 ? Reap(pid, limit, true) : -1;
    if (out) *out = Slurp(outPath);
    RemoveDir(dir);
    return code;
}

std::string MakeTempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/desktop-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return "";
    return buf.data();
}

void RemoveDir(const std::string& dir) {
    if (dir.empty()) return;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

// ---- X server ----

XServer::~XServer() { Stop(); }

bool XServer::Start(int width, int height, std::string* error) {
    int fds[2];
    if (pipe(fds) != 0) {
        *error = "pipe failed";
        return false;
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_ = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp",
                  "-noreset"},
                 {}, {}, -1, -1, fds[1]);
    close(fds[1]);
    // The server writes its display number once it listens.
    std::string number;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end && (number.empty() || number.back() != '\n')) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.empty() || number.back() != '\n') {
        *error = "Xvfb did not report a display number";
        Stop();
        return false;
    }
    number.pop_back();
    display_ = ":" + number;
    return true;
}

void XServer::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (Reap(pid_, std::chrono::seconds(10), false) == -2) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

// ---- dump file ----

const DumpedControl* Dump::Find(int id) const {
    for (const DumpedControl& c : controls)
        if (c.id == id) return &c;
    return nullptr;
}

std::string Dump::Text(int id) const {
    const DumpedControl* c = Find(id);
    return c ? c->text : "<no control " + std::to_string(id) + ">";
}

Dump ReadDump(const std::string& path) {
    Dump d;
    std::ifstream in(path);
    if (!in) return d;
    std::string line;
    const std::regex control(R"re(^control (-?\d+) (\w+) (-?\d+) (-?\d+) (\d+) (\d+) "(.*)"$)re");
    const std::regex box(R"re(^messagebox (-?\d+) (-?\d+) (\d+) (\d+) "(.*)" "(.*)"$)re");
    auto rect = [](std::istringstream& s) {
        Box b;
        s >> b.x >> b.y >> b.cx >> b.cy;
        return b;
    };
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string key;
        s >> key;
        std::smatch m;
        if (key == "seq") {
            s >> d.seq;
        } else if (key == "actions") {
            s >> d.actions;
        } else if (key == "state") {
            s >> d.state;
        } else if (key == "base") {
            s >> d.baseX >> d.baseY;
        } else if (key == "screen") {
            d.screen = rect(s);
        } else if (key == "window") {
            d.window = rect(s);
        } else if (key == "client") {
            d.client = rect(s);
        } else if (key == "captionbar") {
            d.captionBar = rect(s);
        } else if (key == "captionok") {
            d.captionOk = rect(s);
        } else if (key == "caption") {
            size_t q = line.find('"');
            d.caption = line.substr(q + 1, line.rfind('"') - q - 1);
        } else if (key == "icons") {
            std::string size;
            while (s >> size) d.icons.push_back(size);
        } else if (key == "focus") {
            s >> d.focus;
        } else if (key == "control" && std::regex_match(line, m, control)) {
            d.controls.push_back({std::stoi(m[1]), m[2], std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]),
                                  std::stoi(m[6]), m[7]});
        } else if (key == "messagebox" && std::regex_match(line, m, box)) {
            d.hasMessageBox = true;
            d.messageBox = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
            d.messageBoxCaption = m[5];
            d.messageBoxText = m[6];
        } else if (key == "messagebox-ok") {
            d.messageBoxOk = rect(s);
        }
    }
    d.valid = d.seq > 0 && !d.state.empty();
    return d;
}

// ---- the program ----

Program::~Program() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    RemoveDir(dir_);
}

bool Program::Start(const std::vector<std::string>& args, const Environment& env,
                    const std::vector<std::string>& unset, std::string* error) {
    dir_ = MakeTempDir();
    std::vector<std::string> argv;
    if (std::string(CE_I386_EXEC_PREFIX).size()) argv.push_back(CE_I386_EXEC_PREFIX);
    argv.push_back(DESKTOP_PROGRAM);
    argv.insert(argv.end(), args.begin(), args.end());
    Environment full = env;
    // The leak checker cannot stop threads under user-mode emulation.
    if (!getenv("ASAN_OPTIONS")) full.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
    int out = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = Spawn(argv, full, unset, out, err);
    close(out);
    close(err);
    if (pid_ <= 0) *error = "fork failed";
    return pid_ > 0;
}

int Program::Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return exitCode_;
    int code = Reap(pid_, limit, true);
    pid_ = -1;
    exitCode_ = code;
    return code;
}

bool Program::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return false;
}

std::string Program::Out() const { return Slurp(dir_ + "/out"); }
std::string Program::Err() const { return Slurp(dir_ + "/err"); }

}  // namespace desktoptest
