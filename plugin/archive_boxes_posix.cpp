// The boxes where the system has no windows: the module's host (the command-line player) shows
// what a tape holds and takes the loading aids itself.
#include <cstring>

#include "deck/text.h"
#include "plugin/archive_boxes.h"

std::string pathText(const char* path) { return tapeText(reinterpret_cast<const uint8_t*>(path), std::strlen(path)); }

void showInfoBox(const InfoBoxContent&, HWND, const std::function<void(int ms)>&) {}

bool showConfigBox(HWND, LoadingAids&, bool&) { return false; }
