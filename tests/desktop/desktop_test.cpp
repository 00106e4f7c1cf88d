// The Test program's desktop front end on a private X server: the real program as a child
// on the default bench, driven with real pointer clicks and key presses (xdotool), its
// window checked through the X server (xwininfo, xprop), a screenshot, and the front end's
// dump file for the texts and rectangles it shows.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "x_session.h"

namespace {

using namespace desktoptest;
using namespace std::chrono_literals;

// Generous: the program runs under user-mode emulation, maybe sanitized, on a loaded host.
constexpr auto kLimit = 120s;

int MulDiv(int a, int b, int c) { return static_cast<int>((static_cast<long long>(a) * b + c / 2) / c); }

// Template 102 as the dialog's resource gives it, in dialog units.
struct TemplateItem {
    int id;
    const char* kind;
    int x, y, cx, cy;
    const char* text;
};
const TemplateItem kTemplate[] = {
    {1000, "button", 7, 7, 50, 14, "Initialize"},
    {1002, "button", 7, 32, 50, 14, "Status"},
    {1004, "button", 7, 53, 50, 14, "Write"},
    {1005, "button", 7, 92, 50, 14, "Read"},
    {1007, "button", 7, 114, 50, 14, "Version"},
    {1001, "button", 7, 138, 50, 14, "Close"},
    {1003, "static", 68, 32, 170, 14, ""},
    {1006, "static", 68, 92, 170, 14, ""},
    {1008, "static", 68, 114, 170, 14, ""},
    {-1, "static", 68, 53, 170, 14, " ID: 123h  DLC: 8  DATA: 11 22 33 44 55 66 77 88"},
    {1009, "static", 68, 7, 170, 14, ""},
    {1010, "static", 68, 138, 170, 14, ""},
    {1011, "static", 68, 70, 170, 14, ""},
};
constexpr int kDialogCx = 254, kDialogCy = 159;

const TemplateItem& Item(int id) {
    for (const TemplateItem& i : kTemplate)
        if (i.id == id) return i;
    throw std::out_of_range("no template item");
}

// A template rectangle in pixels with the dialog font's base units, each edge converted
// on its own as the platform's dialog manager does.
Box Converted(const TemplateItem& i, int baseX, int baseY) {
    int l = MulDiv(i.x, baseX, 4), t = MulDiv(i.y, baseY, 8);
    int r = MulDiv(i.x + i.cx, baseX, 4), b = MulDiv(i.y + i.cy, baseY, 8);
    return Box{l, t, r - l, b - t};
}

class DesktopProgram : public testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "xdotool", "xwininfo", "xprop", "import", "convert"})
            if (!HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
        std::string error;
        ASSERT_TRUE(x_.Start(1024, 768, &error)) << error;
        dir_ = MakeTempDir();
        dump_ = dir_ + "/dump";
    }

    void TearDown() override {
        program_.reset();
        x_.Stop();
        RemoveDir(dir_);
    }

    // Starts the program with the desktop front end; by default on the default bench.
    void Launch(Environment env = {}, std::vector<std::string> args = {}) {
        env.push_back({"DISPLAY", x_.Display()});
        if (args.empty()) args = {"--dump", dump_};
        program_ = std::make_unique<Program>();
        std::string error;
        ASSERT_TRUE(program_->Start(args, env, {"ORVAISA_BENCH", "ORVAISA_MODULE_DIR"}, &error)) << error;
    }

    // The dump once `done` holds for it (bounded); the last one read when it never did.
    Dump WaitDump(const std::function<bool(const Dump&)>& done, std::chrono::milliseconds limit = kLimit) {
        Dump d;
        WaitUntil(
            [&] {
                d = ReadDump(dump_);
                return d.valid && done(d);
            },
            limit);
        return d;
    }

    Dump WaitShown() {
        Dump d = WaitDump([](const Dump& d) { return d.state == "shown"; });
        EXPECT_EQ(d.state, "shown") << "the window did not come up; stderr:\n" << program_->Err();
        return d;
    }

    int Xdo(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunTool(argv, x_.Env());
    }

    // A real pointer click at a screen position; answers the dump once the front end has
    // handled it (the button going down alone may be dumped first).
    Dump Click(int x, int y, const Dump& before) {
        EXPECT_EQ(Xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}), 0);
        return WaitDump([&](const Dump& d) { return d.actions > before.actions || d.state == "ended"; });
    }

    // Clicks a button of the dialog where the template puts it (not where the dump says).
    Dump ClickButton(int id, const Dump& before) {
        Box b = Converted(Item(id), before.baseX, before.baseY);
        return Click(before.client.x + b.CentreX(), before.client.y + b.CentreY(), before);
    }

    Dump Key(const std::string& key, const Dump& before) {
        EXPECT_EQ(Xdo({"key", key}), 0);
        return WaitDump([&](const Dump& d) { return d.actions > before.actions || d.state == "ended"; });
    }

    // Keys go to the window under the pointer (no window manager gives the focus).
    void PointAtCaption(const Dump& d) {
        ASSERT_EQ(Xdo({"mousemove", "--sync", std::to_string(d.captionBar.x + 10),
                       std::to_string(d.captionBar.CentreY())}),
                  0);
    }

    // The X window named `name`: its geometry, and its id for xprop.
    bool FindWindow(const std::string& name, Box* geometry, std::string* id) {
        std::string out;
        if (RunTool({"xwininfo", "-root", "-tree"}, x_.Env(), &out) != 0) return false;
        std::regex line("(0x[0-9a-f]+) \"" + name + "\":.*  (\\d+)x(\\d+)\\+(-?\\d+)\\+(-?\\d+)  \\+(-?\\d+)\\+(-?\\d+)");
        std::smatch m;
        if (!std::regex_search(out, m, line)) return false;
        *id = m[1];
        *geometry = Box{std::stoi(m[6]), std::stoi(m[7]), std::stoi(m[2]), std::stoi(m[3])};
        return true;
    }

    int Exit() { return program_->Wait(kLimit); }

    XServer x_;
    std::string dir_, dump_;
    std::unique_ptr<Program> program_;
};

