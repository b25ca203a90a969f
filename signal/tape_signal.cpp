// The tape signal's API in front of both engines: openTape opens the file with the edition's
// version limits and picks the engine once, by the tape's version; render and closeTape serve
// whichever plays.
#include "signal/tape_signal.h"

#include <memory>
#include <new>
#include <string>

#include "signal/csw_signal.h"
#include "signal/exact_engine.h"
#include "signal/signal_state.h"
#include "tape/uef_file.h"

namespace {

// What keepTapeStart kept: the signal as the open tape started, and how to open it again.
struct KeptStart {
    TapeSignalState state;
    std::string path;
    Edition edition = Edition::Design;
};
std::unique_ptr<KeptStart> keptStart;
std::string openedPath;  // of the tape openTape opened last
Edition openedEdition = Edition::Design;
// The CSW recording being played, when the open tape is one (archive edition only).
std::unique_ptr<CswSignal> recording;
bool playingRecording = false;

bool openRecording(const char* path) {
    if (recording == nullptr) {
        recording.reset(new (std::nothrow) CswSignal);
        if (recording == nullptr) return true;
    }
    // A recording that cannot be opened leaves no tape open either, as a UEF file that cannot.
    if (tapeSignal.tapeFile != nullptr) tapeSignal.tapeFile->close();
    std::string error;
    if (recording->open(path, error)) return true;
    recording->setStopFlag(tapeSignal.stopFlag);
    playingRecording = true;
    return false;
}

}  // namespace

void closeRecording() {
    playingRecording = false;
    if (recording != nullptr) recording->close();
}

void setRecordingStopFlag(const std::atomic<int32_t>* flag) {
    if (recording != nullptr) recording->setStopFlag(flag);
}

// On failure the UefFile object stays, closed, for the next call.
bool openTape(const char* path, Edition edition) {
    TapeSignalState& s = tapeSignal;
    closeRecording();
    if (edition == Edition::Archive && path != nullptr && csw::isCswFile(path)) {
        if (openRecording(path)) return true;
        openedPath = path;
        openedEdition = edition;
        return false;
    }
    if (s.tapeFile == nullptr) {
        s.tapeFile = new (std::nothrow) UefFile;
        if (s.tapeFile == nullptr) return true;
    }
    if (s.tapeFile->open(path, "r", highestMinor(edition), kHighestMajor)) return true;
    s.tapeFile->setStopFlag(s.stopFlag);
    s.exactEngine = (s.tapeFile->formatVersion() & 0xFF) >= kExactEngineMinor;
    if (s.exactEngine) {
        exact::startExactTape(s, path);
    } else {
        startDesignTape(s);
    }
    openedPath = path;
    openedEdition = edition;
    return false;
}

bool openTape(const char* path) { return openTape(path, Edition::Design); }

int render(int16_t* out, int count) {
    TapeSignalState& s = tapeSignal;
    if (playingRecording) return recording->render(out, count);
    if (count <= 0 || out == nullptr || s.tapeFile == nullptr || !s.tapeFile->isOpen()) return 0;
    return s.exactEngine ? exact::renderExact(s, out, count) : renderDesign(s, out, count);
}

uint64_t skipSamples(uint64_t count) {
    TapeSignalState& s = tapeSignal;
    if (playingRecording) return recording->skip(count);
    if (count == 0 || s.tapeFile == nullptr || !s.tapeFile->isOpen()) return 0;
    return s.exactEngine ? exact::skipExact(s, count) : skipDesign(s, count);
}

// The whole state is kept: also what a tape before this one left in the design's renderer (its
// phase and wave), which the first samples of this one depend on.
bool keepTapeStart() {
    if (playingRecording) {
        if (keptStart == nullptr) {
            keptStart.reset(new (std::nothrow) KeptStart);
            if (keptStart == nullptr) return true;
        }
        keptStart->path = openedPath;
        keptStart->edition = openedEdition;
        return false;
    }
    if (tapeSignal.tapeFile == nullptr || !tapeSignal.tapeFile->isOpen()) return true;
    if (keptStart == nullptr) {
        keptStart.reset(new (std::nothrow) KeptStart);
        if (keptStart == nullptr) return true;
    }
    keptStart->state = tapeSignal;
    keptStart->path = openedPath;
    keptStart->edition = openedEdition;
    return false;
}

bool rewindTape() {
    TapeSignalState& s = tapeSignal;
    if (playingRecording) return keptStart == nullptr || recording->rewind();
    if (keptStart == nullptr || s.tapeFile == nullptr || !s.tapeFile->isOpen()) return true;
    UefFile* const file = s.tapeFile;
    const std::atomic<int32_t>* const flag = s.stopFlag;
    s = keptStart->state;
    s.tapeFile = file;
    s.stopFlag = flag;
    if (file->open(keptStart->path.c_str(), "r", highestMinor(keptStart->edition), kHighestMajor)) return true;
    file->setStopFlag(flag);
    return false;
}
