// The program's icon files: 16-colour images kept as text, so that they can be read and
// edited without a paint program. One line each:
//
//     IMAGE <width> <height> <colours>
//     COLOR <character> <RRGGBB>      one per colour, in palette order
//     ROW <one character per pixel>   one per row, from the top
//     END
//
// Blank lines and lines starting with '#' are ignored. exerciser/res/icon_to_ico.py reads
// the same form for the Win32 build.
#pragma once

#include <string>

#include "resources.h"

namespace afx {

// Appends the file's images to `group`. On failure answers false with
// "<file>:<line>: <reason>" in `error`.
bool ReadIconFile(const EmbeddedFile& file, IconGroup* group, std::string* error);

}  // namespace afx
