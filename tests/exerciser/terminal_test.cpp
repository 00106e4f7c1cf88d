// The terminal front end driven in tmux: the program draws the dialog in a 100 x 30 pane,
// a suite reads the pane (capture-pane) and types into it (send-keys, and raw mouse
// reports). In that pane one cell is 3 dialog units across and 8 down.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "wait_until.h"

namespace {

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

using proctest::Shell;

// A tmux pane running the program with the terminal front end.
class TerminalPane : public testing::Test {
protected:
    // With `hold`, a shell stays in the pane after the program, so the terminal's modes
    // stay as the program left them (a dead pane would lose them), and prints its status;
    // the program's process id is then in pid_.
    void Launch(const std::string& bench, bool hold = false) {
        // A server of its own per case: the cases of a suite share a process, and the
        // last case's server may still be going away.
        static int cases = 0;
        socket_ = "exerciser-" + std::to_string(getpid()) + "-" + std::to_string(++cases);
        dir_ = exertest::MakeTempDir();
        log_ = dir_ + "/console.log";
        std::string program;
        for (const std::string& part : exertest::ProgramCommand()) program += Quote(part) + " ";
        std::string command = "env ORVAISA_BENCH=" + Quote(std::string(EXERCISER_BENCHES) + "/" + bench) +
                              " TERM=screen " + program + "--frontend terminal --console " + Quote(log_);
        if (hold) {
            pidFile_ = dir_ + "/pid";
            command = "sh -c " + Quote("echo $$ > " + Quote(pidFile_) + "; exec " + command) +
                      "; echo \"exit status $?\"; exec sleep 600";
        }
        int status = 0;
        Shell(Tmux() + " -f /dev/null new-session -d -s dlg -x 100 -y 30 " + Quote(command) + " 2>&1", &status);
        ASSERT_EQ(status, 0);
    }
    void TearDown() override {
        Shell(Tmux() + " kill-server 2>/dev/null");
        unlink(log_.c_str());
        if (!pidFile_.empty()) unlink(pidFile_.c_str());
        rmdir(dir_.c_str());
    }

    std::string Tmux() const { return "tmux -L " + socket_; }
    std::string Screen() const { return Shell(Tmux() + " capture-pane -p -t dlg 2>/dev/null"); }
    // A pane variable (tmux's #{...} formats).
    std::string Pane(const std::string& format) const {
        std::string value = Shell(Tmux() + " display-message -p -t dlg " + Quote("#{" + format + "}"));
        return value.substr(0, value.find('\n'));
    }
    std::vector<std::string> Rows() const {
        std::vector<std::string> rows;
        std::istringstream in(Screen());
        std::string line;
        while (std::getline(in, line)) rows.push_back(line);
        return rows;
    }
    void Keys(const std::string& keys) const { Shell(Tmux() + " send-keys -t dlg " + keys); }
    // A left click at a cell, as the terminal reports it to a program that asked for the mouse.
    void Click(int row, int col) const {
        auto report = [&](int button) {
            std::string s = "\x1b[M";
            s += static_cast<char>(32 + button);
            s += static_cast<char>(32 + col + 1);
            s += static_cast<char>(32 + row + 1);
            return s;
        };
        Shell(Tmux() + " send-keys -t dlg -l " + Quote(report(0) + report(3)));
    }

    // Polls the pane (bounded) until `ready` holds.
    bool WaitFor(const std::function<bool(const std::string&)>& ready, int ms = 60000) const {
        return waittest::WaitUntil([&] { return ready(Screen()); }, std::chrono::milliseconds(ms),
                                   std::chrono::milliseconds(20));
    }

    struct Place {
        int row = -1, col = -1;
    };
    Place Find(const std::string& text) const {
        std::vector<std::string> rows = Rows();
        for (size_t r = 0; r < rows.size(); ++r) {
            size_t c = rows[r].find(text);
            if (c != std::string::npos) return {static_cast<int>(r), static_cast<int>(c)};
        }
        return {};
    }
    std::string RowText(int row) const {
        std::vector<std::string> rows = Rows();
        return row >= 0 && row < static_cast<int>(rows.size()) ? rows[row] : "";
    }
    // The result text on a button's row, right of the button.
    std::string ResultBeside(const std::string& caption) const {
        Place p = Find(caption);
        std::string row = RowText(p.row);
        return p.col < 0 ? "" : row.substr(std::min(row.size(), static_cast<size_t>(p.col + 16)));
    }

    // The program's process id (a pane launched with `hold`); 0 until it has started.
    pid_t ProgramPid() const { return static_cast<pid_t>(std::atoi(proctest::Slurp(pidFile_).c_str())); }

