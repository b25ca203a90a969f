// The module record handed to the player, and the callbacks that are not about playback.
#pragma once

#include "platform/platform.h"

extern In_Module inModule;

// The module's one export: the same static record on every call, which is also handed to
// playback (servePlayer) as the record whose player fields the plays use.
CASSABEL_EXPORT In_Module* winampGetInModule2();

void Config(HWND parent);
void About(HWND parent);
void Init();
void Quit();
void GetFileInfo(const char* file, char* title, int* lengthMs);
int InfoBox(const char* file, HWND parent);
int IsOurFile(const char* file);

constexpr int kTitleChars = 259;  // title buffer: a file name and its terminator
constexpr int kUnknownLengthMs = -1000;
// The text after the last path separator, or the whole path when it has none.
const char* namePart(const char* path);
// Copies at most kTitleChars characters and a terminator.
void copyTitle(char* title, const char* name);
