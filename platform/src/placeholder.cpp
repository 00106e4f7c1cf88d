// Placeholder until the platform layer lands.
#include "windows.h"