// "#RRGGBB" of one pixel of a screenshot.
std::string Pixel(const std::string& png, int x, int y) {
    std::string out;
    RunTool({"convert", png, "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"}, {},
        &out);
    std::smatch m;
    return std::regex_search(out, m, std::regex("#[0-9A-Fa-f]{6}")) ? m.str() : "<" + out + ">";
}

// How many colours an area of a screenshot holds.
int Colours(const std::string& png, const Box& b) {
    std::string out;
    RunTool({"convert", png, "-crop",
         std::to_string(b.cx) + "x" + std::to_string(b.cy) + "+" + std::to_string(b.x) + "+" + std::to_string(b.y),
         "+repage", "-format", "%k", "info:"},
        {}, &out);
    return out.empty() ? -1 : std::stoi(out);
}

const char* const kEcho = " ID: 123h  DLC: 8  DATA: 11 22 33 44 55 66 77 88";

TEST_F(DesktopProgram, InitializeWriteReadByPointerShowsTheEchoedFrame) {
    Launch();
    Dump d = WaitShown();
    ASSERT_EQ(d.state, "shown");
    EXPECT_FALSE(d.hasMessageBox);

    d = ClickButton(1000, d);
    EXPECT_EQ(d.Text(1009), " OK");
    EXPECT_EQ(d.focus, 1000);
    d = ClickButton(1004, d);
    EXPECT_EQ(d.Text(1011), " OK");
    EXPECT_EQ(d.focus, 1004) << "a click gives the button the focus";
    // The echo peer answers on a real-time bus: press Read again while it reports an
    // empty queue, for a bounded time.
    const auto end = std::chrono::steady_clock::now() + 30s;
    do {
        d = ClickButton(1005, d);
    } while (d.Text(1006) == " Error" && std::chrono::steady_clock::now() < end);
    EXPECT_EQ(d.Text(1006), kEcho);
    EXPECT_EQ(d.focus, 1005);
    // Each press changed its own text only.
    EXPECT_EQ(d.Text(1009), " OK");
    EXPECT_EQ(d.Text(1011), " OK");
    EXPECT_EQ(d.Text(1003), "");

    // What the screen shows, kept for whoever looks at the run.
    std::filesystem::create_directories(DESKTOP_ARTIFACTS);
    const std::string shot = std::string(DESKTOP_ARTIFACTS) + "/write-read.png";
    ASSERT_EQ(RunTool({"import", "-display", x_.Display(), "-window", "root", shot}, {}), 0);
    ASSERT_TRUE(std::filesystem::exists(shot));
    // The caption bar right of the title, the dialog's face, and the Read text drawn in
    // its box at the place the template gives it.
    EXPECT_EQ(Pixel(shot, d.captionOk.x - 4, d.captionBar.y + 1), "#000080");
    EXPECT_EQ(Pixel(shot, d.client.x + 2, d.client.y + 2), "#C0C0C0");
    Box read = Converted(Item(1006), d.baseX, d.baseY);
    Box readInside{d.client.x + read.x + 2, d.client.y + read.y + 2, read.cx - 4, read.cy - 4};
    EXPECT_GT(Colours(shot, readInside), 1) << "the Read box shows text";
    EXPECT_EQ(Pixel(shot, d.client.x + read.x, d.client.y + read.CentreY()), "#000000") << "bordered";
    Box init = Converted(Item(1009), d.baseX, d.baseY);
    EXPECT_GT(Colours(shot, Box{d.client.x + init.x + 2, d.client.y + init.y + 2, init.cx - 4, init.cy - 4}), 1);
    Box status = Converted(Item(1003), d.baseX, d.baseY);
    EXPECT_EQ(Colours(shot, Box{d.client.x + status.x + 2, d.client.y + status.y + 2, status.cx - 4, status.cy - 4}),
              1)
        << "Status was not pressed: its box is empty";

    // The caption's OK ends the dialog and the program.
    Click(d.captionOk.CentreX(), d.captionOk.CentreY(), d);
    EXPECT_EQ(Exit(), 0) << program_->Err();
    EXPECT_EQ(ReadDump(dump_).state, "ended");
}

