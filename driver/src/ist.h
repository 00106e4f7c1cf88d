// The interrupt service thread: one servicing pass per signalled interrupt.
#pragma once

#include "windows.h"

DWORD WINAPI IstMain(LPVOID unused);

// Lets a suspended IST run; a running IST is unaffected.
void IstResume();
