// A private X server (Xvfb) for one test, host tools run against it (xdotool, xwininfo,
// xprop, ImageMagick), and the Test program as a child with the desktop front end and its
// dump file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace desktoptest {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Whether `program` is found on PATH.
bool HaveProgram(const std::string& program);

// Runs a host program to its end (bounded); answers its exit code (-1 on a timeout or a
// signal) and what it printed on standard output.
int RunTool(const std::vector<std::string>& argv, const Environment& env, std::string* out = nullptr,
        std::chrono::milliseconds limit = std::chrono::seconds(60));

// Polls `done` every few milliseconds until it holds or `limit` has passed.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Xvfb on a display number it chooses itself (-displayfd), so that parallel tests never
// collide; stopped by the destructor.
class XServer {
public:
    XServer() = default;
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // False with the reason when the server does not come up within the bound.
    bool Start(int width, int height, std::string* error);
    void Stop();
    const std::string& Display() const { return display_; }
    Environment Env() const { return {{"DISPLAY", display_}}; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// One control as the front end dumped it: rectangle relative to the client area.
struct DumpedControl {
    int id = 0;
    std::string kind;
    int x = 0, y = 0, cx = 0, cy = 0;
    std::string text;
};

struct Box {
    int x = 0, y = 0, cx = 0, cy = 0;
    int CentreX() const { return x + cx / 2; }
    int CentreY() const { return y + cy / 2; }
};

// The front end's dump file, parsed.
struct Dump {
    bool valid = false;
    unsigned seq = 0;
    unsigned actions = 0;  // user actions the front end has handled
    std::string state;  // created, shown, messagebox, ended
    int baseX = 0, baseY = 0;
    Box screen, window, client, captionBar, captionOk;
    std::string caption;
    std::vector<std::string> icons;
    int focus = 0;
    std::vector<DumpedControl> controls;
    bool hasMessageBox = false;
    Box messageBox, messageBoxOk;
    std::string messageBoxCaption, messageBoxText;

    const DumpedControl* Find(int id) const;
    std::string Text(int id) const;
};

Dump ReadDump(const std::string& path);

// The Test program as a child process: through the emulator where the host needs one,
// standard output and error kept in files.
class Program {
public:
    Program() = default;
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Start(const std::vector<std::string>& args, const Environment& env, const std::vector<std::string>& unset,
               std::string* error);
    // Waits (bounded) for the program to end; its exit code, -1 when it did not end.
    int Wait(std::chrono::milliseconds limit);
    bool Running();
    // Sends it a signal (Ctrl-C's or a service manager's); false once it has ended.
    bool Signal(int signal);
    std::string Out() const;
    std::string Err() const;
    const std::string& Dir() const { return dir_; }

private:
    pid_t pid_ = -1;
    int exitCode_ = -1;
    std::string dir_;
};

// A fresh empty directory under the temporary directory.
std::string MakeTempDir();
// Removes a directory and the files in it (one level).
void RemoveDir(const std::string& dir);

}  // namespace desktoptest
