// Fuzzes the whole tape signal with the input as a tape file: open, render until the tape ends
// or a cap of samples, skip ahead bit by bit (cheaper than samples) to reach later chunks,
// render again, close.
//
// Beyond what the sanitizers catch, it checks that every sample is silence or a table value,
// that render never reports more than asked, and that once a tape has ended it stays ended.
#include <cstdlib>

#include "fuzz_input.h"
#include "signal/signal_state.h"
#include "signal/tape_signal.h"
#include "tape/uef_file.h"

namespace {

constexpr long kSampleCap = 1 << 16;  // per rendering stretch, about 1.5 s of sound
constexpr long kBitCap = 1 << 20;
constexpr int kLoudest = 30959;  // the one-cycle table's peak

// Renders up to cap samples; true when the tape ended on the way.
bool renderStretch(long cap) {
    int16_t block[kBlockSamples];
    for (long done = 0; done < cap;) {
        const int n = render(block, kBlockSamples);
        FUZZ_CHECK(n >= 0 && n <= kBlockSamples);
        for (int i = 0; i < n; ++i) FUZZ_CHECK(std::abs(block[i]) <= kLoudest);
        done += n;
        if (n < kBlockSamples) {
            FUZZ_CHECK(tapeSignal.tapeFile->hasWrapped());
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzInputFile input(".uef");
    const char* path = input.write(data, size);

    // Each input starts as the first tape after loading, so that a crash reproduces alone.
    closeTape();
    tapeSignal.phase = kBitPeriod;
    tapeSignal.waveTable = tapeSignal.tableOne;

    if (openTape(path)) {
        int16_t block[kBlockSamples];
        FUZZ_CHECK(render(block, kBlockSamples) == 0);
        closeTape();
        return 0;
    }
    if (!renderStretch(kSampleCap)) {
        for (long i = 0; i < kBitCap && !tapeSignal.tapeFile->hasWrapped(); ++i) {
            const int bit = nextBit();
            FUZZ_CHECK(bit == 0 || bit == 1);
        }
        if (!tapeSignal.tapeFile->hasWrapped()) renderStretch(kSampleCap);
    }
    if (tapeSignal.tapeFile->hasWrapped()) {
        int16_t block[kBlockSamples];
        FUZZ_CHECK(render(block, kBlockSamples) == 0);  // ended for good
        FUZZ_CHECK(tapeSignal.silent);
    }
    closeTape();
    return 0;
}