TEST_F(DesktopProgram, WindowAndControlsSitWhereTheTemplateAndTheFontsBaseUnitsPutThem) {
    Launch();
    Dump d = WaitShown();
    ASSERT_EQ(d.state, "shown");
    // Base units of an 8-point sans-serif face at 96 dpi: a few pixels across, a dozen or
    // so down.
    EXPECT_GE(d.baseX, 4);
    EXPECT_LE(d.baseX, 10);
    EXPECT_GE(d.baseY, 10);
    EXPECT_LE(d.baseY, 20);

    EXPECT_EQ(d.client.cx, MulDiv(kDialogCx, d.baseX, 4));
    EXPECT_EQ(d.client.cy, MulDiv(kDialogCy, d.baseY, 8));
    ASSERT_EQ(d.controls.size(), std::size(kTemplate));
    for (size_t i = 0; i < std::size(kTemplate); ++i) {
        const TemplateItem& t = kTemplate[i];
        const DumpedControl& c = d.controls[i];
        SCOPED_TRACE("control " + std::to_string(t.id));
        EXPECT_EQ(c.id, t.id) << "template order";
        EXPECT_EQ(c.kind, t.kind);
        Box want = Converted(t, d.baseX, d.baseY);
        EXPECT_EQ(std::make_tuple(c.x, c.y, c.cx, c.cy), std::make_tuple(want.x, want.y, want.cx, want.cy));
        EXPECT_EQ(c.text, t.text);
    }
    EXPECT_EQ(d.focus, 1000) << "the first tab stop";

    // The X server's view: a window named as the caption, where the dump says, centred on
    // the screen within the rounding of one dialog unit.
    Box geometry;
    std::string id;
    ASSERT_TRUE(FindWindow("CAN API Test", &geometry, &id));
    EXPECT_EQ(std::make_tuple(geometry.x, geometry.y, geometry.cx, geometry.cy),
              std::make_tuple(d.window.x, d.window.y, d.window.cx, d.window.cy));
    EXPECT_NEAR(geometry.x + geometry.cx / 2.0, 1024 / 2.0, d.baseX);
    EXPECT_NEAR(geometry.y + geometry.cy / 2.0, 768 / 2.0, d.baseY);
    // The caption bar and its OK button lie above the client area, OK at its right end.
    EXPECT_EQ(d.caption, "CAN API Test");
    EXPECT_LE(d.captionBar.y + d.captionBar.cy, d.client.y);
    EXPECT_GT(d.captionOk.x, d.captionBar.x + d.captionBar.cx / 2);
    EXPECT_LE(d.captionOk.x + d.captionOk.cx, d.captionBar.x + d.captionBar.cx);

    // Icon 128 as the big (32 x 32) and the small (16 x 16) icon of the window.
    EXPECT_EQ(d.icons, (std::vector<std::string>{"32x32", "16x16"}));
    std::string props;
    ASSERT_EQ(RunTool({"xprop", "-id", id, "_NET_WM_ICON", "WM_NAME"}, x_.Env(), &props), 0);
    EXPECT_NE(props.find("Icon (32 x 32)"), std::string::npos) << props.substr(0, 300);
    EXPECT_NE(props.find("Icon (16 x 16)"), std::string::npos);
    EXPECT_NE(props.find("WM_NAME(STRING) = \"CAN API Test\""), std::string::npos);

    PointAtCaption(d);
    Key("Escape", d);
    EXPECT_EQ(Exit(), 0);
}

