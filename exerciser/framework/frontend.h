// The seam between the dialog framework and whatever shows the dialog to a user.
//
// The framework keeps the dialog's window as data (DialogWindow: caption, controls with
// their texts and rectangles in dialog units, focus, icons, position) and tells the
// front end what changed. A front end draws that window its own way (terminal cells,
// a desktop window, lines of text for automation), runs the modal loop, and hands the
// user's actions back through DialogInput. Dialog code never sees a front end.
//
// Adding a front end: implement FrontEnd and register it with a FrontEndRegistrar in a
// source file of exerciser/frontends/<name>/ (see exerciser/CMakeLists.txt).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "resources.h"

namespace afx {

struct Rect {
    int x = 0, y = 0, cx = 0, cy = 0;
    bool Contains(int px, int py) const { return px >= x && px < x + cx && py >= y && py < y + cy; }
    bool operator==(const Rect&) const = default;
};

// One control of an open dialog, created from its template item.
struct WindowControl {
    int id = 0;
    ControlKind kind = ControlKind::Static;
    uint32_t style = 0;
    Rect rect;  // dialog units, relative to the dialog's client area
    TString text;

    bool TabStop() const { return (style & WS_TABSTOP) != 0; }
    bool Bordered() const { return (style & WS_BORDER) != 0; }
};

// The dialog's window as the framework keeps it.
class DialogWindow {
public:
    explicit DialogWindow(const DialogTemplate& tmpl);

    const DialogTemplate& Template() const { return *template_; }
    const TString& Caption() const { return template_->caption; }
    bool CaptionOkButton() const { return (template_->exStyle & WS_EX_CAPTIONOKBTN) != 0; }
    // Position on the desktop and size of the client area, in dialog units.
    const Rect& Placement() const { return placement_; }
    void MoveTo(int x, int y);

    const std::vector<WindowControl>& Controls() const { return controls_; }
    const WindowControl* Find(int id) const;
    WindowControl* Find(int id);

    // Id of the control with the keyboard focus; 0 when none has it.
    int Focus() const { return focus_; }
    void SetFocus(int id) { focus_ = id; }
    // The next (or previous) tab stop after `from` in template order, wrapping around;
    // the first (or last) one when `from` is not a tab stop. 0 when there is none.
    int NextTabStop(int from, bool backwards = false) const;
    // The control whose rectangle holds the point (dialog units); null when none.
    const WindowControl* HitTest(int x, int y) const;

    const IconGroup* BigIcon() const { return bigIcon_; }
    const IconGroup* SmallIcon() const { return smallIcon_; }
    void SetIcon(const IconGroup* icon, bool big) { (big ? bigIcon_ : smallIcon_) = icon; }

private:
    const DialogTemplate* template_;
    Rect placement_;
    std::vector<WindowControl> controls_;
    int focus_ = 0;
    const IconGroup* bigIcon_ = nullptr;
    const IconGroup* smallIcon_ = nullptr;
};

// What a front end hands back: the user's actions on the dialog.
class DialogInput {
public:
    virtual ~DialogInput() = default;
    // A push button was pressed (mouse click, or Space/Enter on the focused button).
    virtual void Clicked(int controlId) = 0;
    // The caption's OK button.
    virtual void Ok() = 0;
    // Escape, or the window closed by other means.
    virtual void Cancel() = 0;
    // True once the dialog has ended; the modal loop returns then.
    virtual bool Ended() const = 0;
};

enum class WindowChange { Text, Focus, Icons, Placement };

// Message-box types and answers the program uses (one OK button).
enum : unsigned { MessageBoxOk = 0 };
enum : int { AnswerOk = 1, AnswerCancel = 2 };

class FrontEnd {
public:
    virtual ~FrontEnd() = default;
    virtual const char* Name() const = 0;
    // The desktop the dialog is centred over, measured in the dialog's units.
    virtual Rect Desktop(const DialogWindow& window) = 0;
    // Creates the window for a dialog about to start (before its start-up code runs).
    virtual void Create(DialogWindow& window) = 0;
    // Something of the window changed; `controlId` names the control for Text and Focus.
    virtual void Changed(const DialogWindow& window, WindowChange what, int controlId) = 0;
    // Shows the window and delivers the user's actions until input.Ended().
    virtual void RunModalLoop(DialogWindow& window, DialogInput& input) = 0;
    virtual void Destroy(DialogWindow& window) = 0;
    // A modal message box over `owner` (may be null); answers the button pressed.
    virtual int MessageBox(const DialogWindow* owner, TStringView text,
                           TStringView caption, unsigned type) = 0;
};

// The front end the framework uses; null until the program sets one.
FrontEnd* CurrentFrontEnd();
void SetFrontEnd(FrontEnd* frontEnd);

// Front ends the program was built with.
struct FrontEndInfo {
    const char* name;
    const char* description;
    // Higher wins when the program chooses by itself among the usable ones.
    int autoPriority;
    // Whether it can run here (a terminal, a display); never called for an explicit choice.
    bool (*usable)();
    // Takes the arguments meant for this front end; null with a reason when they are bad.
    std::unique_ptr<FrontEnd> (*create)(const std::vector<std::string>& args, std::string* error);
    // Options it takes ("--press LIST"), consumed from the command line; each takes a value
    // unless it ends in '!'.
    std::vector<std::string> options;
};

struct FrontEndRegistrar {
    explicit FrontEndRegistrar(FrontEndInfo info);
};
const std::vector<FrontEndInfo>& RegisteredFrontEnds();

// The front end registered under `name`; null when none is.
const FrontEndInfo* FindFrontEnd(const std::string& name);
// Whether `option` is one the front end takes, and whether it takes a value.
bool TakesOption(const FrontEndInfo& info, const std::string& option, bool* hasValue);
// The front end the user did not name: one whose options were given, else the most
// capable one usable here; null when none is.
const FrontEndInfo* ChooseFrontEnd(const std::vector<std::string>& args);

}  // namespace afx
