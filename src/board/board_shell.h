// The board's maintenance and test commands in the target shell.
#pragma once

// Registers them once (later calls do nothing). 0, or -1 when the shell refused one.
int sysBoardShellRegister();
