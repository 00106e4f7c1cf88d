// The terminal front end: the dialog drawn with ncurses at its template positions, dialog
// units mapped to character cells, with the mouse and the keyboard of the platform's
// dialogs (Tab and Shift-Tab through the buttons in template order, Space or Enter
// presses the focused button, Escape ends the dialog, [OK] in the caption ends it too).
//
// While it owns the terminal the device's console goes to a log file, so that the
// driver's lines never draw over the dialog, and so does standard error (a monitor node
// may write there). The lines the platform and the emulated hardware print themselves
// (a virtual clock nothing steps, servers' addresses, links) still reach the user: the
// latest one stands on the screen's bottom row.
// The curses macros (move, erase, ...) would clash with the standard library.
#define NCURSES_NOMACROS
#include <fcntl.h>
#include <ncurses.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "ce_console.h"
#include "frontend.h"

namespace afx {
namespace {

// The latest notice of the platform or the hardware, set from whichever thread printed it.
class StatusLine {
public:
    static void Set(const char* line) {
        std::lock_guard lock(mutex_);
        text_ = line;
        changed_ = true;
    }
    // The text, and whether it changed since the last take.
    static std::string Take(bool* changed) {
        std::lock_guard lock(mutex_);
        *changed = changed_;
        changed_ = false;
        return text_;
    }

private:
    static inline std::mutex mutex_;
    static inline std::string text_;
    static inline bool changed_ = false;
};

// A control's place on the screen: one row, at the control's vertical centre.
struct Cells {
    int row = 0, col = 0, width = 0;
    bool Contains(int r, int c) const { return r == row && c >= col && c < col + width; }
};

class TerminalFrontEnd : public FrontEnd {
public:
    explicit TerminalFrontEnd(std::string consoleLog) : consoleLog_(std::move(consoleLog)) {}
    ~TerminalFrontEnd() override { Shutdown(); }

    const char* Name() const override { return "terminal"; }

    Rect Desktop(const DialogWindow& window) override {
        Start(window);
        // The frame takes a column on each side, the caption row and a bottom row.
        return Rect{static_cast<int>(std::lround(xs_)), static_cast<int>(std::lround(ys_)),
                    static_cast<int>((COLS - 2) * xs_), static_cast<int>((LINES - 2) * ys_)};
    }

    void Create(DialogWindow& window) override {
        Start(window);
        window_ = &window;
        Draw();
    }

    void Changed(const DialogWindow&, WindowChange, int) override {
        if (window_) Draw();
    }

    void RunModalLoop(DialogWindow& window, DialogInput& input) override {
        window_ = &window;
        Draw();
        while (!input.Ended()) {
            int key = getch();
            if (key == ERR) {
                // Ctrl-C and SIGTERM end the dialog as Escape does.
                if (CeStopSignal()) input.Cancel();
                bool changed = false;
                StatusLine::Take(&changed);
                if (changed && !input.Ended()) Draw();
                continue;
            }
            switch (key) {
                case '\t':
                case KEY_DOWN:
                case KEY_RIGHT:
                    MoveFocus(false);
                    break;
                case KEY_BTAB:
                case KEY_UP:
                case KEY_LEFT:
                    MoveFocus(true);
                    break;
                case ' ':
                case '\n':
                case '\r':
                case KEY_ENTER:
                    PressFocused(input);
                    break;
                case 27:
                    input.Cancel();
                    break;
                case KEY_MOUSE:
                    Mouse(input);
                    break;
                case KEY_RESIZE:
                    Layout();
                    break;
                default:
                    break;
            }
            if (!input.Ended()) Draw();
        }
    }

    void Destroy(DialogWindow&) override {
        window_ = nullptr;
        Shutdown();
    }

