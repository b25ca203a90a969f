// Waveform renderer and tape control: starts and closes a tape, and draws each bit of the bit
// stream as one bit period of a sine table, stepped by a 16.16 fixed-point phase accumulator.
#include <algorithm>
#include <climits>
#include <cmath>

// Where the processor may have AVX-512BW, the stretches are drawn 32 samples at a time
// (drawStretchWide); the Windows build keeps to the plain loop.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define CASSABEL_WIDE_DRAW 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define CASSABEL_WIDE_DRAW 0
#endif

#include "signal_state.h"
#include "tape_signal.h"
#include "tape/uef_file.h"

TapeSignalState tapeSignal;

namespace {

constexpr uint16_t kOneAmplitude = 23220;   // two cycles per period: 2400 Hz at 1200 periods/s
constexpr uint16_t kZeroAmplitude = 30960;  // one cycle per period: 1200 Hz

}  // namespace

// Prepares the tape just opened in tapeFile for the design's interpreter. Each tape starts at
// the default rate. The first tape chunk is looked for by the first fetch (designStretch): a
// file may have to be inflated for a long way before it, and the thread that renders can be
// asked to stop on the way, while the caller of openTape could not.
void startDesignTape(TapeSignalState& s) {
    s.baseRate = kDefaultBaseRate;
    s.firstChunkPending = true;
    s.chunkDone = true;
    buildWaveTable(s.tableOne, 2, kOneAmplitude);
    buildWaveTable(s.tableZero, 1, kZeroAmplitude);
}

void closeTape() {
    closeRecording();
    delete tapeSignal.tapeFile;
    tapeSignal.tapeFile = nullptr;
}

void setTapeStopFlag(const std::atomic<int32_t>* flag) {
    tapeSignal.stopFlag = flag;
    setRecordingStopFlag(flag);
    if (tapeSignal.tapeFile != nullptr) tapeSignal.tapeFile->setStopFlag(flag);
}

// Entry i is -amplitude * sin(i * cycles * pi / 32), truncated toward zero; pi and 1/32 are
// single-precision constants, the rest is double precision.
void buildWaveTable(int16_t* table, int cycles, uint16_t amplitude) {
    constexpr float kPi = 3.1415927f;
    constexpr float kEntryAngle = 0.03125f;
    for (int i = kTableEntries - 1; i >= 0; --i)
        table[i] = int16_t(int32_t(-double(amplitude) * std::sin(double(i * cycles) * kPi * kEntryAngle)));
}

// The next bit of the tape, moving on to the next chunk when the current one is used up. Once
// the tape has ended the last chunk's bit source is still asked: that bit picks the waveform
// that the next tape starts with. 1 when there is no source (no tape chunk yet) or no open tape.
namespace {

inline int fetchBit(TapeSignalState& s) {
    if (s.tapeFile == nullptr || !s.tapeFile->isOpen()) return 1;
    while (s.chunkDone && !s.tapeFile->hasWrapped()) advanceChunk(s);
    return s.bitSource != nullptr ? s.bitSource(s) : 1;
}

}  // namespace

int nextBit(TapeSignalState& s) { return fetchBit(s); }

int nextBit() { return nextBit(tapeSignal); }

// Starts the next stretch of samples at the current phase: fetches a bit when a bit period is
// complete, and returns how many samples follow before the next fetch, at most limit. ended:
// the tape ended at this fetch; the stretch is then the one sample written but not counted.
// The bit, the rate, silence and the end of the tape can change only at a fetch.
namespace {

// designStretch, inlined into the loops of render and skip.
inline int stretch(TapeSignalState& s, int limit, bool& ended) {
    // The first chunk decides whether the samples before the first fetch are heard.
    if (s.firstChunkPending) advanceChunk(s);
    if (s.phase >= kBitPeriod) {
        s.waveTable = fetchBit(s) ? s.tableOne : s.tableZero;
        s.phase -= kBitPeriod;
    }
    const int32_t step = s.baseRate * kPhaseStepPerRate;
    // The sample at the current phase is written whatever the phase; the following ones
    // only while the phase stays inside the period.
    int run = limit;
    if (s.phase >= kBitPeriod) {
        run = 1;
    } else if (step > 0) {
        // The phase is inside the period and the step at most the highest rate's, so the sum
        // stays below 2^32: a 32-bit division, the cost of a bit period.
        const uint32_t toPeriodEnd = (uint32_t(kBitPeriod - s.phase) + uint32_t(step) - 1) / uint32_t(step);
        if (toPeriodEnd < uint32_t(run)) run = int(toPeriodEnd);
    }
    ended = s.tapeFile->hasWrapped();
    if (ended) run = 1;
    return run;
}

}  // namespace

