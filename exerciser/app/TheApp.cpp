// The program's one application object, constructed before the framework starts.
#include "Test.h"

CTestApp theApp;
