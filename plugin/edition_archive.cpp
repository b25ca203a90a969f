// The archive edition: UEF 0.0 to 0.9 as designed, 0.10 and higher minors with the exact engine;
// true lengths from the measuring pass, and seeking.
#include <string>

#include "module_edition.h"
#include "module_record.h"
#include "playback.h"
#include "signal/tape_measure.h"

const Edition kModuleEdition = Edition::Archive;
char moduleDescription[] = "Cassabel v0.9 archive edition (UEF 0.10)";
const int kSeekable = 1;

namespace {

// The tape being played, as the player's thread learnt it at Play.
struct PlayedTape {
    int lengthMs = 0;
    std::string title;
};
PlayedTape played;

int lengthOf(const TapeMeasure& measure) { return int(measure.totalSamples * 1000 / kSampleRate); }

// The short title chunk's text, when the tape has one that says anything; else the name part.
std::string titleOf(const TapeMeasure& measure, const char* path) {
    for (const MeasuredChunk& chunk : measure.chunks) {
        if (chunk.id != uef::kShortTitleChunk) continue;
        if (chunk.text.find_first_not_of(' ') != std::string::npos) return chunk.text;
        break;
    }
    return namePart(path);
}

// Measures path as this edition plays it; false when it is no tape or one the edition refuses.
bool measured(const char* path, TapeMeasure& measure) {
    return !measureTape(path, kModuleEdition, measure) && measure.refusal.empty();
}

}  // namespace

const char* preparePlay(const char* path) {
    TapeMeasure measure;
    played = PlayedTape();
    played.title = namePart(path);
    if (measured(path, measure)) {
        played.lengthMs = lengthOf(measure);
        played.title = titleOf(measure, path);
    }
    return path;
}

void endPlay() {}

void Config(HWND parent) { platform::messageBox(parent, "No configuration", "Configuration"); }

void Init() {}

// With no file (null or empty) the question is about the tape being played. Otherwise the tape
// is measured, on a signal state of the pass's own, so a play on the decode thread goes on
// undisturbed: its length, or -1000 for a file that is no tape this edition plays.
void GetFileInfo(const char* file, char* title, int* lengthMs) {
    if (file == nullptr || *file == '\0') {
        if (lengthMs != nullptr) *lengthMs = played.lengthMs;
        if (title != nullptr) copyTitle(title, playback.currentPath[0] != '\0' ? played.title.c_str() : "");
        return;
    }
    TapeMeasure measure;
    const bool tape = measured(file, measure);
    if (lengthMs != nullptr) *lengthMs = tape ? lengthOf(measure) : kUnknownLengthMs;
    if (title != nullptr) copyTitle(title, tape ? titleOf(measure, file).c_str() : namePart(file));
}

int InfoBox(const char*, HWND) { return 0; }

int GetLength() { return played.lengthMs; }

// Taken by the decode thread at its next turn; a time before the start is the start.
void SetOutputTime(int timeMs) {
    if (playback.decodeThread == platform::kNoThread) return;
    playback.seekRequestMs = timeMs < 0 ? 0 : timeMs;
}
