// The desktop front end: the dialog as a real window on an X display, drawn with FLTK 1.3.
//
// The window is laid out as the platform's dialog manager lays out a template: every
// dialog unit is converted to pixels with the base units of the template's font (a
// quarter of its average character width across, an eighth of its height down). The
// template's caption carries an OK button (the extended style the device's shell draws in
// the caption bar). An X window manager's caption cannot hold a button, so the window is
// undecorated and draws its own caption bar: the title on the left, OK on the right; the
// bar moves the window when dragged. The title is also the window's name, so that task
// bars list it.
//
// Keyboard and mouse follow the platform's dialogs: Tab and Shift-Tab (and the arrow keys,
// since the six buttons form one group) move the focus through the buttons in template
// order, Space or Enter presses the focused button, Escape and the caption's OK end the
// dialog, a click presses a button and gives it the focus.
//
// For tests and scripts, --dump FILE writes what the window shows (texts, rectangles in
// pixels, focus, base units, icons, a message box) to FILE after every change has been
// drawn; the file is replaced as a whole, never written in place.
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ce_console.h"
#include "frontend.h"

namespace afx {
namespace {

// a * b / c rounded to the nearest integer, as the platform's MulDiv rounds.
int MulDiv(int a, int b, int c) {
    long long p = static_cast<long long>(a) * b;
    return static_cast<int>((p >= 0 ? p + c / 2 : p - c / 2) / c);
}

// The screen the dialog manager assumes for point sizes.
constexpr int kPixelsPerInch = 96;
// The classic dialog colours.
const Fl_Color kFace = fl_rgb_color(192, 192, 192);
const Fl_Color kCaption = fl_rgb_color(0, 0, 128);

// Pixels per dialog unit come from the dialog's font; the caption and frame sizes are the
// window's own.
struct Metrics {
    Fl_Font font = FL_HELVETICA;
    int size = 11;       // pixels
    int baseX = 0;       // average character width
    int baseY = 0;       // character height
    int frame = 2;       // border around the window
    int caption = 20;    // height of the caption bar
    Fl_Font captionFont = FL_HELVETICA_BOLD;

    int X(int du) const { return MulDiv(du, baseX, 4); }
    int Y(int du) const { return MulDiv(du, baseY, 8); }
    int DuX(int px) const { return MulDiv(px, 4, baseX); }
    int DuY(int px) const { return MulDiv(px, 8, baseY); }
    // A rectangle in dialog units to pixels: each edge converted on its own, so that
    // neighbouring controls share their edges exactly.
    Rect Pixels(const Rect& du) const {
        int l = X(du.x), t = Y(du.y), r = X(du.x + du.cx), b = Y(du.y + du.cy);
        return Rect{l, t, r - l, b - t};
    }
};

// The font standing in for the template's face. "System" is the platform's proportional
// sans-serif dialog font; FLTK's sans face (Helvetica, resolved by fontconfig) is its
// counterpart. Other faces fall back to the same.
Metrics MeasureFont(const DialogTemplate& tmpl) {
    Metrics m;
    m.font = FL_HELVETICA;
    m.size = MulDiv(tmpl.pointSize > 0 ? tmpl.pointSize : 8, kPixelsPerInch, 72);
    fl_font(m.font, m.size);
    // The average width over the 52 letters, rounded as the platform rounds it.
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    int total = static_cast<int>(std::lround(fl_width(letters)));
    m.baseX = std::max(1, (total / 26 + 1) / 2);
    m.baseY = std::max(1, fl_height());
    fl_font(m.captionFont, m.size);
    m.caption = fl_height() + 8;
    return m;
}

bool DisplayAvailable() {
    const char* name = getenv("DISPLAY");
    if (!name || !*name) return false;
    Display* d = XOpenDisplay(name);
    if (!d) return false;
    XCloseDisplay(d);
    return true;
}

class DesktopFrontEnd;

// A push button that never takes FLTK's keyboard focus: the dialog's focus is the
// framework's, and the window handles every key, so that Space and Enter always press
// the button the framework has focused.
class DlgButton : public Fl_Button {
public:
    DlgButton(int x, int y, int w, int h, int id, DesktopFrontEnd* fe)
        : Fl_Button(x, y, w, h), id_(id), fe_(fe) {}
    int Id() const { return id_; }
    int handle(int e) override;
    void draw() override;

private:
    int id_;
    DesktopFrontEnd* fe_;
};

// A static text: a one-pixel border, the text left-aligned and centred vertically.
class DlgStatic : public Fl_Widget {
public:
    DlgStatic(int x, int y, int w, int h, bool bordered)
        : Fl_Widget(x, y, w, h), bordered_(bordered) {}
    void Text(std::string text) {
        text_ = std::move(text);
        redraw();
    }
    const std::string& Text() const { return text_; }
    Fl_Font font = FL_HELVETICA;
    int size = 11;

