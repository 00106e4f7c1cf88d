/*
 * Writes a DesktopDump as text, one keyword per line, with rectangles as "x y cx cy". The file is
 * written under path.tmp and renamed over path.
 */
#include "desktop_dump.h"

#include <cstdio>
#include <fstream>

namespace afx::desktop {
namespace {

// A rectangle as four space-separated numbers, the shape every rect line uses.
std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << r.x << " " << r.y << " " << r.cx << " " << r.cy;
}

void WriteWindow(std::ostream& out, const DumpedWindow& w) {
    out << "caption \"" << w.caption << "\"\n";
    out << "window " << w.window << "\n";
    out << "client " << w.client << "\n";
    out << "captionbar " << w.captionBar << "\n";
    if (w.captionOk) out << "captionok " << *w.captionOk << "\n";
    // The icons line is always written; with no icons it is the bare keyword.
    out << "icons";
    for (const std::string& s : w.icons) out << " " << s;
    out << "\n";
    out << "focus " << w.focus << "\n";
    // Each control gives its id, its kind as "button" or "static", its rectangle and its quoted
    // text.
    for (const DumpedControl& c : w.controls)
        out << "control " << c.id << " " << (c.button ? "button" : "static") << " " << c.rect << " \"" << c.text
            << "\"\n";
}

void WriteMessageBox(std::ostream& out, const DumpedMessageBox& box) {
    out << "messagebox " << box.window << " \"" << box.caption << "\" \"" << box.text << "\"\n";
    out << "messagebox-ok " << box.ok << "\n";
}

}  // namespace

void WriteDump(const std::string& path, const DesktopDump& dump) {
    const std::string tmp = path + ".tmp";
    {
        // trunc empties a temporary file left by an earlier write; the enclosing block closes the
        // stream, flushing it before the rename.
        std::ofstream out(tmp, std::ios::trunc);
        out << "seq " << dump.seq << "\n";
        out << "actions " << dump.actions << "\n";
        out << "state " << dump.state << "\n";
        out << "base " << dump.baseX << " " << dump.baseY << "\n";
        out << "font " << dump.fontName << " " << dump.fontSize << "\n";
        out << "screen " << dump.screen << "\n";
        // The window and message box lines appear only when those are present, so a dump can end
        // at the screen line.
        if (dump.window) WriteWindow(out, *dump.window);
        if (dump.messageBox) WriteMessageBox(out, *dump.messageBox);
    }
    std::rename(tmp.c_str(), path.c_str());
}

}  // namespace afx::desktop
