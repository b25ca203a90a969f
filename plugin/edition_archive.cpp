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

// What a measured tape tells the player: its length, and the short title chunk's text when the
// tape has one that says anything (the first such chunk).
struct TapeFacts {
    TapeMeasure measure;  // totals only: the chunks are looked at as they are measured, not kept
    std::string title;
};
// Measures path as this edition plays it; false when it is no tape or one the edition refuses.
// The title is the name part when the tape has no short title.
bool measured(const char* path, TapeFacts& facts) {
    bool titled = false;
    const bool failed = measureTape(path, kModuleEdition, facts.measure, [&](const MeasuredChunk& chunk) {
        if (titled || chunk.id != uef::kShortTitleChunk) return;
        titled = true;
        if (chunk.text.find_first_not_of(' ') != std::string::npos) facts.title = chunk.text;
    });
    if (facts.title.empty()) facts.title = namePart(path);
    return !failed && facts.measure.refusal.empty();
}

}  // namespace

const char* preparePlay(const char* path) {
    TapeFacts facts;
    played = PlayedTape();
    played.title = namePart(path);
    if (measured(path, facts)) {
        played.lengthMs = lengthOf(facts.measure);
        played.title = facts.title;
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
    TapeFacts facts;
    const bool tape = measured(file, facts);
    if (lengthMs != nullptr) *lengthMs = tape ? lengthOf(facts.measure) : kUnknownLengthMs;
    if (title != nullptr) copyTitle(title, tape ? facts.title.c_str() : namePart(file));
}

int InfoBox(const char*, HWND) { return 0; }

int GetLength() { return played.lengthMs; }

// Taken by the decode thread at its next turn; a time before the start is the start.
void SetOutputTime(int timeMs) {
    if (playback.decodeThread == platform::kNoThread) return;
    playback.seekRequestMs = timeMs < 0 ? 0 : timeMs;
}