    void draw() override {
        fl_push_clip(x(), y(), w(), h());
        fl_color(kFace);
        fl_rectf(x(), y(), w(), h());
        int inset = 0;
        if (bordered_) {
            fl_color(FL_BLACK);
            fl_rect(x(), y(), w(), h());
            inset = 1;
        }
        fl_font(font, size);
        fl_color(FL_BLACK);
        fl_draw(text_.c_str(), x() + inset, y() + inset, w() - 2 * inset, h() - 2 * inset,
                FL_ALIGN_LEFT | FL_ALIGN_CLIP, nullptr, 0);
        fl_pop_clip();
    }
    int handle(int) override { return 0; }

private:
    bool bordered_;
    std::string text_;
};

// The caption bar: the title, and a drag on it moves the window.
class CaptionBar : public Fl_Widget {
public:
    CaptionBar(int x, int y, int w, int h, std::string title, const Metrics& m)
        : Fl_Widget(x, y, w, h), title_(std::move(title)), m_(m) {}
    void draw() override {
        fl_color(kCaption);
        fl_rectf(x(), y(), w(), h());
        fl_font(m_.captionFont, m_.size);
        fl_color(FL_WHITE);
        fl_draw(title_.c_str(), x() + 4, y(), w() - 8, h(), FL_ALIGN_LEFT | FL_ALIGN_CLIP, nullptr, 0);
    }
    int handle(int e) override {
        switch (e) {
            case FL_PUSH:
                dx_ = Fl::event_x_root() - window()->x();
                dy_ = Fl::event_y_root() - window()->y();
                return 1;
            case FL_DRAG:
                window()->position(Fl::event_x_root() - dx_, Fl::event_y_root() - dy_);
                return 1;
            case FL_RELEASE:
                return 1;
            default:
                return 0;
        }
    }

private:
    std::string title_;
    const Metrics& m_;
    int dx_ = 0, dy_ = 0;
};

// An undecorated window with the dialog's frame drawn around its contents. Every key goes
// to `onKey` first.
class FramedWindow : public Fl_Double_Window {
public:
    FramedWindow(int w, int h, const char* title) : Fl_Double_Window(w, h) {
        copy_label(title);
        border(0);
        color(kFace);
        box(FL_FLAT_BOX);
    }
    std::function<bool(int key, int state)> onKey;
    std::function<void()> onClose;

