// The desktop front end: the dialog as a real window on an X display, drawn with FLTK 1.3.
//
// The window is laid out as the platform's dialog manager lays out a template, in dialog
// units converted with the template's font (desktop_metrics.h). The template's caption
// carries an OK button (the extended style the device's shell draws in the caption bar).
// An X window manager's caption cannot hold a button, so the window is undecorated and
// draws its own caption bar: the title on the left, OK on the right; the bar moves the
// window when dragged. The title is also the window's name, so that task bars list it.
// The widgets are in desktop_widgets.h, the message box in desktop_message_box.h.
//
// Keyboard and mouse follow the platform's dialogs: Tab and Shift-Tab (and the arrow keys,
// since the six buttons form one group) move the focus through the buttons in template
// order, Space or Enter presses the focused button, Escape and the caption's OK end the
// dialog, a click presses a button and gives it the focus.
//
// For tests and scripts, --dump FILE writes what the window shows to FILE after every
// change has been drawn (desktop_dump.h).
#include <FL/Fl.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ce_console.h"
#include "desktop_dump.h"
#include "desktop_message_box.h"
#include "desktop_metrics.h"
#include "desktop_widgets.h"
#include "frontend.h"

namespace afx::desktop {
namespace {

bool DisplayAvailable() {
    const char* name = getenv("DISPLAY");
    if (!name || !*name) return false;
    Display* d = XOpenDisplay(name);
    if (!d) return false;
    XCloseDisplay(d);
    return true;
}

// An icon image as FLTK takes it: RGB bytes from the palette, row by row.
std::vector<unsigned char> RgbPixels(const IconImage& img) {
    std::vector<unsigned char> rgb;
    const size_t count = static_cast<size_t>(img.width) * img.height;
    rgb.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t index = i < img.pixels.size() ? img.pixels[i] : 0;
        const uint32_t colour = index < img.palette.size() ? img.palette[index] : 0;
        rgb.push_back(static_cast<unsigned char>(colour >> 16));
        rgb.push_back(static_cast<unsigned char>(colour >> 8));
        rgb.push_back(static_cast<unsigned char>(colour));
    }
    return rgb;
}

class DesktopFrontEnd : public FrontEnd, private DialogFocus {
public:
    explicit DesktopFrontEnd(std::string dumpPath) : dumpPath_(std::move(dumpPath)) {}
    ~DesktopFrontEnd() override { Teardown(); }

    const char* Name() const override { return "desktop"; }

    Rect Desktop(const DialogWindow& window) override {
        Start(window);
        int sx, sy, sw, sh;
        Fl::screen_work_area(sx, sy, sw, sh, 0);
        // The framework centres the client area; the frame and the caption bar are taken
        // off the screen so that the whole window ends up centred.
        return Rect{m_.DuX(sx + m_.frame), m_.DuY(sy + m_.frame + m_.caption),
                    m_.DuX(sw - 2 * m_.frame), m_.DuY(sh - 2 * m_.frame - m_.caption)};
    }

    void Create(DialogWindow& window) override {
        Start(window);
        Teardown();
        window_ = &window;
        const Rect client = m_.Pixels(Rect{0, 0, window.Placement().cx, window.Placement().cy});
        CreateWindow(client, Narrow(window.Caption()));
        win_->begin();
        new CaptionBar(m_.frame, m_.frame, client.cx, m_.caption, Narrow(window.Caption()), m_);
        if (window.CaptionOkButton()) AddCaptionOk(client);
        for (const WindowControl& c : window.Controls()) {
            if (c.kind == ControlKind::Button) AddButton(c);
            else AddStatic(c);
        }
        win_->end();
        Place();
        dirty_ = true;
    }

    void Changed(const DialogWindow& window, WindowChange what, int controlId) override {
        if (!win_) return;
        switch (what) {
            case WindowChange::Text:
                ShowText(controlId, Narrow(window.Find(controlId)->text));
                break;
            case WindowChange::Focus:
                win_->redraw();
                break;
            case WindowChange::Icons:
                SetIcons(window);
                break;
            case WindowChange::Placement:
                Place();
                break;
        }
        dirty_ = true;
    }

