/*
 * Supporting code for the desktop tests: finding host tools on PATH, running them with a time
 * bound, a private Xvfb server, a parser for the front end's dump file, and the program run as a
 * child process. XServer::Start learns the display number through a pipe that Xvfb writes to, and
 * Display and Env are meaningful only after Start succeeds. Program::Start creates a fresh
 * directory that holds the child's standard output and error. Wait and Running both store the exit
 * code and clear pid_, so later calls answer from the stored code. Both destructors kill and reap
 * any child that is still running.
 */
#include "x_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "stream_reader.h"
#include "test_process.h"
#include "wait_until.h"

namespace desktoptest {

namespace {

// The environment changes Program::Start makes: the variables `unset` names go, then `env`.
proctest::Environment Changes(const Environment& env, const std::vector<std::string>& unset) {
    proctest::Environment changes;
    for (const std::string& name : unset) changes.push_back({name, ""});
    changes.insert(changes.end(), env.begin(), env.end());
    return changes;
}

}  // namespace

bool HaveProgram(const std::string& program) {
    const char* path = getenv("PATH");
    // Falls back to "/usr/bin:/bin" when PATH is unset, and empty PATH entries are skipped.
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // Checks `done` every 10 ms.
    return waittest::WaitUntil(done, limit, std::chrono::milliseconds(10));
}

int RunTool(const std::vector<std::string>& argv, const Environment& env, std::string* out,
        std::chrono::milliseconds limit) {
    const proctest::Result r = proctest::Run(argv, env, limit);
    // `out` may be null. The exit code is returned either way.
    if (out) *out = r.out;
    return r.exitCode;
}

std::string MakeTempDir() { return proctest::MakeTempDir("desktop"); }

void RemoveDir(const std::string& dir) { proctest::RemoveDir(dir); }

// ---- X server ----

XServer::~XServer() { Stop(); }

bool XServer::Start(int width, int height, std::string* error) {
    int fds[2];
    if (pipe(fds) != 0) {
        *error = "pipe failed";
        return false;
    }
    // Marks the read end close-on-exec, so Xvfb inherits only the write end whose number it is
    // given.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // For example, 640 and 480 give "640x480x24", a 24-bit screen.
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_ = proctest::Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp",
                            "-noreset"},
                           {}, {proctest::kNull, proctest::kNull, proctest::kNull});  // fds[1] is inherited
    // The parent's copy of the write end is closed, so Xvfb is the only writer left on the pipe.
    close(fds[1]);
    // The server writes its display number once it listens.
    std::string number;
    const bool reported = streamtest::StreamReader(fds[0]).ReadUntil("\n", &number, 30000);
    close(fds[0]);
    if (!reported) {
        *error = "Xvfb did not report a display number";
        // Kills and reaps the server that was spawned but never reported a number.
        Stop();
        return false;
    }
    // Drops the final character, the newline that ended the read: "7\n" becomes display ":7".
    number.pop_back();
    display_ = ":" + number;
    return true;
}

void XServer::Stop() {
    // Returns at once when nothing is running, so the destructor can call this again after an
    // explicit Stop.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int code;
    // Sends SIGTERM first and allows 10 seconds. After that, SIGKILL and a blocking waitpid make
    // sure no zombie is left.
    if (!proctest::ReapWithin(pid_, std::chrono::seconds(10), &code)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

// ---- dump file ----

const DumpedControl* Dump::Find(int id) const {
    // A linear scan. With duplicate ids, the first match wins.
    for (const DumpedControl& c : controls)
        if (c.id == id) return &c;
    return nullptr;
}

std::string Dump::Text(int id) const {
    const DumpedControl* c = Find(id);
    // A missing id yields a placeholder such as "<no control 12>", so a failed assertion shows
    // which id was absent.
    return c ? c->text : "<no control " + std::to_string(id) + ">";
}

Dump ReadDump(const std::string& path) {
    Dump d;
    std::ifstream in(path);
    // An unreadable file gives a default Dump whose valid is false.
    if (!in) return d;
    std::string line;
    // Matches, for example, `control 3 button 10 20 80 24 "OK"`. The id and position may be
    // negative, the sizes may not, and the text runs to the last quote.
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
        // The first token picks the field. Unknown keys are ignored, and a repeated key overwrites
        // the earlier value.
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
    // The dump is valid only with a positive seq and a non-empty state.
    d.valid = d.seq > 0 && !d.state.empty();
    return d;
}

// ---- the program ----

Program::~Program() {
    if (pid_ > 0) {
        // No grace period is given here, unlike XServer::Stop.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    RemoveDir(dir_);
}

bool Program::Start(const std::vector<std::string>& args, const Environment& env,
                    const std::vector<std::string>& unset, std::string* error) {
    dir_ = MakeTempDir();
    std::vector<std::string> argv = proctest::Emulated({DESKTOP_PROGRAM});
    argv.insert(argv.end(), args.begin(), args.end());
    Environment full = env;
    // The leak checker cannot stop threads under user-mode emulation.
    if (!getenv("ASAN_OPTIONS")) full.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
    // Truncated on each start. After the spawn, the parent closes its copies.
    int out = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = proctest::Spawn(argv, Changes(full, unset), {proctest::kNull, out, err});
    close(out);
    close(err);
    if (pid_ <= 0) *error = "the program did not start";
    return pid_ > 0;
}

int Program::Wait(std::chrono::milliseconds limit) {
    // Once the child is reaped, this answers the stored code, which is -1 if it never started.
    if (pid_ <= 0) return exitCode_;
    int code = proctest::Reap(pid_, limit);
    pid_ = -1;
    exitCode_ = code;
    return code;
}

bool Program::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // Any answer other than pid_ counts as still running.
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    // A child ended by a signal is recorded as -1.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return false;
}

bool Program::Signal(int signal) { return pid_ > 0 && kill(pid_, signal) == 0; }

// Reads from files in dir_, so it still works after the child exits, until the destructor removes
// the directory.
std::string Program::Out() const { return proctest::Slurp(dir_ + "/out"); }
std::string Program::Err() const { return proctest::Slurp(dir_ + "/err"); }

}  // namespace desktoptest