    int handle(int e) override {
        if ((e == FL_KEYBOARD || e == FL_SHORTCUT) && onKey && onKey(Fl::event_key(), Fl::event_state()))
            return 1;
        return Fl_Double_Window::handle(e);
    }
    void draw() override {
        Fl_Double_Window::draw();
        // A dialog frame: dark outside, light inside.
        fl_color(FL_BLACK);
        fl_rect(0, 0, w(), h());
        fl_color(FL_WHITE);
        fl_rect(1, 1, w() - 2, h() - 2);
    }
};

void WindowClosed(Fl_Widget*, void* data) {
    auto* w = static_cast<FramedWindow*>(data);
    if (w->onClose) w->onClose();
}

class DesktopFrontEnd : public FrontEnd {
public:
    DesktopFrontEnd(std::string dumpPath) : dumpPath_(std::move(dumpPath)) {}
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
        const int w = client.cx + 2 * m_.frame, h = client.cy + m_.caption + 2 * m_.frame;
        win_ = new FramedWindow(w, h, Narrow(window.Caption()).c_str());
        win_->xclass("Test");
        win_->callback(WindowClosed, win_);
        win_->onClose = [this] {
            if (input_) input_->Cancel();
        };
        win_->onKey = [this](int key, int state) { return Key(key, state); };
        win_->begin();
        new CaptionBar(m_.frame, m_.frame, client.cx, m_.caption, Narrow(window.Caption()), m_);
        if (window.CaptionOkButton()) {
            // The caption's OK: as high as the bar allows, a little wider than its text.
            fl_font(m_.captionFont, m_.size);
            int bh = m_.caption - 4, bw = static_cast<int>(fl_width("OK")) + 14;
            captionOk_ = new Fl_Button(m_.frame + client.cx - bw - 2, m_.frame + 2, bw, bh, "OK");
            captionOk_->labelfont(m_.captionFont);
            captionOk_->labelsize(m_.size);
            captionOk_->color(kFace);
            captionOk_->clear_visible_focus();
            captionOk_->callback([](Fl_Widget*, void* fe) {
                auto* self = static_cast<DesktopFrontEnd*>(fe);
                if (self->input_) self->input_->Ok();
                self->Handled();
            }, this);
        }
        for (const WindowControl& c : window.Controls()) {
            Rect r = ClientRect(c);
            if (c.kind == ControlKind::Button) {
                auto* b = new DlgButton(r.x, r.y, r.cx, r.cy, c.id, this);
                b->copy_label(Narrow(c.text).c_str());
                b->labelfont(m_.font);
                b->labelsize(m_.size);
                b->color(kFace);
                b->callback([](Fl_Widget* w, void* fe) {
                    static_cast<DesktopFrontEnd*>(fe)->Press(static_cast<DlgButton*>(w)->Id());
                }, this);
                buttons_.push_back(b);
            } else {
                auto* s = new DlgStatic(r.x, r.y, r.cx, r.cy, c.Bordered());
                s->font = m_.font;
                s->size = m_.size;
                s->Text(Narrow(c.text));
                statics_.push_back({c.id, s});
            }
        }
        win_->end();
        Place();
        dirty_ = true;
    }

