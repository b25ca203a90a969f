// The module record handed to the player, and the callbacks that are not about playback.
#pragma once

#include "platform/platform.h"

extern In_Module inModule;

// The module's one export: the same static record on every call.
CASSABEL_EXPORT In_Module* winampGetInModule2();

void Config(HWND parent);
void About(HWND parent);
void Init();
void Quit();
void GetFileInfo(const char* file, char* title, int* lengthMs);
int InfoBox(const char* file, HWND parent);
int IsOurFile(const char* file);
