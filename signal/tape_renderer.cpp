// Waveform renderer and tape control: opens the tape, and draws each bit of the bit stream as
// one bit period of a sine table, stepped by a 16.16 fixed-point phase accumulator.
#include <cmath>
#include <new>

#include "signal_state.h"
#include "tape_signal.h"
#include "tape/uef_file.h"

TapeSignalState tapeSignal;

namespace {

TapeSignalState& s = tapeSignal;

constexpr uint16_t kOneAmplitude = 23220;   // two cycles per period: 2400 Hz at 1200 periods/s
constexpr uint16_t kZeroAmplitude = 30960;  // one cycle per period: 1200 Hz

}  // namespace

// Opens path for a play, accepting versions 0.0 to 0.9. On failure the UefFile object stays,
// closed, for the next call. Each tape starts at the default rate.
bool openTape(const char* path) {
    if (s.tapeFile == nullptr) {
        s.tapeFile = new (std::nothrow) UefFile;
        if (s.tapeFile == nullptr) return true;
    }
    if (s.tapeFile->open(path, "r", 9, 0)) return true;
    s.baseRate = kDefaultBaseRate;
    s.firstChunkPending = true;
    advanceChunk();
    buildWaveTable(s.tableOne, 2, kOneAmplitude);
    buildWaveTable(s.tableZero, 1, kZeroAmplitude);
    return false;
}

void closeTape() {
    delete s.tapeFile;
    s.tapeFile = nullptr;
}

// Entry i is -amplitude * sin(i * cycles * pi / 32), truncated toward zero; pi and 1/32 are
// single-precision constants, the rest is double precision.
void buildWaveTable(int16_t* table, int cycles, uint16_t amplitude) {
    constexpr float kPi = 3.1415927f;
    constexpr float kEntryAngle = 0.03125f;
    for (int i = kTableEntries - 1; i >= 0; --i)
        table[i] = int16_t(int32_t(-double(amplitude) * std::sin(double(i * cycles) * kPi * kEntryAngle)));
}

// The next bit of the tape, moving on to the next chunk when the current one is used up.
int nextBit() {
    if (s.tapeFile == nullptr) return 1;
    while (s.chunkDone && !s.tapeFile->hasWrapped()) advanceChunk();
    // At the end of the tape no chunk has bits left; the bit is not heard (the output is silent).
    if (s.chunkDone || s.bitSource == nullptr) return 1;
    return s.bitSource();
}

// Writes up to count samples. Returns fewer at the end of the tape (the sample written when
// the tape ends is not counted), and 0 once it has ended or when no tape is open.
//
// Works a bit period at a time: the bit, the rate, silence and the end of the tape can change
// only when a bit is fetched, so each stretch of samples up to the next fetch is a plain loop
// of a table look-up and an add. The samples are the same as stepping one sample at a time.
int render(int16_t* out, int count) {
    if (count <= 0 || out == nullptr || s.tapeFile == nullptr || !s.tapeFile->isOpen()) return 0;
    const UefFile& file = *s.tapeFile;
    int written = 0;
    while (written < count) {
        if (s.phase >= kBitPeriod) {
            s.waveTable = nextBit() ? s.tableOne : s.tableZero;
            s.phase -= kBitPeriod;
        }
        const int32_t step = s.baseRate * kPhaseStepPerRate;
        // The sample at the current phase is written whatever the phase; the following ones
        // only while the phase stays inside the period.
        int run = count - written;
        if (s.phase >= kBitPeriod) {
            run = 1;
        } else if (step > 0) {
            const int64_t toPeriodEnd = (int64_t(kBitPeriod) - s.phase + step - 1) / step;
            if (toPeriodEnd < run) run = int(toPeriodEnd);
        }
        // The tape ended at this fetch: one more sample is written but not counted.
        const bool ended = file.hasWrapped();
        if (ended) run = 1;

        int32_t phase = s.phase;
        int16_t* o = out + written;
        int16_t* const end = o + run;
        if (s.silent) {
            for (; o != end; ++o) *o = 0, phase += step;
        } else {
            // The mask keeps the look-up inside the table whatever the state.
            const int16_t* const table = s.waveTable;
            for (; o != end; ++o) *o = table[(phase >> 16) & (kTableEntries - 1)], phase += step;
        }
        s.phase = phase;
        if (ended) return written;
        written += run;
    }
    return count;
}
