// The dump file (--dump FILE): what the window shows, for tests and scripts that read
// texts and rectangles instead of the screen. The front end fills a DesktopDump after
// every change has been drawn; WriteDump writes it aside and renames it over the file,
// so that a reader never sees half of it. docs/desktop.md lists the lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frontend.h"

namespace afx::desktop {

struct DumpedControl {
    int id = 0;
    bool button = false;
    Rect rect;  // client-area pixels
    std::string text;
};

// The dialog's window, in screen pixels.
struct DumpedWindow {
    std::string caption;
    Rect window, client, captionBar;
    std::optional<Rect> captionOk;
    std::vector<std::string> icons;  // "32x32", ...
    int focus = 0;
    std::vector<DumpedControl> controls;  // template order
};

struct DumpedMessageBox {
    std::string caption, text;
    Rect window, ok;
};

struct DesktopDump {
    unsigned seq = 0;
    unsigned actions = 0;  // user actions handled so far: a reader waits for this to grow
    const char* state = "created";
    int baseX = 0, baseY = 0;
    std::string fontName;
    int fontSize = 0;
    Rect screen;
    std::optional<DumpedWindow> window;
    std::optional<DumpedMessageBox> messageBox;
};

void WriteDump(const std::string& path, const DesktopDump& dump);

}  // namespace afx::desktop
