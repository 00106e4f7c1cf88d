// A module with no entry and no ordinal table.
#include "windows.h"

extern "C" CE_MODULE_EXPORT int PlainAnswer(void) { return 42; }
extern "C" int HiddenAnswer(void) { return 43; }  // not exported
