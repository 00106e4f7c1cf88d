// The driver's diagnostic console: every line asks one gate, which prints the banner
// before the first line after the driver was loaded.
#pragma once

// True when console output is enabled (after printing the banner if it is due).
bool ConsoleGate();

// One diagnostic line through the gate, printf-style, narrow text.
void ConsoleLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