// One key press and what the dialog shows after it.
struct KeyStep {
    const char* key;
    int focus;
    int changedId;          // a result text that must now be set; 0 for none
    const char* text;       // its text
};

TEST_F(DesktopProgram, KeyboardMovesTheFocusInTemplateOrderAndPressesTheFocusedButton) {
    Launch();
    Dump d = WaitShown();
    ASSERT_EQ(d.state, "shown");
    PointAtCaption(d);
    const KeyStep steps[] = {
        {"Tab", 1002, 0, nullptr},
        {"Tab", 1004, 0, nullptr},
        {"shift+Tab", 1002, 0, nullptr},
        {"shift+Tab", 1000, 0, nullptr},
        {"shift+Tab", 1001, 0, nullptr},  // wraps to the last button
        {"Tab", 1000, 0, nullptr},        // and back to the first
        {"space", 1000, 1009, " OK"},     // Initialize
        {"Tab", 1002, 0, nullptr},
        {"Return", 1002, 1003, " Status: OK"},
        {"Down", 1004, 0, nullptr},  // the buttons form one group: arrows move too
        {"Return", 1004, 1011, " OK"},
        {"Up", 1002, 0, nullptr},
    };
    for (const KeyStep& s : steps) {
        SCOPED_TRACE(s.key);
        d = Key(s.key, d);
        EXPECT_EQ(d.focus, s.focus);
        if (s.changedId) {
            EXPECT_EQ(d.Text(s.changedId), s.text);
        }
    }
    EXPECT_EQ(d.Text(1006), "") << "Read was never pressed";
    d = Key("Escape", d);
    EXPECT_EQ(Exit(), 0);
    EXPECT_EQ(ReadDump(dump_).state, "ended");
}

TEST_F(DesktopProgram, ChosenByItselfWhenADisplayExists) {
    Launch({}, {"--console", dir_ + "/console"});  // no front end named, none of its options
    Box geometry;
    std::string id;
    ASSERT_TRUE(WaitUntil([&] { return FindWindow("CAN API Test", &geometry, &id) && geometry.cx > 0; }, kLimit))
        << program_->Err();
    ASSERT_EQ(Xdo({"mousemove", "--sync", std::to_string(geometry.CentreX()), std::to_string(geometry.y + 5)}), 0);
    // Escape, repeated until the program ends: the window may be mapped before it
    // handles keys.
    EXPECT_TRUE(WaitUntil(
        [&] {
            Xdo({"key", "Escape"});
            return !program_->Running();
        },
        kLimit));
    EXPECT_EQ(Exit(), 0);
}

// SIGTERM (or Ctrl-C in the terminal that started it) ends the dialog as Escape does and
// the program exits with 128 + the signal.
TEST_F(DesktopProgram, AStopSignalEndsTheDialogAsEscapeDoes) {
    Launch();
    WaitShown();
    ASSERT_TRUE(program_->Signal(SIGTERM));
    EXPECT_EQ(Exit(), 143) << program_->Err();
    EXPECT_EQ(ReadDump(dump_).state, "ended") << "the window was taken down";
}

