// A modal message box in the dialog's style: the caption bar, the text, and one OK button
// of a dialog's 50 x 14 units under it. OK, Enter, Space, Escape and closing it answer it.
#pragma once

#include <FL/Fl_Button.H>

#include <string>

#include "desktop_widgets.h"

namespace afx::desktop {

class MessageBoxWindow {
public:
    MessageBoxWindow(const Metrics& m, const std::string& caption, const std::string& text);

    // Shows it over the centre of `over` (null: of the screen) and waits until it is drawn.
    void Show(const Fl_Window* over);
    // Runs FLTK's loop until the user answered it, then hides it.
    void WaitForAnswer();

    // In screen pixels.
    Rect WindowRect() const { return Rect{box_.x(), box_.y(), box_.w(), box_.h()}; }
    Rect OkRect() const { return Rect{box_.x() + ok_->x(), box_.y() + ok_->y(), ok_->w(), ok_->h()}; }

private:
    // Sized to its text, and at least as wide as the button and the caption need.
    struct Layout {
        int textW = 0, textH = 0;
        int margin = 0;
        int buttonW = 0, buttonH = 0;
        int clientW = 0, clientH = 0;
        int w = 0, h = 0;
    };
    static Layout Measure(const Metrics& m, const std::string& caption, const std::string& text);
    bool AnswerKey(int key);

    const Layout layout_;
    FramedWindow box_;
    Fl_Button* ok_ = nullptr;
    bool answered_ = false;
};

}  // namespace afx::desktop