    std::string socket_, dir_, log_, pidFile_;
};

class TerminalFrontEnd : public TerminalPane {
protected:
    void SetUp() override {
        Launch("echo-realtime.reg");
        ASSERT_TRUE(WaitFor([](const std::string& screen) { return screen.find("CAN API Test") != std::string::npos; }))
            << Screen();
    }
};

TEST_F(TerminalFrontEnd, ButtonsAndTextsSitAtTheirTemplatePlaces) {
    // Rows at each control's vertical centre: (y + 7) / 8 cells below the client area's top.
    struct Expect {
        const char* text;
        int rowFromInitialize;
    };
    const Expect buttons[] = {{"Initialize", 0}, {"Status", 3}, {"Write", 6}, {"Read", 11}, {"Version", 14}, {"Close", 17}};
    Place init = Find("Initialize");
    ASSERT_GE(init.row, 0) << Screen();
    for (const Expect& b : buttons) {
        Place p = Find(std::string(b.text) + " ");
        EXPECT_EQ(p.row, init.row + b.rowFromInitialize) << b.text << "\n" << Screen();
        // Buttons are 50 units wide from x 7: 17 cells, the caption centred between brackets.
        std::string row = RowText(p.row);
        size_t open = row.rfind('[', p.col), close = row.find(']', p.col);
        ASSERT_NE(open, std::string::npos);
        ASSERT_NE(close, std::string::npos);
        EXPECT_EQ(close - open + 1, 17u) << b.text;
    }
    // The label of what Write sends: on Write's row, from x 68 (cell 23 of the client area).
    Place label = Find(" ID: 123h  DLC: 8  DATA: 11 22 33 44 55 66 77 88");
    EXPECT_EQ(label.row, init.row + 6) << Screen();
    size_t buttonOpen = RowText(init.row).rfind('[', init.col);
    EXPECT_EQ(label.col - 1 - static_cast<int>(buttonOpen), 23 - 2) << Screen();
    // The caption bar: title and the OK button.
    Place caption = Find(" CAN API Test");
    EXPECT_EQ(caption.row, init.row - 2);
    EXPECT_NE(RowText(caption.row).find("[OK]"), std::string::npos);
}

TEST_F(TerminalFrontEnd, KeyboardWriteThenReadShowsTheEcho) {
    Keys("Enter");  // the focus starts on Initialize
    ASSERT_TRUE(WaitFor([&](const std::string&) { return ResultBeside("Initialize").find(" OK") != std::string::npos; }))
        << Screen();
    Keys("Tab Tab Space");  // Write
    ASSERT_TRUE(WaitFor([&](const std::string&) {
        Place label = Find(" ID: 123h");
        return RowText(label.row + 2).find(" OK") != std::string::npos;
    })) << Screen();
    Keys("Tab Enter");  // Read, again while the echo is still on its way
    bool echoed = WaitFor([&](const std::string&) {
        if (ResultBeside("Read").find(" ID: 123h  DLC: 8  DATA: 11 22 33 44 55 66 77 88") != std::string::npos)
            return true;
        Keys("Enter");
        return false;
    });
    EXPECT_TRUE(echoed) << Screen();
    // The device's console went to the log, not over the dialog.
    EXPECT_EQ(Screen().find("CAN_Init()"), std::string::npos);
    std::ifstream log(log_);
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("CAN_Init() \r\n"), std::string::npos);

    Keys("Escape");
    EXPECT_TRUE(WaitFor([&](const std::string& screen) { return screen.find("CAN API Test") == std::string::npos; }))
        << "Escape ends the dialog and the program";
}

TEST_F(TerminalFrontEnd, MouseClicksPressButtonsAndTheCaptionOk) {
    Place init = Find("Initialize");
    ASSERT_GE(init.row, 0);
    Click(init.row, init.col + 2);
    ASSERT_TRUE(WaitFor([&](const std::string&) { return ResultBeside("Initialize").find(" OK") != std::string::npos; }))
        << Screen();
    Place write = Find("Write ");
    Click(write.row, write.col);
    Place read = Find("Read ");
    bool echoed = WaitFor([&](const std::string&) {
        if (ResultBeside("Read").find(" ID: 123h  DLC: 8  DATA: 11 22 33 44 55 66 77 88") != std::string::npos)
            return true;
        Click(read.row, read.col);
        return false;
    });
    EXPECT_TRUE(echoed) << Screen();
    Place version = Find("Version");
    Click(version.row, version.col);
    EXPECT_TRUE(WaitFor([&](const std::string&) {
        return ResultBeside("Version").find(" ORVA_ISA CE VersionInfo : 1.1.0") != std::string::npos;
    })) << Screen();
    Place ok = Find("[OK]");
    Click(ok.row, ok.col + 1);
    EXPECT_TRUE(WaitFor([&](const std::string& screen) { return screen.find("CAN API Test") == std::string::npos; }))
        << Screen();
}

