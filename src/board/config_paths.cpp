// The configuration paths of flash_fs.h, in an object of their own: the settings code
// uses them without the file system's update work.
#include "board/flash_fs.h"

#include <cstdio>
#include <cstring>

void GetFactParamsDirPath(char* buffer, const char* name) { std::sprintf(buffer, "/sd0:0/Config/%s", name); }
void GetKeyboardLayoutDirPath(char* buffer) { std::strcpy(buffer, "/sd0:0/Config/Keyboard"); }
void GetOemProfileDirPath(char* buffer) { std::strcpy(buffer, "/sd0:0/Config/Profile/oem.def"); }
void GetCamDefDirPathNoFile(char* buffer) { std::strcpy(buffer, "/sd0:0/Config/Camdefs"); }
void GetCamDefDirPath(char* buffer, const char* name) { std::sprintf(buffer, "/sd0:0/Config/Camdefs/%s", name); }
void GetAcqCfgDirPath(char* buffer, const char* name) { std::sprintf(buffer, "/sd0:0/Config/Focus/%s", name); }
void GetGDDDirPath(char* buffer, const char* name) { std::sprintf(buffer, "/sd0:0/Config/GDD/%s", name); }