    void RunModalLoop(DialogWindow&, DialogInput& input) override {
        if (!win_) return;
        input_ = &input;
        win_->show();
        win_->wait_for_expose();
        Settle();
        while (!input.Ended()) {
            // A tenth of a second at most, so that a stop signal ends the dialog as Escape does.
            Fl::wait(0.1);
            if (!input.Ended() && (!win_->shown() || CeStopSignal())) input.Cancel();
            if (dirty_) Settle();
        }
        input_ = nullptr;
    }

    void Destroy(DialogWindow&) override {
        ended_ = true;
        Teardown();
        window_ = nullptr;
        Dump();
    }

    int MessageBox(const DialogWindow*, std::u16string_view text, std::u16string_view caption, unsigned) override {
        if (!started_) {
            std::fprintf(stderr, "%s: %s\n", Narrow(caption).c_str(), Narrow(text).c_str());
            return AnswerOk;
        }
        const std::string t = Narrow(text), c = Narrow(caption);
        // Centred over the dialog (already centred on the screen) or the screen itself.
        MessageBoxWindow box(m_, c, t);
        box.Show(win_.get());
        box_ = DumpedMessageBox{c, t, box.WindowRect(), box.OkRect()};
        Settle(true);
        box.WaitForAnswer();
        box_.reset();
        Handled();
        Settle(true);
        return AnswerOk;
    }

private:
    // ---- the widgets' view of the dialog's focus ----

    bool Focused(int id) const override { return window_ && window_->Focus() == id; }

    void Focus(int id) override {
        if (!window_ || window_->Focus() == id) return;
        window_->SetFocus(id);
        win_->redraw();
        dirty_ = true;
    }

    void Press(int id) {
        Focus(id);
        if (input_) input_->Clicked(id);
        Handled();
    }

    // One user action (a press, a key) has been handed to the dialog.
    void Handled() {
        ++actions_;
        dirty_ = true;
    }

    void Start(const DialogWindow& window) {
        if (started_) return;
        fl_open_display();
        Fl::background(192, 192, 192);
        Fl::visible_focus(0);
        m_ = MeasureFont(window.Template());
        started_ = true;
    }

    void Teardown() {
        if (win_) {
            win_->hide();
            win_.reset();
            Fl::flush();
        }
        buttons_.clear();
        statics_.clear();
        captionOk_ = nullptr;
        icons_.clear();
        iconPixels_.clear();
    }

    void CreateWindow(const Rect& client, const std::string& caption) {
        const int w = client.cx + 2 * m_.frame, h = client.cy + m_.caption + 2 * m_.frame;
        win_ = std::make_unique<FramedWindow>(w, h, caption.c_str());
        win_->onClose = [this] {
            if (input_) input_->Cancel();
        };
        win_->onKey = [this](int key, int state) { return Key(key, state); };
    }

    // The caption's OK: as high as the bar allows, a little wider than its text.
    void AddCaptionOk(const Rect& client) {
        fl_font(m_.captionFont, m_.size);
        const int bh = m_.caption - 4, bw = static_cast<int>(fl_width("OK")) + 14;
        captionOk_ = new Fl_Button(m_.frame + client.cx - bw - 2, m_.frame + 2, bw, bh, "OK");
        StyleButton(captionOk_, m_.captionFont, m_.size);
        captionOk_->clear_visible_focus();
        captionOk_->callback([](Fl_Widget*, void* fe) {
            auto* self = static_cast<DesktopFrontEnd*>(fe);
            if (self->input_) self->input_->Ok();
            self->Handled();
        }, this);
    }

