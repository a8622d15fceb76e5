// internal.h: what the parts of the Windows layer share and the core never sees.
#pragma once

#include "../win32.h"

// Registers the console control handler that turns the first interrupt into a request to stop
// the run (interrupt.cpp); part of PlatformStartUp.
void CatchConsoleEvents(void);
