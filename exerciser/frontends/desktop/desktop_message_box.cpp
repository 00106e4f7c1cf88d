/*
 * Builds and runs a modal message box. Measure sizes everything from the fonts before the window
 * exists, and the constructor lays out the caption bar, the text and the OK button inside a
 * FramedWindow. Show places and maps the window, then WaitForAnswer runs FLTK until answered_ is
 * set. The OK callback, the key hook and the close hook all set that one flag. Show must come
 * first, because WaitForAnswer returns at once while box_ is not shown.
 */
#include "desktop_message_box.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

#include <algorithm>

#include "ce_console.h"

namespace afx::desktop {

MessageBoxWindow::Layout MessageBoxWindow::Measure(const Metrics& m, const std::string& caption,
                                                   const std::string& text) {
    Layout l;
    fl_font(m.font, m.size);
    fl_measure(text.c_str(), l.textW, l.textH, 0);
    fl_font(m.captionFont, m.size);
    // The 16 pixels leave room around the title beyond the 4-pixel insets CaptionBar draws it
    // with.
    const int captionW = static_cast<int>(fl_width(caption.c_str())) + 16;
    l.margin = m.X(7);
    l.buttonW = m.X(50);
    l.buttonH = m.Y(14);
    // The widest of the text, the button and the caption wins, each with its margins.
    l.clientW = std::max({l.textW + 2 * l.margin, l.buttonW + 2 * l.margin, captionW});
    l.clientH = l.margin + l.textH + l.margin + l.buttonH + l.margin;
    l.w = l.clientW + 2 * m.frame;
    l.h = l.clientH + m.caption + 2 * m.frame;
    return l;
}

MessageBoxWindow::MessageBoxWindow(const Metrics& m, const std::string& caption, const std::string& text)
    : layout_(Measure(m, caption, text)), box_(layout_.w, layout_.h, caption.c_str()) {
    const Layout& l = layout_;
    box_.onKey = [this](int key, int) { return AnswerKey(key); };
    box_.onClose = [this] { answered_ = true; };
    box_.begin();
    new CaptionBar(m.frame, m.frame, l.clientW, m.caption, caption, m);
    auto* label = new DlgStatic(m.frame + l.margin, m.frame + m.caption + l.margin, l.clientW - 2 * l.margin,
                                l.textH, false);
    label->font = m.font;
    label->size = m.size;
    label->Text(text);
    ok_ = new Fl_Button(m.frame + (l.clientW - l.buttonW) / 2, l.h - m.frame - l.margin - l.buttonH, l.buttonW,
                        l.buttonH, "OK");
    StyleButton(ok_, m.font, m.size);
    ok_->clear_visible_focus();
    // The callback writes through a pointer to answered_, which lives as long as the window that
    // owns the button.
    ok_->callback([](Fl_Widget*, void* flag) { *static_cast<bool*>(flag) = true; }, &answered_);
    box_.end();
}

bool MessageBoxWindow::AnswerKey(int key) {
    if (key != ' ' && key != FL_Enter && key != FL_KP_Enter && key != FL_Escape) return false;
    answered_ = true;
    return true;
}

void MessageBoxWindow::Show(const Fl_Window* over) {
    int sx, sy, sw, sh;
    Fl::screen_work_area(sx, sy, sw, sh, 0);
    int ox = sx + (sw - layout_.w) / 2, oy = sy + (sh - layout_.h) / 2;
    if (over) {
        ox = over->x() + (over->w() - layout_.w) / 2;
        oy = over->y() + (over->h() - layout_.h) / 2;
    }
    // Only the top-left corner is kept inside the work area, so a box larger than `over` still
    // starts on screen.
    box_.position(std::max(sx, ox), std::max(sy, oy));
    box_.set_modal();
    box_.show();
    box_.wait_for_expose();
}

void MessageBoxWindow::WaitForAnswer() {
    // A stop signal answers it, as it ends the dialog.
    while (!answered_ && box_.shown() && !CeStopSignal()) Fl::wait(0.1);
    box_.hide();
}

}  // namespace afx::desktop
