// The scripted front end: presses buttons named on the command line, one after the other,
// and prints every control's text after each press, so that scripts and tests can drive
// the dialog without a screen.
//
//   Test --press Initialize,Write,Read --print
//
// A step names a button by its caption or its control id; "OK" presses the caption's OK
// button and "Escape" cancels. "Read~2000" presses Read again, for at most 2000 ms, while
// the text beside the button reports an error (starts with " Error"): a bounded wait for
// an answer that arrives later, such as a frame on a real-time bus. Message boxes are printed as lines and answered with OK.
// The device's console goes to standard error (or the file --console names), so that
// standard output holds only the dialog.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <strings.h>

#include "ce_console.h"
#include "frontend.h"

namespace afx {
namespace {

class ScriptFrontEnd : public FrontEnd {
public:
    ScriptFrontEnd(std::vector<std::string> steps, bool print) : steps_(std::move(steps)), print_(print) {}

    const char* Name() const override { return "script"; }

    // A nominal 640 x 480 screen measured in the units of the template's 8-point font.
    Rect Desktop(const DialogWindow&) override { return Rect{0, 0, 426, 295}; }

    void Create(DialogWindow&) override {}
    void Changed(const DialogWindow&, WindowChange, int) override {}

    void RunModalLoop(DialogWindow& window, DialogInput& input) override {
        std::vector<int> ids;
        std::vector<int> waits;
        for (const std::string& step : steps_) {
            size_t tilde = step.find('~');
            waits.push_back(tilde == std::string::npos ? -1 : std::atoi(step.c_str() + tilde + 1));
            ids.push_back(Resolve(window, step.substr(0, tilde)));
        }
        if (print_) {
            std::printf("== window \"%s\" at %d,%d size %dx%d\n", Narrow(window.Caption()).c_str(),
                        window.Placement().x, window.Placement().y, window.Placement().cx,
                        window.Placement().cy);
            Print(window, "start");
        }
        for (size_t i = 0; i < steps_.size() && !input.Ended(); ++i) {
            // Ctrl-C and SIGTERM end the script as an Escape step would.
            if (CeStopSignal()) {
                input.Cancel();
                if (print_) Print(window, "stop signal");
                break;
            }
            if (ids[i] == kOk) {
                input.Ok();
            } else if (ids[i] == kEscape) {
                input.Cancel();
            } else if (waits[i] >= 0) {
                PressWhileError(window, input, ids[i], waits[i]);
            } else {
                input.Clicked(ids[i]);
            }
            if (print_) Print(window, "press " + steps_[i]);
        }
        if (!input.Ended()) input.Ok();
        if (print_) std::printf("== end\n");
        std::fflush(stdout);
    }

    void Destroy(DialogWindow&) override {}

    int MessageBox(const DialogWindow*, std::u16string_view text, std::u16string_view caption,
                   unsigned) override {
        std::printf("== message box \"%s\": %s\n", Narrow(caption).c_str(), Narrow(text).c_str());
        std::fflush(stdout);
        return AnswerOk;
    }

private:
    static constexpr int kOk = 0x10001;
    static constexpr int kEscape = 0x10002;

    static int Resolve(const DialogWindow& window, const std::string& step) {
        if (strcasecmp(step.c_str(), "OK") == 0) return kOk;
        if (strcasecmp(step.c_str(), "Escape") == 0) return kEscape;
        for (const WindowControl& c : window.Controls()) {
            if (c.kind != ControlKind::Button) continue;
            if (strcasecmp(Narrow(c.text).c_str(), step.c_str()) == 0 || std::to_string(c.id) == step)
                return c.id;
        }
        std::fprintf(stderr, "Test: the dialog has no button \"%s\"\n", step.c_str());
        std::exit(2);
    }

    // The static text to the right of a button, on its row: where the dialog shows the
    // button's result.
    static const WindowControl* Beside(const DialogWindow& window, int id) {
        const WindowControl* button = window.Find(id);
        const WindowControl* best = nullptr;
        if (!button) return nullptr;
        for (const WindowControl& c : window.Controls()) {
            int centre = c.rect.y + c.rect.cy / 2;
            if (c.kind != ControlKind::Static || c.rect.x < button->rect.x + button->rect.cx ||
                centre < button->rect.y || centre >= button->rect.y + button->rect.cy)
                continue;
            if (!best || c.rect.x < best->rect.x) best = &c;
        }
        return best;
    }

    static void PressWhileError(DialogWindow& window, DialogInput& input, int id, int ms) {
        const WindowControl* result = Beside(window, id);
        auto failing = [&] { return result && result->text.rfind(u" Error", 0) == 0; };
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        input.Clicked(id);
        while (!input.Ended() && failing() && !CeStopSignal() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            input.Clicked(id);
        }
    }

    static void Print(const DialogWindow& window, const std::string& heading) {
        std::printf("== %s\n", heading.c_str());
        for (const WindowControl& c : window.Controls()) {
            std::printf("%d %s \"%s\"%s\n", c.id, c.kind == ControlKind::Button ? "button" : "static",
                        Narrow(c.text).c_str(), c.id == window.Focus() ? " focus" : "");
        }
        std::fflush(stdout);
    }

    std::vector<std::string> steps_;
    bool print_;
};

std::unique_ptr<FrontEnd> Create(const std::vector<std::string>& args, std::string* error) {
    std::vector<std::string> steps;
    bool print = false;
    std::string console = "/dev/stderr";
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--print") {
            print = true;
        } else if (args[i] == "--press" && i + 1 < args.size()) {
            std::string list = args[++i];
            size_t start = 0;
            while (start <= list.size()) {
                size_t comma = list.find(',', start);
                if (comma == std::string::npos) comma = list.size();
                std::string step = list.substr(start, comma - start);
                if (!step.empty()) steps.push_back(step);
                start = comma + 1;
            }
        } else if (args[i] == "--console" && i + 1 < args.size()) {
            console = args[++i];
        } else {
            *error = "the script front end does not take \"" + args[i] + "\"";
            return nullptr;
        }
    }
    if (!CeConsoleSetLogFile(console.c_str())) {
        *error = "cannot open the console log \"" + console + "\"";
        return nullptr;
    }
    return std::make_unique<ScriptFrontEnd>(std::move(steps), print);
}

bool AlwaysUsable() { return true; }

FrontEndRegistrar registrar({"script", "presses the buttons given with --press; --print shows every text",
                             10, AlwaysUsable, Create, {"--press", "--print!", "--console"}});

}  // namespace
}  // namespace afx