int designStretch(TapeSignalState& s, int limit, bool& ended) { return stretch(s, limit, ended); }

// How many samples a bit period takes depends on the phase and the step alone, never on the
// bit. From a fetch at phase P, with step d and period B, each period runs to the first sample
// at or past its end; so k periods take the fewest samples T with P - k*B + T*d >= B, that is
// T = ceil(((k + 1) * B - P) / d), and leave the phase at P - k*B + T*d.
uint64_t skipDesignPeriods(TapeSignalState& s, uint64_t most, uint64_t& samples) {
    const int32_t step = s.baseRate * kPhaseStepPerRate;
    if (s.firstChunkPending || s.chunkDone || s.phase < kBitPeriod || step <= 0 || s.tapeFile == nullptr ||
        !s.tapeFile->isOpen() || s.tapeFile->hasWrapped())
        return 0;
    // Keeps the sums below in 64 bits.
    constexpr uint64_t kMostAtOnce = uint64_t(1) << 32;
    int last = 1;
    const uint64_t periods = skipChunkBits(s, std::min(most, kMostAtOnce), last);
    if (periods == 0) return 0;
    const int64_t reach = int64_t(periods + 1) * kBitPeriod - s.phase;
    const int64_t taken = (reach + step - 1) / step;
    s.phase = int32_t(s.phase - int64_t(periods) * kBitPeriod + taken * step);
    s.waveTable = last ? s.tableOne : s.tableZero;
    samples += uint64_t(taken);
    return periods;
}

namespace {

// Draws the samples from o to end by the table look-up at, the phase stepping from phase.
// Eight samples a turn, each at its own multiple of the step from the turn's phase, so that no
// add waits for the one before; the phases are those of stepping one sample at a time.
template <typename LookUp>
inline void drawStretch(int16_t* o, int16_t* const end, int32_t& phase, int32_t step, LookUp at) {
    for (; end - o >= 8; o += 8, phase += 8 * step) {
        o[0] = at(phase);
        o[1] = at(phase + step);
        o[2] = at(phase + 2 * step);
        o[3] = at(phase + 3 * step);
        o[4] = at(phase + 4 * step);
        o[5] = at(phase + 5 * step);
        o[6] = at(phase + 6 * step);
        o[7] = at(phase + 7 * step);
    }
    for (; o != end; ++o) *o = at(phase), phase += step;
}

#if CASSABEL_WIDE_DRAW
// drawStretch 32 samples a turn: the 64 entries of the table are held in two registers, and
// one word permute picks each sample's entry by the low six bits of its index, which is the
// table look-up of either kind above (the index is inside the table, or masked into it). The
// phases are the same 32-bit sums as stepping one sample at a time; the last turn's samples
// past the stretch are not stored. Returns the phase after the stretch.
// (GCC 12 takes the undefined source of the intrinsics' unmasked forms for an uninitialised
// variable.)
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f,avx512bw"))) int32_t drawStretchWide(int16_t* o, int run, int32_t phase, int32_t step,
                                                                      const int16_t* table) {
    const __m512i low = _mm512_loadu_si512(table);
    const __m512i high = _mm512_loadu_si512(table + 32);
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i first = _mm512_mullo_epi32(lanes, _mm512_set1_epi32(step));
    const __m512i second = _mm512_add_epi32(first, _mm512_set1_epi32(int32_t(uint32_t(step) * 16)));
    const uint32_t turn = uint32_t(step) * 32;
    uint32_t at = uint32_t(phase);
    for (int done = 0; done < run; done += 32, at += turn) {
        const __m512i base = _mm512_set1_epi32(int32_t(at));
        const __m256i a = _mm512_cvtepi32_epi16(_mm512_srai_epi32(_mm512_add_epi32(base, first), 16));
        const __m256i b = _mm512_cvtepi32_epi16(_mm512_srai_epi32(_mm512_add_epi32(base, second), 16));
        const __m512i index = _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
        const __m512i samples = _mm512_permutex2var_epi16(low, index, high);
        const int left = run - done;
        const __mmask32 keep = left >= 32 ? ~__mmask32(0) : (__mmask32(1) << left) - 1;
        _mm512_mask_storeu_epi16(o + done, keep, samples);
    }
    return int32_t(uint32_t(phase) + uint32_t(run) * uint32_t(step));
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Whether the processor has AVX-512F and AVX-512BW and the system keeps their registers, asked
// of the processor itself when first needed (the compiler's own feature test would ask at every
// program's start).
bool drawsWide() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0) return false;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0 || (b & bit_AVX512F) == 0 || (b & bit_AVX512BW) == 0)
        return false;
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    constexpr unsigned kZmmState = 0xE6;  // SSE, AVX, opmask and the upper and extra ZMM registers
    return (low & kZmmState) == kZmmState;
}
#endif

}  // namespace

