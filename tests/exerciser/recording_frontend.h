// A front end for tests: runs a script of user actions against the dialog and records
// what the framework asked of it (text changes in order, message boxes, placement).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "frontend.h"

namespace exertest {

class RecordingFrontEnd : public afx::FrontEnd {
public:
    using Script = std::function<void(afx::DialogWindow&, afx::DialogInput&)>;

    struct MessageBoxShown {
        std::u16string text, caption;
        unsigned type;
    };

    Script script;  // runs inside the modal loop; the loop then ends the dialog with Escape
    afx::Rect desktop{0, 0, 400, 300};

    std::vector<int> textChanges;  // control ids, in the order their texts were set
    std::vector<MessageBoxShown> messageBoxes;
    int creates = 0, destroys = 0, iconChanges = 0, placements = 0;
    bool loopRan = false;

    const char* Name() const override { return "recording"; }
    afx::Rect Desktop(const afx::DialogWindow&) override { return desktop; }
    void Create(afx::DialogWindow&) override { ++creates; }
    void Changed(const afx::DialogWindow&, afx::WindowChange what, int id) override {
        if (what == afx::WindowChange::Text) textChanges.push_back(id);
        if (what == afx::WindowChange::Icons) ++iconChanges;
        if (what == afx::WindowChange::Placement) ++placements;
    }
    void RunModalLoop(afx::DialogWindow& window, afx::DialogInput& input) override {
        loopRan = true;
        if (script) script(window, input);
        if (!input.Ended()) input.Cancel();
    }
    void Destroy(afx::DialogWindow&) override { ++destroys; }
    int MessageBox(const afx::DialogWindow*, std::u16string_view text, std::u16string_view caption,
                   unsigned type) override {
        messageBoxes.push_back({std::u16string(text), std::u16string(caption), type});
        return afx::AnswerOk;
    }
};

// The text of a control of an open window, as 8-bit text.
inline std::string TextOf(const afx::DialogWindow& window, int id) {
    const afx::WindowControl* c = window.Find(id);
    return c ? afx::Narrow(c->text) : std::string("<no control>");
}

}  // namespace exertest