    void Changed(const DialogWindow& window, WindowChange what, int controlId) override {
        if (!win_) return;
        switch (what) {
            case WindowChange::Text:
                for (auto& [id, s] : statics_)
                    if (id == controlId) s->Text(Narrow(window.Find(controlId)->text));
                for (DlgButton* b : buttons_)
                    if (b->Id() == controlId) b->copy_label(Narrow(window.Find(controlId)->text).c_str());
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

    void RunModalLoop(DialogWindow& window, DialogInput& input) override {
        if (!win_) return;
        input_ = &input;
        win_->show();
        win_->wait_for_expose();
        Settle();
        while (!input.Ended()) {
            Fl::wait(1e20);
            if (!input.Ended() && !win_->shown()) input.Cancel();
            if (dirty_) Settle();
        }
        input_ = nullptr;
        (void)window;
    }

    void Destroy(DialogWindow&) override {
        ended_ = true;
        Teardown();
        window_ = nullptr;
        Dump();
    }

    int MessageBox(const DialogWindow* owner, std::u16string_view text, std::u16string_view caption,
                   unsigned) override {
        if (!started_) {
            std::fprintf(stderr, "%s: %s\n", Narrow(caption).c_str(), Narrow(text).c_str());
            return AnswerOk;
        }
        (void)owner;
        std::string t = Narrow(text), c = Narrow(caption);
        // Sized to its text, with one OK button under it; the button as big as a dialog's
        // 50 x 14 units.
        fl_font(m_.font, m_.size);
        int tw = 0, th = 0;
        fl_measure(t.c_str(), tw, th, 0);
        fl_font(m_.captionFont, m_.size);
        int cw = static_cast<int>(fl_width(c.c_str())) + 16;
        const int margin = m_.X(7);
        const int bw = m_.X(50), bh = m_.Y(14);
        const int clientW = std::max({tw + 2 * margin, bw + 2 * margin, cw});
        const int clientH = margin + th + margin + bh + margin;
        const int w = clientW + 2 * m_.frame, h = clientH + m_.caption + 2 * m_.frame;

        FramedWindow box(w, h, c.c_str());
        box.xclass("Test");
        bool answered = false;
        box.onKey = [&](int key, int) {
            if (key == ' ' || key == FL_Enter || key == FL_KP_Enter || key == FL_Escape) {
                answered = true;
                return true;
            }
            return false;
        };
        box.onClose = [&] { answered = true; };
        box.callback(WindowClosed, &box);
        box.begin();
        new CaptionBar(m_.frame, m_.frame, clientW, m_.caption, c, m_);
        auto* label = new DlgStatic(m_.frame + margin, m_.frame + m_.caption + margin, clientW - 2 * margin, th,
                                    false);
        label->font = m_.font;
        label->size = m_.size;
        label->Text(t);
        auto* ok = new Fl_Button(m_.frame + (clientW - bw) / 2, h - m_.frame - margin - bh, bw, bh, "OK");
        ok->labelfont(m_.font);
        ok->labelsize(m_.size);
        ok->color(kFace);
        ok->clear_visible_focus();
        ok->callback([](Fl_Widget*, void* flag) { *static_cast<bool*>(flag) = true; }, &answered);
        box.end();

        // Centred over the dialog (already centred on the screen) or the screen itself.
        int sx, sy, sw, sh;
        Fl::screen_work_area(sx, sy, sw, sh, 0);
        int ox = sx + (sw - w) / 2, oy = sy + (sh - h) / 2;
        if (win_) {
            ox = win_->x() + (win_->w() - w) / 2;
            oy = win_->y() + (win_->h() - h) / 2;
        }
        box.position(std::max(sx, ox), std::max(sy, oy));
        box.set_modal();
        box.show();
        box.wait_for_expose();

        box_ = MessageBoxState{c, t, Rect{box.x(), box.y(), box.w(), box.h()},
                               Rect{box.x() + ok->x(), box.y() + ok->y(), ok->w(), ok->h()}};
        Settle(true);
        while (!answered && box.shown()) Fl::wait(1e20);
        box.hide();
        box_.reset();
        Handled();
        Settle(true);
        return AnswerOk;
    }

    // ---- used by the widgets ----

    bool Focused(int id) const { return window_ && window_->Focus() == id; }

    void Focus(int id) {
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

private:
    struct MessageBoxState {
        std::string caption, text;
        Rect window, ok;
    };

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
            delete win_;
            win_ = nullptr;
            Fl::flush();
        }
        buttons_.clear();
        statics_.clear();
        captionOk_ = nullptr;
        icons_.clear();
        iconPixels_.clear();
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
        auto add = [&](const IconGroup* group, int size) {
            const IconImage* img = group ? group->Best(size) : nullptr;
            if (!img || img->width <= 0 || img->height <= 0) return;
            std::vector<unsigned char> rgb;
            rgb.reserve(static_cast<size_t>(img->width) * img->height * 3);
            for (size_t i = 0; i < static_cast<size_t>(img->width) * img->height; ++i) {
                uint8_t index = i < img->pixels.size() ? img->pixels[i] : 0;
                uint32_t colour = index < img->palette.size() ? img->palette[index] : 0;
                rgb.push_back(static_cast<unsigned char>(colour >> 16));
                rgb.push_back(static_cast<unsigned char>(colour >> 8));
                rgb.push_back(static_cast<unsigned char>(colour));
            }
            iconPixels_.push_back(std::move(rgb));
            icons_.push_back(std::make_unique<Fl_RGB_Image>(iconPixels_.back().data(), img->width, img->height, 3));
            iconSizes_.push_back(std::to_string(img->width) + "x" + std::to_string(img->height));
        };
        iconPixels_.reserve(2);
        add(window.BigIcon(), 32);
        add(window.SmallIcon(), 16);
        std::vector<const Fl_RGB_Image*> list;
        for (auto& i : icons_) list.push_back(i.get());
        win_->icons(list.data(), static_cast<int>(list.size()));
    }

    bool Key(int key, int state) {
        if (!window_ || !input_) return false;
        bool handled = KeyAction(key, state);
        if (handled) Handled();
        return handled;
    }

    bool KeyAction(int key, int state) {
        switch (key) {
            case FL_Tab:
            case 0xfe20:  // ISO_Left_Tab: Shift-Tab on many keyboards
                MoveFocus(key == 0xfe20 || (state & FL_SHIFT));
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
            case FL_KP_Enter: {
                const WindowControl* c = window_->Find(window_->Focus());
                if (c && c->kind == ControlKind::Button) {
                    input_->Clicked(c->id);
                } else {
                    input_->Ok();  // the default button of a dialog without a focused button
                }
                return true;
            }
            case FL_Escape:
                input_->Cancel();
                return true;
            default:
                return false;
        }
    }

    void MoveFocus(bool backwards) {
        int next = window_->NextTabStop(window_->Focus(), backwards);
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
        std::string tmp = dumpPath_ + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << "seq " << ++seq_ << "\n";
            // User actions handled so far: a reader waits for this to grow after it acted.
            out << "actions " << actions_ << "\n";
            out << "state " << (ended_ ? "ended" : box_ ? "messagebox" : win_ && win_->shown() ? "shown" : "created")
                << "\n";
            out << "base " << m_.baseX << " " << m_.baseY << "\n";
            out << "font " << Fl::get_font_name(m_.font) << " " << m_.size << "\n";
            int sx, sy, sw, sh;
            Fl::screen_xywh(sx, sy, sw, sh, 0);
            out << "screen " << sx << " " << sy << " " << sw << " " << sh << "\n";
            if (win_ && window_) {
                out << "caption \"" << Narrow(window_->Caption()) << "\"\n";
                out << "window " << win_->x() << " " << win_->y() << " " << win_->w() << " " << win_->h() << "\n";
                out << "client " << win_->x() + m_.frame << " " << win_->y() + m_.frame + m_.caption << " "
                    << win_->w() - 2 * m_.frame << " " << win_->h() - 2 * m_.frame - m_.caption << "\n";
                out << "captionbar " << win_->x() + m_.frame << " " << win_->y() + m_.frame << " "
                    << win_->w() - 2 * m_.frame << " " << m_.caption << "\n";
                if (captionOk_)
                    out << "captionok " << win_->x() + captionOk_->x() << " " << win_->y() + captionOk_->y() << " "
                        << captionOk_->w() << " " << captionOk_->h() << "\n";
                out << "icons";
                for (const std::string& s : iconSizes_) out << " " << s;
                out << "\n";
                out << "focus " << window_->Focus() << "\n";
                // Controls in template order, rectangles relative to the client area.
                for (const WindowControl& c : window_->Controls()) {
                    Rect r = ClientRect(c);
                    std::string shown;
                    for (DlgButton* b : buttons_)
                        if (b->Id() == c.id) shown = b->label() ? b->label() : "";
                    for (auto& [id, s] : statics_)
                        if (id == c.id) shown = s->Text();
                    out << "control " << c.id << " " << (c.kind == ControlKind::Button ? "button" : "static") << " "
                        << r.x - m_.frame << " " << r.y - m_.frame - m_.caption << " " << r.cx << " " << r.cy << " \""
                        << shown << "\"\n";
                }
            }
            if (box_) {
                out << "messagebox " << box_->window.x << " " << box_->window.y << " " << box_->window.cx << " "
                    << box_->window.cy << " \"" << box_->caption << "\" \"" << box_->text << "\"\n";
                out << "messagebox-ok " << box_->ok.x << " " << box_->ok.y << " " << box_->ok.cx << " " << box_->ok.cy
                    << "\n";
            }
        }
        std::rename(tmp.c_str(), dumpPath_.c_str());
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
    FramedWindow* win_ = nullptr;
    Fl_Button* captionOk_ = nullptr;
    std::vector<DlgButton*> buttons_;
    std::vector<std::pair<int, DlgStatic*>> statics_;
    std::vector<std::vector<unsigned char>> iconPixels_;
    std::vector<std::unique_ptr<Fl_RGB_Image>> icons_;
    std::vector<std::string> iconSizes_;
    std::optional<MessageBoxState> box_;
};

int DlgButton::handle(int e) {
    // The keyboard belongs to the window (see the class comment).
    if (e == FL_FOCUS || e == FL_UNFOCUS || e == FL_KEYBOARD) return 0;
    // As on the platform, the button takes the focus when the mouse goes down on it.
    if (e == FL_PUSH) fe_->Focus(id_);
    return Fl_Button::handle(e);
}

void DlgButton::draw() {
    Fl_Button::draw();
    if (!fe_->Focused(id_)) return;
    // The focused button is the default one: a black outline, and a dotted focus
    // rectangle inside.
    fl_color(FL_BLACK);
    fl_rect(x(), y(), w(), h());
    fl_line_style(FL_DOT);
    fl_rect(x() + 4, y() + 4, w() - 8, h() - 8);
    fl_line_style(0);
}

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
}  // namespace afx
