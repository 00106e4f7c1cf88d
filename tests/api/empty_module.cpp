// A module that only has to load: it stands for a driver module whose file name is
// as long as the API library's presence check allows.
#include "windows.h"

extern "C" __attribute__((visibility("default"))) BOOL DllEntry(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
