// Dialog units to pixels, as the platform's dialog manager converts them: every dialog
// unit is converted with the base units of the template's font (a quarter of its average
// character width across, an eighth of its height down).
#pragma once

#include <FL/Enumerations.H>

#include "frontend.h"

namespace afx::desktop {

// a * b / c rounded to the nearest integer, as the platform's MulDiv rounds.
int MulDiv(int a, int b, int c);

// The classic dialog colours.
extern const Fl_Color kFace;
extern const Fl_Color kCaption;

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

// The metrics of the template's font; the display must be open.
Metrics MeasureFont(const DialogTemplate& tmpl);

}  // namespace afx::desktop
