// The module as designed: UEF 0.0 to 0.9, by the design's interpreter. No lengths (0 while
// playing, the file's size read as samples in the playlist), no seeking, no boxes.
#include <cstring>

#include "module_edition.h"
#include "module_record.h"
#include "playback.h"

const Edition kModuleEdition = Edition::Design;
char moduleDescription[] = "Cassabel v0.9 (29/10/2006)";
char fileExtensions[] = "UEF\0UEF Tape Image (*.UEF)\0";
const int kSeekable = 0;

namespace {

// The file's size read as 16-bit mono samples at 44100 Hz: 88.2 bytes a millisecond.
constexpr uint32_t kBytesPerTenMs = kSampleRate * kChannels * (kBitsPerSample / 8) / 100;
static_assert(kBytesPerTenMs * 100 == kSampleRate * kChannels * (kBitsPerSample / 8), "whole bytes per 10 ms");

}  // namespace

const char* preparePlay(const char* path) { return path; }
void endPlay() {}

void Config(HWND parent) { platform::messageBox(parent, "No configuration", "Configuration"); }

void Init() {}

// With no file (null or empty) the question is about the tape being played: length 0, title
// from the current path. Otherwise the length is the file's size read as 16-bit mono samples,
// or -1000 when the file cannot be opened; the title is filled in either way.
void GetFileInfo(const char* file, char* title, int* lengthMs) {
    if (file == nullptr || *file == '\0') {
        if (lengthMs != nullptr) *lengthMs = 0;
        if (title != nullptr) copyTitle(title, namePart(playback.currentPath));
        return;
    }
    if (lengthMs != nullptr) {
        *lengthMs = kUnknownLengthMs;
        uint32_t size = 0;
        // Unsigned 32-bit arithmetic: the product wraps for files above 429 MB.
        if (!platform::fileSize(file, size)) *lengthMs = int(size * 10u / kBytesPerTenMs);
    }
    if (title != nullptr) copyTitle(title, namePart(file));
}

int InfoBox(const char*, HWND) { return 0; }

int GetLength() { return 0; }

void SetOutputTime(int) {}