    int MessageBox(const DialogWindow* owner, std::u16string_view text, std::u16string_view caption,
                   unsigned) override {
        if (!started_) {
            std::fprintf(stderr, "%s: %s\n", Narrow(caption).c_str(), Narrow(text).c_str());
            return AnswerOk;
        }
        std::string t = Narrow(text), c = Narrow(caption);
        int width = std::min<int>(COLS, std::max<int>(t.size(), c.size() + 2) + 6);
        int height = 6;
        int top = std::max(0, (LINES - height) / 2), left = std::max(0, (COLS - width) / 2);
        const std::string ok = "[ OK ]";
        const int okRow = top + 4, okCol = left + (width - static_cast<int>(ok.size())) / 2;
        for (;;) {
            Draw();
            attron(A_NORMAL);
            for (int r = top; r < top + height; ++r) mvhline(r, left, ' ', width);
            Box(top, left, height, width);
            attron(A_REVERSE);
            mvhline(top, left + 1, ' ', width - 2);
            mvaddnstr(top, left + 2, c.c_str(), width - 4);
            attroff(A_REVERSE);
            mvaddnstr(top + 2, left + 3, t.c_str(), width - 6);
            attron(A_REVERSE | A_BOLD);
            mvaddstr(okRow, okCol, ok.c_str());
            attroff(A_REVERSE | A_BOLD);
            refresh();
            int key = getch();
            if (key == ERR && CeStopSignal()) break;
            if (key == ' ' || key == '\n' || key == '\r' || key == KEY_ENTER || key == 27) break;
            MEVENT e;
            if (key == KEY_MOUSE && getmouse(&e) == OK &&
                (e.bstate & (BUTTON1_RELEASED | BUTTON1_CLICKED)) && e.y == okRow && e.x >= okCol &&
                e.x < okCol + static_cast<int>(ok.size()))
                break;
            if (key == KEY_RESIZE) Layout();
        }
        (void)owner;
        Draw();
        return AnswerOk;
    }

private:
    void Start(const DialogWindow& window) {
        if (started_) return;
        // The driver's console must not write over the screen from now on, nor anything
        // written to standard error.
        if (!CeConsoleSetLogFile(consoleLog_.c_str())) {
            std::fprintf(stderr, "Test: cannot open the console log %s\n", consoleLog_.c_str());
        }
        RouteStandardError();
        CeConsoleSetNoticeHook(StatusLine::Set);
        if (!getenv("ESCDELAY")) set_escdelay(25);
        initscr();
        cbreak();
        noecho();
        nonl();
        keypad(stdscr, TRUE);
        // Keys are awaited a tenth of a second at a time, so that a stop signal is seen.
        timeout(kStopPollMs);
        curs_set(0);
        mousemask(BUTTON1_PRESSED | BUTTON1_RELEASED | BUTTON1_CLICKED, nullptr);
        mouseinterval(0);
        started_ = true;
        // A bench that does not boot ends the process from inside the dialog's start-up.
        active_ = this;
        CeConsoleSetFatalExitHook([] {
            if (active_) active_->Shutdown();
        });
        templateWidth_ = window.Template().cx;
        templateHeight_ = window.Template().cy;
        Layout();
    }

    void Shutdown() {
        if (!started_) return;
        CeConsoleSetFatalExitHook(nullptr);
        CeConsoleSetNoticeHook(nullptr);
        active_ = nullptr;
        endwin();
        started_ = false;
        CeConsoleSetLogFile(nullptr);
        RestoreStandardError();
        std::fprintf(stderr, "Test: the device console is in %s\n", consoleLog_.c_str());
    }

