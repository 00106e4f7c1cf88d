#include "desktop_metrics.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cmath>

namespace afx::desktop {
namespace {

// The screen the dialog manager assumes for point sizes.
constexpr int kPixelsPerInch = 96;

}  // namespace

const Fl_Color kFace = fl_rgb_color(192, 192, 192);
const Fl_Color kCaption = fl_rgb_color(0, 0, 128);

int MulDiv(int a, int b, int c) {
    long long p = static_cast<long long>(a) * b;
    return static_cast<int>((p >= 0 ? p + c / 2 : p - c / 2) / c);
}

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

}  // namespace afx::desktop
