// The widgets the dialog is drawn with: push buttons that leave the keyboard to the
// window, bordered static texts, the self-drawn caption bar, and the undecorated window
// with the dialog's frame.
#pragma once

#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Widget.H>

#include <functional>
#include <string>

#include "desktop_metrics.h"

namespace afx::desktop {

// Where the dialog's focus lives: the framework's, not FLTK's.
class DialogFocus {
public:
    virtual bool Focused(int id) const = 0;
    virtual void Focus(int id) = 0;

protected:
    ~DialogFocus() = default;
};

// A push button that never takes FLTK's keyboard focus: the dialog's focus is the
// framework's, and the window handles every key, so that Space and Enter always press
// the button the framework has focused.
class DlgButton : public Fl_Button {
public:
    DlgButton(int x, int y, int w, int h, int id, DialogFocus* focus)
        : Fl_Button(x, y, w, h), id_(id), focus_(focus) {}
    int Id() const { return id_; }
    int handle(int e) override;
    void draw() override;

private:
    int id_;
    DialogFocus* focus_;
};

// A static text: a one-pixel border, the text left-aligned and centred vertically.
class DlgStatic : public Fl_Widget {
public:
    DlgStatic(int x, int y, int w, int h, bool bordered) : Fl_Widget(x, y, w, h), bordered_(bordered) {}
    void Text(std::string text);
    const std::string& Text() const { return text_; }
    Fl_Font font = FL_HELVETICA;
    int size = 11;

    void draw() override;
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
    void draw() override;
    int handle(int e) override;

private:
    std::string title_;
    const Metrics& m_;
    int dx_ = 0, dy_ = 0;
};

// An undecorated window with the dialog's frame drawn around its contents. Every key goes
// to `onKey` first; closing it by the window manager calls `onClose`.
class FramedWindow : public Fl_Double_Window {
public:
    FramedWindow(int w, int h, const char* title);
    std::function<bool(int key, int state)> onKey;
    std::function<void()> onClose;

    int handle(int e) override;
    void draw() override;
};

// A button of the dialog's face in the font given.
void StyleButton(Fl_Button* button, Fl_Font font, int size);

}  // namespace afx::desktop