// A bench that does not boot ends the program from inside the dialog's start-up, after
// the front end took the terminal: the terminal is handed back before the reason is
// printed, so the shell gets it in its normal state.
TEST_F(TerminalPane, ABenchThatDoesNotBootLeavesTheTerminalAsItWas) {
    Launch("bad-clock.reg", true);
    ASSERT_TRUE(WaitFor([](const std::string& screen) { return screen.find("exit status") != std::string::npos; }))
        << Screen();
    EXPECT_EQ(Pane("alternate_on"), "0") << "still in the alternate screen";
    EXPECT_EQ(Pane("cursor_flag"), "1") << "cursor still hidden";
    EXPECT_EQ(Pane("mouse_any_flag") + Pane("mouse_standard_flag") + Pane("mouse_button_flag"), "000")
        << "mouse reporting still on";
    std::string screen = Screen();
    EXPECT_NE(screen.find("bad-clock.reg:7: unknown clock \"sundial\""), std::string::npos) << screen;
    EXPECT_NE(screen.find("exit status 1"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("CAN API Test"), std::string::npos) << "the message is printed on the normal screen\n"
                                                               << screen;
}

// Ctrl-C (here the signal it raises, sent to the program alone so that the pane's shell
// lives on to report) ends the dialog as Escape does: the terminal is handed back, the
// console log's path is printed, and the exit status tells the signal.
TEST_F(TerminalPane, AStopSignalEndsTheDialogAsEscapeDoesAndGivesTheTerminalBack) {
    Launch("echo-realtime.reg", true);
    ASSERT_TRUE(WaitFor([](const std::string& screen) { return screen.find("CAN API Test") != std::string::npos; }))
        << Screen();
    ASSERT_GT(ProgramPid(), 0);
    ASSERT_EQ(kill(ProgramPid(), SIGINT), 0);
    ASSERT_TRUE(WaitFor([](const std::string& screen) { return screen.find("exit status") != std::string::npos; }))
        << Screen();
    EXPECT_EQ(Pane("alternate_on"), "0") << "still in the alternate screen";
    EXPECT_EQ(Pane("cursor_flag"), "1") << "cursor still hidden";
    std::string screen = Screen();
    EXPECT_NE(screen.find("exit status 130"), std::string::npos) << screen;
    EXPECT_NE(screen.find("the device console is in"), std::string::npos) << screen;
}

// Lines the platform and the hardware print themselves reach the screen's bottom row; a
// monitor writing to standard error does not draw over the dialog: its lines join the log.
struct NoticeCase {
    const char* name;
    const char* bench;
    const char* bottomRow;  // what the bottom row shows
    const char* inLog;      // what the console log holds
};
void PrintTo(const NoticeCase& c, std::ostream* os) { *os << c.name; }

class TerminalNotice : public TerminalPane, public testing::WithParamInterface<NoticeCase> {};

TEST_P(TerminalNotice, PlatformLinesStandOnTheBottomRowAndNothingDrawsOverTheDialog) {
    const NoticeCase& c = GetParam();
    Launch(c.bench);
    ASSERT_TRUE(WaitFor([](const std::string& screen) { return screen.find("CAN API Test") != std::string::npos; }))
        << Screen();
    EXPECT_TRUE(WaitFor([&](const std::string&) {
        std::vector<std::string> rows = Rows();
        return rows.size() == 30 && rows.back().find(c.bottomRow) != std::string::npos;
    })) << Screen();
    EXPECT_TRUE(waittest::WaitUntil([&] { return proctest::Slurp(log_).find(c.inLog) != std::string::npos; },
                                    std::chrono::seconds(60), std::chrono::milliseconds(20)))
        << proctest::Slurp(log_);
    EXPECT_NE(proctest::Slurp(log_).find("standard error goes to this log while the dialog owns the terminal"),
              std::string::npos);
    // Nothing but the dialog and the bottom row: no line of the log above it.
    std::vector<std::string> rows = Rows();
    for (size_t r = 0; r + 1 < rows.size(); ++r) EXPECT_EQ(rows[r].find("Main@"), std::string::npos) << Screen();
}

INSTANTIATE_TEST_SUITE_P(
    TerminalPane, TerminalNotice,
    testing::Values(NoticeCase{"VirtualClockNobodySteps", "echo-virtual.reg",
                               "bus \"Main\" runs on a virtual clock",
                               "runs on a virtual clock and nothing in this program steps it"},
                    NoticeCase{"MonitorOnStandardError", "monitor-stderr.reg", "", " Main@1000k "}),
    [](const testing::TestParamInfo<NoticeCase>& info) { return std::string(info.param.name); });

}  // namespace
