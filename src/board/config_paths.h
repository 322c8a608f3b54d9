// Paths of the configuration folders on the SD card.
#pragma once

// Writes "/sd0:0/Config/Keyboard" (the keyboard-layout folder) into buffer (at least
// 32 bytes). Returns buffer.
char* GetKeyboardLayoutDirPath(char* buffer);