    // Standard error joins the console log while the dialog owns the terminal; the log
    // says so once, where the redirected lines start.
    void RouteStandardError() {
        int log = open(consoleLog_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (log < 0) return;
        std::fflush(stderr);
        savedStderr_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (savedStderr_ >= 0 && dup2(log, STDERR_FILENO) >= 0) {
            std::fprintf(stderr, "Test: standard error goes to this log while the dialog owns the terminal\n");
            std::fflush(stderr);
        }
        close(log);
    }

    void RestoreStandardError() {
        if (savedStderr_ < 0) return;
        std::fflush(stderr);
        dup2(savedStderr_, STDERR_FILENO);
        close(savedStderr_);
        savedStderr_ = -1;
    }

    // Dialog units per cell: about a third of the font's average character across (so that
    // a static's text fits its box) and an eighth of its height down, shrunk to fit.
    void Layout() {
        xs_ = std::max(3.0, templateWidth_ / std::max(1.0, COLS - 2.0));
        ys_ = std::max(8.0, templateHeight_ / std::max(1.0, LINES - 2.0));
        clear();
    }

    int ToCol(int x) const { return static_cast<int>(std::lround(x / xs_)); }

    // The window's frame: the caption row above the client area, a border around.
    void Frame(int* top, int* left, int* height, int* width) const {
        const Rect& p = window_->Placement();
        *left = std::max(0, ToCol(p.x) - 1);
        *top = std::max(0, static_cast<int>(std::lround(p.y / ys_)) - 1);
        *width = ToCol(p.cx) + 2;
        *height = static_cast<int>(std::ceil(p.cy / ys_)) + 2;
        *left = std::max(0, std::min(*left, COLS - *width));
        *top = std::max(0, std::min(*top, LINES - *height));
    }

    Cells Place(const WindowControl& c) const {
        int top, left, height, width;
        Frame(&top, &left, &height, &width);
        Cells cells;
        cells.row = top + 1 + static_cast<int>((c.rect.y + c.rect.cy / 2.0) / ys_);
        cells.col = left + 1 + ToCol(c.rect.x);
        cells.width = std::max(1, ToCol(c.rect.x + c.rect.cx) - ToCol(c.rect.x));
        return cells;
    }

    Cells CaptionOk() const {
        int top, left, height, width;
        Frame(&top, &left, &height, &width);
        return Cells{top, left + width - 6, 4};
    }

    void Box(int top, int left, int height, int width) {
        mvhline(top, left + 1, ACS_HLINE, width - 2);
        mvhline(top + height - 1, left + 1, ACS_HLINE, width - 2);
        mvvline(top + 1, left, ACS_VLINE, height - 2);
        mvvline(top + 1, left + width - 1, ACS_VLINE, height - 2);
        mvaddch(top, left, ACS_ULCORNER);
        mvaddch(top, left + width - 1, ACS_URCORNER);
        mvaddch(top + height - 1, left, ACS_LLCORNER);
        mvaddch(top + height - 1, left + width - 1, ACS_LRCORNER);
    }

    void Draw() {
        if (!started_ || !window_) return;
        erase();
        int top, left, height, width;
        Frame(&top, &left, &height, &width);
        Box(top, left, height, width);
        attron(A_REVERSE);
        mvhline(top, left + 1, ' ', width - 2);
        std::string caption = " " + Narrow(window_->Caption());
        mvaddnstr(top, left + 1, caption.c_str(), std::max(0, width - 8));
        if (window_->CaptionOkButton()) {
            Cells ok = CaptionOk();
            attron(A_BOLD);
            mvaddstr(ok.row, ok.col, "[OK]");
            attroff(A_BOLD);
        }
        attroff(A_REVERSE);
        for (const WindowControl& c : window_->Controls()) DrawControl(c);
        DrawStatus(top + height);
        refresh();
    }

    // The latest notice on the bottom row, below the dialog when there is room there.
    void DrawStatus(int belowDialog) {
        bool changed = false;
        std::string text = StatusLine::Take(&changed);
        if (text.empty()) return;
        const int row = LINES - 1;
        if (row < belowDialog) return;  // the dialog fills the screen: its rows come first
        attron(A_DIM);
        mvaddnstr(row, 0, text.c_str(), COLS);
        attroff(A_DIM);
    }

    void DrawControl(const WindowControl& c) {
        Cells cells = Place(c);
        std::string text = Narrow(c.text);
        if (c.kind == ControlKind::Button) {
            // The caption centred between brackets; the focused button stands out.
            int inner = std::max(0, cells.width - 2);
            std::string label = text.substr(0, inner);
            int pad = (inner - static_cast<int>(label.size())) / 2;
            std::string shown = "[" + std::string(pad, ' ') + label +
                                std::string(inner - pad - label.size(), ' ') + "]";
            bool focused = c.id == window_->Focus();
            if (focused) attron(A_REVERSE | A_BOLD);
            mvaddnstr(cells.row, cells.col, shown.c_str(), cells.width);
            if (focused) attroff(A_REVERSE | A_BOLD);
            return;
        }
        if (c.Bordered()) {
            mvaddch(cells.row, cells.col, ACS_VLINE);
            mvaddch(cells.row, cells.col + cells.width - 1, ACS_VLINE);
            mvaddnstr(cells.row, cells.col + 1, text.c_str(), std::max(0, cells.width - 2));
        } else {
            mvaddnstr(cells.row, cells.col, text.c_str(), cells.width);
        }
    }

    void MoveFocus(bool backwards) {
        int next = window_->NextTabStop(window_->Focus(), backwards);
        if (next) window_->SetFocus(next);
    }

    void PressFocused(DialogInput& input) {
        const WindowControl* c = window_->Find(window_->Focus());
        if (c && c->kind == ControlKind::Button) input.Clicked(c->id);
    }

    // A button is pressed when the mouse button goes up over the control it went down on.
    void Mouse(DialogInput& input) {
        MEVENT e;
        if (getmouse(&e) != OK) return;
        int hit = 0;
        if (window_->CaptionOkButton() && CaptionOk().Contains(e.y, e.x)) hit = IDOK_CELL;
        for (const WindowControl& c : window_->Controls())
            if (c.kind == ControlKind::Button && Place(c).Contains(e.y, e.x)) hit = c.id;
        if (e.bstate & BUTTON1_PRESSED) {
            pressed_ = hit;
            if (hit && hit != IDOK_CELL) window_->SetFocus(hit);
            return;
        }
        bool click = (e.bstate & BUTTON1_CLICKED) || ((e.bstate & BUTTON1_RELEASED) && hit == pressed_);
        pressed_ = 0;
        if (!click || !hit) return;
        if (hit == IDOK_CELL) {
            input.Ok();
        } else {
            window_->SetFocus(hit);
            input.Clicked(hit);
        }
    }

    static constexpr int IDOK_CELL = 0x10001;
    static constexpr int kStopPollMs = 100;
    static inline TerminalFrontEnd* active_ = nullptr;  // the one that owns the terminal

    std::string consoleLog_;
    int savedStderr_ = -1;
    bool started_ = false;
    DialogWindow* window_ = nullptr;
    int templateWidth_ = 254, templateHeight_ = 159;
    double xs_ = 3.0, ys_ = 8.0;
    int pressed_ = 0;
};

std::string DefaultConsoleLog() {
    if (const char* env = getenv("ORVAISA_CONSOLE_LOG")) return env;
    const char* dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/Test-console-" + std::to_string(getpid()) + ".log";
}

std::unique_ptr<FrontEnd> Create(const std::vector<std::string>& args, std::string* error) {
    std::string log = DefaultConsoleLog();
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--console" && i + 1 < args.size()) {
            log = args[++i];
        } else {
            *error = "the terminal front end does not take \"" + args[i] + "\"";
            return nullptr;
        }
    }
    return std::make_unique<TerminalFrontEnd>(log);
}

bool OnTerminal() {
    const char* term = getenv("TERM");
    return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && term && *term && std::string(term) != "dumb";
}

FrontEndRegistrar registrar({"terminal", "draws the dialog in the terminal (mouse and keyboard)", 20,
                             OnTerminal, Create, {"--console"}});

}  // namespace
}  // namespace afx
