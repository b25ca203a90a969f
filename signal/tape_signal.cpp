// The tape signal's API in front of both engines: openTape opens the file with the edition's
// version limits and picks the engine once, by the tape's version; render and closeTape serve
// whichever plays.
#include "signal/tape_signal.h"

#include <new>
#include <string>

#include "signal/exact_engine.h"
#include "signal/signal_state.h"
#include "tape/uef_file.h"

// On failure the UefFile object stays, closed, for the next call.
bool openTape(const char* path, Edition edition) {
    TapeSignalState& s = tapeSignal;
    if (s.tapeFile == nullptr) {
        s.tapeFile = new (std::nothrow) UefFile;
        if (s.tapeFile == nullptr) return true;
    }
    if (s.tapeFile->open(path, "r", highestMinor(edition), kHighestMajor)) return true;
    s.tapeFile->setStopFlag(s.stopFlag);
    s.exactEngine = (s.tapeFile->formatVersion() & 0xFF) >= kExactEngineMinor;
    if (s.exactEngine) {
        exact::startExactTape(path);
    } else {
        startDesignTape();
    }
    return false;
}

bool openTape(const char* path) { return openTape(path, Edition::Design); }

int render(int16_t* out, int count) {
    const TapeSignalState& s = tapeSignal;
    if (count <= 0 || out == nullptr || s.tapeFile == nullptr || !s.tapeFile->isOpen()) return 0;
    return s.exactEngine ? exact::renderExact(out, count) : renderDesign(out, count);
}
