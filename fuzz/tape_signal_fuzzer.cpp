// Fuzzes the whole tape signal with the input as a tape file, in both editions: open, render
// until the tape ends or a cap of samples, skip ahead (bit by bit, or pulse by pulse in the exact
// engine; cheaper than samples) to reach later chunks, render again, close. Then the measuring
// pass over the same file.
//
// Beyond what the sanitizers catch, it checks that every sample is silence or a table value,
// that render never reports more than asked, that once a tape has ended it stays ended, and
// that the measuring pass counts the samples of a tape that played out as render wrote them.
#include <cstdlib>

#include "fuzz_input.h"
#include "signal/exact_engine.h"
#include "signal/signal_state.h"
#include "signal/tape_measure.h"
#include "signal/tape_signal.h"
#include "tape/csw_file.h"
#include "tape/uef_file.h"

namespace {

constexpr long kSampleCap = 1 << 16;  // per rendering stretch, about 1.5 s of sound
constexpr long kSkipCap = 1 << 20;    // bits or pulses skipped
constexpr int kLoudest = 30960;       // the f tone's peak

// Renders up to cap samples, adding them to total; true when the tape ended on the way.
bool renderStretch(long cap, long& total) {
    int16_t block[kBlockSamples];
    for (long done = 0; done < cap;) {
        const int n = render(block, kBlockSamples);
        FUZZ_CHECK(n >= 0 && n <= kBlockSamples);
        for (int i = 0; i < n; ++i) FUZZ_CHECK(std::abs(block[i]) <= kLoudest);
        done += n;
        total += n;
        if (n < kBlockSamples) return true;
    }
    return false;
}

bool ended() { return tapeSignal.exactEngine ? exact::exactSignal.ended : tapeSignal.tapeFile->hasWrapped(); }

// Moves on without drawing: bit by bit in the design's interpreter, pulse by pulse in the exact
// engine.
void skipAhead() {
    for (long i = 0; i < kSkipCap && !ended(); ++i) {
        if (tapeSignal.exactEngine) {
            exact::exactSignal.nextSample = exact::exactSignal.pulseEnd;
            exact::nextPulse();
        } else {
            const int bit = nextBit();
            FUZZ_CHECK(bit == 0 || bit == 1);
        }
    }
}

void playIn(const char* path, Edition edition) {
    // A CSW recording plays through its own source, which the CSW target drives.
    if (edition == Edition::Archive && csw::isCswFile(path)) return;
    // Each input starts as the first tape after loading, so that a crash reproduces alone.
    closeTape();
    tapeSignal.phase = kBitPeriod;
    tapeSignal.waveTable = tapeSignal.tableOne;

    if (openTape(path, edition)) {
        int16_t block[kBlockSamples];
        FUZZ_CHECK(render(block, kBlockSamples) == 0);
        TapeMeasure measure;
        FUZZ_CHECK(measureTape(path, edition, measure) || !measure.refusal.empty());
        closeTape();
        return;
    }
    const bool exactEngine = tapeSignal.exactEngine;
    long total = 0;
    if (renderStretch(kSampleCap, total)) {
        // A short tape: measured whole (a long one could take the pass long).
        TapeMeasure measure;
        FUZZ_CHECK(!measureTape(path, edition, measure) && measure.refusal.empty());
        FUZZ_CHECK(measure.exactEngine == exactEngine);
        FUZZ_CHECK(uint64_t(total) == measure.totalSamples);
    } else {
        skipAhead();
        if (!ended()) renderStretch(kSampleCap, total);
    }
    if (ended()) {
        int16_t block[kBlockSamples];
        FUZZ_CHECK(render(block, kBlockSamples) == 0);  // ended for good
        if (!tapeSignal.exactEngine) FUZZ_CHECK(tapeSignal.silent);
    }
    closeTape();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzInputFile input(".uef");
    const char* path = input.write(data, size);
    playIn(path, Edition::Design);
    playIn(path, Edition::Archive);
    return 0;
}
