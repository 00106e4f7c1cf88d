// A module that only has to load: it stands for a driver module whose file name is
// as long as the API library's presence check allows.
#include "windows.h"

extern "C" CE_MODULE_EXPORT BOOL WINAPI DllEntry(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