struct StartFailure {
    const char* name;
    const char* bench;  // null: the default bench
    bool emptyModuleDir;
    const char* message;
    bool answerByKey;  // Return instead of a click on OK
};
void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class DesktopStartFailure : public DesktopProgram, public testing::WithParamInterface<StartFailure> {};

TEST_P(DesktopStartFailure, OneModalMessageBoxWithOkThenTheDialogAnswersWithoutDevice) {
    const StartFailure& c = GetParam();
    Environment env;
    std::string modules;
    if (c.emptyModuleDir) env.push_back({"ORVAISA_MODULE_DIR", dir_});
    if (c.bench) env.push_back({"ORVAISA_BENCH", std::string(DESKTOP_BENCHES) + "/" + c.bench});
    Launch(env);
    Dump d = WaitDump([](const Dump& d) { return d.state == "messagebox"; });
    ASSERT_EQ(d.state, "messagebox") << program_->Err();
    EXPECT_EQ(d.messageBoxCaption, "Test");
    EXPECT_TRUE(std::regex_match(d.messageBoxText, std::regex(std::string(c.message) + "[1-9][0-9]*")))
        << d.messageBoxText;
    // A window of its own on the server, centred on the screen, with one OK button inside.
    Box geometry;
    std::string id;
    ASSERT_TRUE(FindWindow("Test", &geometry, &id));
    EXPECT_EQ(std::make_tuple(geometry.x, geometry.y, geometry.cx, geometry.cy),
              std::make_tuple(d.messageBox.x, d.messageBox.y, d.messageBox.cx, d.messageBox.cy));
    EXPECT_NEAR(geometry.x + geometry.cx / 2.0, 512, d.baseX);
    EXPECT_GE(d.messageBoxOk.x, geometry.x);
    EXPECT_LE(d.messageBoxOk.y + d.messageBoxOk.cy, geometry.y + geometry.cy);

    // Its OK (or Return) lets the dialog come up, once: no second box.
    if (c.answerByKey) {
        ASSERT_EQ(Xdo({"mousemove", "--sync", std::to_string(geometry.CentreX()), std::to_string(geometry.y + 5)}), 0);
        Key("Return", d);
    } else {
        Click(d.messageBoxOk.CentreX(), d.messageBoxOk.CentreY(), d);
    }
    d = WaitDump([](const Dump& d) { return d.state == "shown"; });
    EXPECT_EQ(d.state, "shown");
    EXPECT_FALSE(d.hasMessageBox);
    d = ClickButton(1000, d);
    EXPECT_EQ(d.Text(1009), " Error: CAN_ERR_NOVXD");
    d = ClickButton(1001, d);
    EXPECT_EQ(d.Text(1010), " Error");
    EXPECT_EQ(d.state, "shown");
    PointAtCaption(d);
    Key("Escape", d);
    EXPECT_EQ(Exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Desktop, DesktopStartFailure,
    testing::Values(StartFailure{"NoDriverFile", nullptr, true, "LoadDriver failed! Error: ", false},
                    StartFailure{"ActivationFails", "broken-key.reg", false, "ActivateDevice failed! Error: ", true}),
    [](const testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

// Without a display the program never picks the desktop front end: it runs the one that
// is usable (here, with no terminal either, the script front end, which prints its
// message box on standard output).
TEST(DesktopWithoutDisplay, NotChosenAndRefusedWhenNamed) {
    std::string dir = MakeTempDir();
    Program program;
    std::string error;
    ASSERT_TRUE(program.Start({}, {{"ORVAISA_MODULE_DIR", dir}}, {"DISPLAY", "ORVAISA_BENCH"}, &error)) << error;
    EXPECT_EQ(program.Wait(kLimit), 0) << program.Err();
    EXPECT_NE(program.Out().find("== message box \"Test\": LoadDriver failed! Error: "), std::string::npos)
        << program.Out();

    Program named;
    ASSERT_TRUE(named.Start({"--frontend", "desktop"}, {}, {"DISPLAY"}, &error)) << error;
    EXPECT_EQ(named.Wait(kLimit), 2);
    EXPECT_NE(named.Err().find("cannot open the display"), std::string::npos) << named.Err();
    RemoveDir(dir);
}

}  // namespace