// Writes up to count samples. Returns fewer at the end of the tape (the sample written when
// the tape ends is not counted), and 0 once it has ended or when no tape is open.
//
// Works a stretch at a time (designStretch), each a plain loop of a table look-up and an add.
// The samples are the same as stepping one sample at a time.
int renderDesign(TapeSignalState& s, int16_t* out, int count) {
    if (count <= 0 || out == nullptr || s.tapeFile == nullptr || !s.tapeFile->isOpen()) return 0;
    int written = 0;
    while (written < count) {
        bool ended = false;
        const int run = stretch(s, count - written, ended);
        const int32_t step = s.baseRate * kPhaseStepPerRate;
        int32_t phase = s.phase;
        int16_t* o = out + written;
        int16_t* const end = o + run;
        if (s.silent) {
            for (; o != end; ++o) *o = 0;
            phase += run * step;
        } else {
            // Where every phase of the stretch lies inside the bit period (as it does in any
            // state the signal reaches) the look-up needs no mask; else the mask keeps it
            // inside the table whatever the state.
            const int16_t* const table = s.waveTable;
#if CASSABEL_WIDE_DRAW
            static const bool wide = drawsWide();
            if (wide)
                phase = drawStretchWide(o, run, phase, step, table);
            else
#endif
            if (phase >= 0 && int64_t(phase) + int64_t(run - 1) * step < kBitPeriod)
                drawStretch(o, end, phase, step, [table](int32_t p) { return table[uint32_t(p) >> 16]; });
            else
                drawStretch(o, end, phase, step, [table](int32_t p) { return table[(p >> 16) & (kTableEntries - 1)]; });
        }
        s.phase = phase;
        if (ended) return written;
        written += run;
    }
    return count;
}

// The stretches and the phase as renderDesign steps them, without the samples; the one sample
// written when the tape ends is not counted here either.
uint64_t skipDesign(TapeSignalState& s, uint64_t count) {
    if (s.tapeFile == nullptr || !s.tapeFile->isOpen()) return 0;
    uint64_t skipped = 0;
    while (skipped < count) {
        // Whole periods at once where they fit in what is left: those whose samples T satisfy
        // (k + 1) * B - P <= left * d (see skipDesignPeriods).
        const uint64_t left = count - skipped;
        const int64_t step = int64_t(s.baseRate) * kPhaseStepPerRate;
        if (s.phase >= kBitPeriod && step > 0) {
            const int64_t reach = int64_t(std::min(left, uint64_t(1) << 40)) * step + s.phase;
            if (reach >= 2 * int64_t(kBitPeriod)) {
                const uint64_t fit = uint64_t(reach / kBitPeriod - 1);
                if (skipDesignPeriods(s, fit, skipped) > 0) continue;
            }
        }
        bool ended = false;
        const int run = stretch(s, left < uint64_t(INT_MAX) ? int(left) : INT_MAX, ended);
        s.phase += run * (s.baseRate * kPhaseStepPerRate);
        if (ended) break;
        skipped += uint64_t(run);
    }
    return skipped;
}
