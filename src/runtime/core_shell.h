// The core library's target-shell tools (clock tests, memory and stack figures, the
// LZO helpers, the assertion level, the throttler dump), registered once.
#pragma once

// 0, or -1 when the shell refused the table (a name taken by another function).
int CoreLibShellRegister();