    void AddButton(const WindowControl& c) {
        const Rect r = ClientRect(c);
        auto* b = new DlgButton(r.x, r.y, r.cx, r.cy, c.id, this);
        b->copy_label(Narrow(c.text).c_str());
        StyleButton(b, m_.font, m_.size);
        b->callback([](Fl_Widget* w, void* fe) {
            static_cast<DesktopFrontEnd*>(fe)->Press(static_cast<DlgButton*>(w)->Id());
        }, this);
        buttons_.push_back(b);
    }

    void AddStatic(const WindowControl& c) {
        const Rect r = ClientRect(c);
        auto* s = new DlgStatic(r.x, r.y, r.cx, r.cy, c.Bordered());
        s->font = m_.font;
        s->size = m_.size;
        s->Text(Narrow(c.text));
        statics_.push_back({c.id, s});
    }

    void ShowText(int controlId, const std::string& text) {
        for (auto& [id, s] : statics_)
            if (id == controlId) s->Text(text);
        for (DlgButton* b : buttons_)
            if (b->Id() == controlId) b->copy_label(text.c_str());
    }

    // What a control shows right now.
    std::string ShownText(int controlId) const {
        std::string shown;
        for (DlgButton* b : buttons_)
            if (b->Id() == controlId) shown = b->label() ? b->label() : "";
        for (const auto& [id, s] : statics_)
            if (id == controlId) shown = s->Text();
        return shown;
    }

    // A control's rectangle in the window, in pixels.
    Rect ClientRect(const WindowControl& c) const {
        Rect r = m_.Pixels(c.rect);
        r.x += m_.frame;
        r.y += m_.frame + m_.caption;
        return r;
    }

    // The window's outer position from the framework's placement of its client area.
    void Place() {
        const Rect& p = window_->Placement();
        win_->position(m_.X(p.x) - m_.frame, m_.Y(p.y) - m_.frame - m_.caption);
    }

    void SetIcons(const DialogWindow& window) {
        icons_.clear();
        iconPixels_.clear();
        iconSizes_.clear();
        // FLTK keeps pointers into the pixels: no reallocation while the icons live.
        iconPixels_.reserve(2);
        AddIcon(window.BigIcon(), 32);
        AddIcon(window.SmallIcon(), 16);
        std::vector<const Fl_RGB_Image*> list;
        for (auto& i : icons_) list.push_back(i.get());
        win_->icons(list.data(), static_cast<int>(list.size()));
    }

    void AddIcon(const IconGroup* group, int size) {
        const IconImage* img = group ? group->Best(size) : nullptr;
        if (!img || img->width <= 0 || img->height <= 0) return;
        iconPixels_.push_back(RgbPixels(*img));
        icons_.push_back(std::make_unique<Fl_RGB_Image>(iconPixels_.back().data(), img->width, img->height, 3));
        iconSizes_.push_back(std::to_string(img->width) + "x" + std::to_string(img->height));
    }

    bool Key(int key, int state) {
        if (!window_ || !input_) return false;
        const bool handled = KeyAction(key, state);
        if (handled) Handled();
        return handled;
    }

    bool KeyAction(int key, int state) {
        constexpr int kIsoLeftTab = 0xfe20;  // Shift-Tab on many keyboards
        switch (key) {
            case FL_Tab:
            case kIsoLeftTab:
                MoveFocus(key == kIsoLeftTab || (state & FL_SHIFT));
                return true;
            case FL_Down:
            case FL_Right:
                MoveFocus(false);
                return true;
            case FL_Up:
            case FL_Left:
                MoveFocus(true);
                return true;
            case ' ':
            case FL_Enter:
            case FL_KP_Enter:
                PressFocused();
                return true;
            case FL_Escape:
                input_->Cancel();
                return true;
            default:
                return false;
        }
    }

    void PressFocused() {
        const WindowControl* c = window_->Find(window_->Focus());
        if (c && c->kind == ControlKind::Button) input_->Clicked(c->id);
        else input_->Ok();  // the default button of a dialog without a focused button
    }

    void MoveFocus(bool backwards) {
        const int next = window_->NextTabStop(window_->Focus(), backwards);
        if (next) Focus(next);
    }

