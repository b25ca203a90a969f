// The archive edition: UEF 0.0 to 0.9 as designed, 0.10 and higher minors with the exact engine;
// true lengths from the measuring pass, seeking, the tape's catalogue in the information box,
// and loading aids from the configuration box.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "deck/catalogue.h"
#include "deck/loading_aids.h"
#include "module_edition.h"
#include "module_record.h"
#include "platform/settings_file.h"
#include "playback.h"
#include "plugin/archive_boxes.h"
#include "plugin/archive_settings.h"
#include "signal/tape_measure.h"
#include "tape/csw_file.h"

const Edition kModuleEdition = Edition::Archive;
char moduleDescription[] = "Cassabel v0.9 archive edition (UEF 0.10)";
// CSW recordings too.
char fileExtensions[] = "UEF\0UEF Tape Image (*.UEF)\0CSW\0CSW Recording (*.CSW)\0";
const int kSeekable = 1;

namespace {

// The tape being played, as the player's thread learnt it at Play.
struct PlayedTape {
    unsigned serial = 0;  // counts the plays, so that a box knows whether its tape still plays
    int lengthMs = 0;
    std::string title;
    TapeTimes times;      // what it plays (the aided copy, when there is one)
    std::string path;     // the file it plays: the tape, or the aided copy
    bool measured = false;  // times, length and title are known
    bool tried = false;     // the tape was measured, whatever came of it
    LoadingAids aids;     // the aids it plays with
    std::unique_ptr<AidedTape> copy;  // the loading aids' rewritten copy, while it plays
};
PlayedTape played;

int lengthOf(uint64_t samples) { return int(samples * 1000 / kSampleRate); }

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
    const bool failed = measureTape(
        path, kModuleEdition, facts.measure,
        [&](const MeasuredChunk& chunk) {
            if (titled || chunk.id != uef::kShortTitleChunk) return;
            titled = true;
            if (chunk.text.find_first_not_of(' ') != std::string::npos) facts.title = chunk.text;
        },
        ParityPlay::Origin, ChunkTexts{false, 0, true});
    if (facts.title.empty()) facts.title = namePart(path);
    return !failed && facts.measure.refusal.empty();
}

bool isPlaying(unsigned serial) {
    return playback.decodeThread != platform::kNoThread && played.serial == serial;
}

// Measures the tape being played for its length and title, once: at Play when the aids need its
// times, else when the player first asks (a play from the command line never does, so it starts
// without a pass over the tape). False when it is no tape this edition plays.
bool measurePlayed() {
    if (played.tried) return played.measured;
    played.tried = true;
    TapeFacts facts;
    if (played.path.empty() || !measured(played.path.c_str(), facts)) return false;
    const TapeMeasure& measure = facts.measure;
    played.times = TapeTimes{measure.totalSamples, measure.parityswapped, measure.parityReason};
    played.measured = true;
    played.lengthMs = lengthOf(measure.totalSamples);
    played.title = facts.title;
    return true;
}

}  // namespace

// With loading aids the play is of a rewritten copy, made as the command line makes it for the
// same aids; a copy that cannot be made fails the play, as the command line fails, rather than
// play the tape otherwise than asked. The square wave, when set, is drawn by the decode thread.
const char* preparePlay(const char* path) {
    try {
        const unsigned serial = played.serial + 1;
        played.copy.reset();
        played = PlayedTape();
        played.serial = serial;
        played.title = namePart(path);
        played.path = path;
        playback.squareWave = playSquareWave();
        played.aids = playAids();
        const LoadingAids& aids = played.aids;
        // A recording plays as it was recorded: the aids rewrite UEF chunks.
        if (!aids.rewritesTape() || csw::isCswFile(path)) return path;
        if (!measurePlayed()) return path;  // Play finds out what is wrong with it
        played.copy.reset(new AidedTape);
        std::string error;
        if (played.copy->make(path, played.times, aids, true, error)) {
            played.copy.reset();
            return nullptr;
        }
        played.times = played.copy->times();
        played.lengthMs = lengthOf(played.times.totalSamples);
        played.path = played.copy->path();
        return played.copy->path().c_str();
    } catch (const std::bad_alloc&) {
        played.copy.reset();
        return nullptr;
    }
}

void endPlay() { played.copy.reset(); }

void Config(HWND parent) {
    LoadingAids aids = playAids();
    bool square = playSquareWave();
    if (!showConfigBox(parent, aids, square)) return;
    setPlayAids(aids);
    setPlaySquareWave(square);
    const std::string path = platform::settingsPath();
    if (writeSettings(path, aids, square))
        platform::messageBox(parent,
                             ("The loading aids hold until the player closes: they could not be kept in " + path).c_str(),
                             "Configuration");
}

// The settings file beside the module, on Windows; on POSIX systems the command line gives the
// aids itself and the module plays tapes as they are written.
void Init() { readSettings(platform::settingsPath()); }

// With no file (null or empty) the question is about the tape being played. Otherwise the tape
// is measured, on a signal state of the pass's own, so a play on the decode thread goes on
// undisturbed: its length, or -1000 for a file that is no tape this edition plays.
void GetFileInfo(const char* file, char* title, int* lengthMs) {
    if (file == nullptr || *file == '\0') {
        if (playback.currentPath[0] != '\0') measurePlayed();
        if (lengthMs != nullptr) *lengthMs = played.lengthMs;
        if (title != nullptr) copyTitle(title, playback.currentPath[0] != '\0' ? played.title.c_str() : "");
        return;
    }
    TapeFacts facts;
    const bool tape = measured(file, facts);
    if (lengthMs != nullptr) *lengthMs = tape ? lengthOf(facts.measure.totalSamples) : kUnknownLengthMs;
    if (title != nullptr) copyTitle(title, facts.title.c_str());
}

// The tape of file (the one being played when file is null or empty), with the times of the
// play when it is the tape being played: a double-click on a file seeks to its start.
int InfoBox(const char* file, HWND parent) {
    try {
        const bool current = file == nullptr || *file == '\0' || std::strcmp(file, playback.currentPath) == 0;
        const bool playing = current && playback.decodeThread != platform::kNoThread && measurePlayed();
        const char* path = file == nullptr || *file == '\0' ? playback.currentPath : file;
        if (*path == '\0') return 0;
        const std::string tape = path;
        InfoBoxContent content = infoBoxContent(tape, pathText(tape.c_str()), playing ? played.aids : playAids(),
                                                playing ? played.copy.get() : nullptr);
        content.seeks = playing;
        const unsigned serial = played.serial;
        showInfoBox(content, parent, [serial](int ms) {
            if (isPlaying(serial)) SetOutputTime(ms);
        });
    } catch (const std::bad_alloc&) {
    }
    return 0;
}

int GetLength() {
    if (playback.decodeThread != platform::kNoThread) measurePlayed();
    return played.lengthMs;
}

// Taken by the decode thread at its next turn; a time before the start is the start.
void SetOutputTime(int timeMs) {
    if (playback.decodeThread == platform::kNoThread) return;
    playback.seekRequestMs = timeMs < 0 ? 0 : timeMs;
}
