// The same file compiled as C++.
#include "windows_h_alone.c"