    // Draws what changed, lets the server catch up, then tells the dump file.
    void Settle(bool force = false) {
        if (!dirty_ && !force) return;
        Fl::flush();
        if (fl_display) XSync(fl_display, False);
        dirty_ = false;
        Dump();
    }

    void Dump() {
        if (dumpPath_.empty()) return;
        DesktopDump d;
        d.seq = ++seq_;
        d.actions = actions_;
        d.state = ended_ ? "ended" : box_ ? "messagebox" : win_ && win_->shown() ? "shown" : "created";
        d.baseX = m_.baseX;
        d.baseY = m_.baseY;
        d.fontName = Fl::get_font_name(m_.font);
        d.fontSize = m_.size;
        Fl::screen_xywh(d.screen.x, d.screen.y, d.screen.cx, d.screen.cy, 0);
        if (win_ && window_) d.window = DumpWindow();
        d.messageBox = box_;
        WriteDump(dumpPath_, d);
    }

    DumpedWindow DumpWindow() const {
        DumpedWindow w;
        const int x = win_->x(), y = win_->y();
        w.caption = Narrow(window_->Caption());
        w.window = Rect{x, y, win_->w(), win_->h()};
        w.client = Rect{x + m_.frame, y + m_.frame + m_.caption, win_->w() - 2 * m_.frame,
                        win_->h() - 2 * m_.frame - m_.caption};
        w.captionBar = Rect{x + m_.frame, y + m_.frame, win_->w() - 2 * m_.frame, m_.caption};
        if (captionOk_) w.captionOk = Rect{x + captionOk_->x(), y + captionOk_->y(), captionOk_->w(), captionOk_->h()};
        w.icons = iconSizes_;
        w.focus = window_->Focus();
        for (const WindowControl& c : window_->Controls()) {
            Rect r = ClientRect(c);
            r.x -= m_.frame;
            r.y -= m_.frame + m_.caption;
            w.controls.push_back({c.id, c.kind == ControlKind::Button, r, ShownText(c.id)});
        }
        return w;
    }

    std::string dumpPath_;
    bool started_ = false;
    bool ended_ = false;
    bool dirty_ = false;
    unsigned seq_ = 0;
    unsigned actions_ = 0;
    Metrics m_;
    DialogWindow* window_ = nullptr;
    DialogInput* input_ = nullptr;
    std::unique_ptr<FramedWindow> win_;
    Fl_Button* captionOk_ = nullptr;  // the widgets belong to win_
    std::vector<DlgButton*> buttons_;
    std::vector<std::pair<int, DlgStatic*>> statics_;
    std::vector<std::vector<unsigned char>> iconPixels_;
    std::vector<std::unique_ptr<Fl_RGB_Image>> icons_;
    std::vector<std::string> iconSizes_;
    std::optional<DumpedMessageBox> box_;  // while a message box is up
};

std::unique_ptr<FrontEnd> Create(const std::vector<std::string>& args, std::string* error) {
    std::string dump;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--dump" && i + 1 < args.size()) {
            dump = args[++i];
        } else if (args[i] == "--console" && i + 1 < args.size()) {
            if (!CeConsoleSetLogFile(args[++i].c_str())) {
                *error = "cannot open the console log \"" + args[i] + "\"";
                return nullptr;
            }
        } else {
            *error = "the desktop front end does not take \"" + args[i] + "\"";
            return nullptr;
        }
    }
    if (!DisplayAvailable()) {
        const char* d = getenv("DISPLAY");
        *error = std::string("the desktop front end cannot open the display \"") + (d ? d : "") + "\"";
        return nullptr;
    }
    return std::make_unique<DesktopFrontEnd>(dump);
}

FrontEndRegistrar registrar({"desktop", "shows the dialog as a window on the X display", 30, DisplayAvailable,
                             Create, {"--dump", "--console"}});

}  // namespace
}  // namespace afx::desktop
