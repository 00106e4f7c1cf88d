#include "desktop_widgets.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

namespace afx::desktop {

int DlgButton::handle(int e) {
    // The keyboard belongs to the window (see the class comment).
    if (e == FL_FOCUS || e == FL_UNFOCUS || e == FL_KEYBOARD) return 0;
    // As on the platform, the button takes the focus when the mouse goes down on it.
    if (e == FL_PUSH) focus_->Focus(id_);
    return Fl_Button::handle(e);
}

void DlgButton::draw() {
    Fl_Button::draw();
    if (!focus_->Focused(id_)) return;
    // The focused button is the default one: a black outline, and a dotted focus
    // rectangle inside.
    fl_color(FL_BLACK);
    fl_rect(x(), y(), w(), h());
    fl_line_style(FL_DOT);
    fl_rect(x() + 4, y() + 4, w() - 8, h() - 8);
    fl_line_style(0);
}

void DlgStatic::Text(std::string text) {
    text_ = std::move(text);
    redraw();
}

void DlgStatic::draw() {
    // The clip is popped at the end, so nothing drawn here spills past the widget.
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
    // The one-pixel inset keeps the text inside the border.
    fl_draw(text_.c_str(), x() + inset, y() + inset, w() - 2 * inset, h() - 2 * inset,
            FL_ALIGN_LEFT | FL_ALIGN_CLIP, nullptr, 0);
    fl_pop_clip();
}

void CaptionBar::draw() {
    fl_color(kCaption);
    fl_rectf(x(), y(), w(), h());
    fl_font(m_.captionFont, m_.size);
    fl_color(FL_WHITE);
    fl_draw(title_.c_str(), x() + 4, y(), w() - 8, h(), FL_ALIGN_LEFT | FL_ALIGN_CLIP, nullptr, 0);
}

int CaptionBar::handle(int e) {
    switch (e) {
        case FL_PUSH:
            // The pointer's offset from the window origin is kept for the drag. For example, a
            // press at root x 300 on a window at x 250 gives dx_ 50, and a drag to 320 moves the
            // window to 270.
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

namespace {

void WindowClosed(Fl_Widget*, void* data) {
    auto* w = static_cast<FramedWindow*>(data);
    if (w->onClose) w->onClose();
}

}  // namespace

FramedWindow::FramedWindow(int w, int h, const char* title) : Fl_Double_Window(w, h) {
    copy_label(title);
    // Without the window manager's decorations, CaptionBar supplies the title and the dragging.
    border(0);
    color(kFace);
    box(FL_FLAT_BOX);
    xclass("Test");
    callback(WindowClosed, this);
}

int FramedWindow::handle(int e) {
    // FLTK sends keys no widget took as FL_SHORTCUT, so both events are offered to onKey. A false
    // result falls through to FLTK's own handling.
    if ((e == FL_KEYBOARD || e == FL_SHORTCUT) && onKey && onKey(Fl::event_key(), Fl::event_state())) return 1;
    return Fl_Double_Window::handle(e);
}

void FramedWindow::draw() {
    Fl_Double_Window::draw();
    // A dialog frame: dark outside, light inside.
    fl_color(FL_BLACK);
    // Drawn after the children, the two-pixel frame stays on top of anything touching the edges.
    fl_rect(0, 0, w(), h());
    fl_color(FL_WHITE);
    fl_rect(1, 1, w() - 2, h() - 2);
}

void StyleButton(Fl_Button* button, Fl_Font font, int size) {
    button->labelfont(font);
    button->labelsize(size);
    button->color(kFace);
}

}  // namespace afx::desktop
