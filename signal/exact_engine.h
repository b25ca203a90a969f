// The exact engine: plays UEF 0.10 tapes (and higher minors) cycle for cycle and half cycle
// for half cycle, with float base frequencies and gaps exact to the sample over the whole tape.
// Not for use outside signal/ except by tests.
//
// The tape becomes a stream of pulses (runs of half cycles of one tone, or silence). Time is
// one 32.32 fixed-point sample position carried from pulse to pulse; a pulse covers the output
// samples whose index falls inside it. Each pulse is drawn by a phase accumulator stepping
// through a one-cycle sine table, so the per-sample loop is a look-up and an add.
//
// Its state (exact_state.h) is the exact part of a TapeSignalState (signal_state.h), whose
// tapeFile it reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "signal/exact_state.h"

struct TapeSignalState;

namespace exact {

// The exact part of tapeSignal, the state the plain API plays with.
extern ExactState& exactSignal;

// One sine cycle of the given amplitude, table[i] = round(amplitude * sin(2 pi i / entries)),
// computed in integers.
void buildSineTable(int16_t* table, int amplitude);

// The MakeUEF parity slip: true when the first origin chunk naming MakeUEF with a version names
// one below 2.4; reason then says which. Reads the file at path on its own; a raised stopFlag
// gives up its long skips (and the answer is then false).
bool parityIsSwapped(const char* path, std::string& reason, const std::atomic<int32_t>* stopFlag = nullptr);
// The same test on one origin text: true when it names MakeUEF with a version, and then sets
// swapped.
bool originNamesMakeUef(const std::string& text, bool& swapped);

// Prepares the tape just opened in s.tapeFile (standing on its first chunk) to play
// from its start: f, E and φ at their defaults, time 0. Whether 0x0104 letters are swapped is
// decided when the first such chunk plays (reading the whole file for origin chunks, which can
// take long, is then done by the thread that renders, which can be asked to stop).
void startExactTape(TapeSignalState& s, const char* path);
int renderExact(TapeSignalState& s, int16_t* out, int count);
// Moves on to the next pulse with samples to draw, or to the end of the tape (false). The
// measuring pass calls it too, skipping the drawing.
bool nextPulse(TapeSignalState& s);
bool nextPulse();  // of tapeSignal
// Measuring pass: when the chunk playing now is a bit chunk (0x0100, 0x0102, 0x0104), passes
// over the rest of it at once, moving time on as its pulses would have, and true; the samples
// of the pulses passed are not set up for drawing. False for other chunks.
bool passBitChunk(TapeSignalState& s);
// Passes over up to count samples without drawing them, exactly as renderExact would have
// drawn them; returns how many (fewer at the end of the tape).
uint64_t skipExact(TapeSignalState& s, uint64_t count);

}  // namespace exact
