// The tape signal: turns an open UEF tape into 16-bit mono samples at 44100 Hz.
//
// Usage:
//   if (openTape(path)) { /* cannot be played */ }
//   int16_t block[kBlockSamples];
//   while (int n = render(block, kBlockSamples)) { ... n samples ... }  // fewer than asked at the end
//   closeTape();
//
// The edition picks the engine once, at openTape: tapes of 0.0 to 0.9 play by the design's
// interpreter, where a 1 bit sounds as two sine cycles per bit period, a 0 bit as one, gaps as
// silence, at 1200 bit periods a second unless the tape changes the rate. The archive edition
// plays 0.10 tapes (and higher minors) with the exact engine, cycle for cycle (exact_engine.h).
// One tape plays at a time: the state is static and must be used from one thread at a time.
// The measuring pass (tape_measure.h) has a state of its own and may run beside a play.
//
// openTape only opens the file and checks it; the search for the first tape chunk, which may
// have to pass over long chunks, is made by the first render or nextBit. A thread that renders
// and may be asked to stop hands its stop flag to setTapeStopFlag: once it is raised, the next
// step from one chunk to another (or the next slice of a long skip) ends the tape there, so
// neither engine's chunk loop runs on through countless chunks that make no sound.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio_format.h"
#include "signal/tape_edition.h"

// True on failure: missing file, not UEF, a version the edition does not play.
bool openTape(const char* path, Edition edition);
bool openTape(const char* path);  // the design's edition: versions 0.0 to 0.9
void closeTape();
int render(int16_t* out, int count);  // samples written; 0 once the tape has ended
int nextBit();                        // 1 when no tape is open
void advanceChunk();
void buildWaveTable(int16_t* table, int cycles, uint16_t amplitude);
// The flag that ends chunk steps and long skips (null: none), for the open tape and those opened
// later.
void setTapeStopFlag(const std::atomic<int32_t>* flag);

// Passes over count samples of the open tape without drawing them: render then goes on with
// exactly the samples it would have given after rendering count more. Returns the samples
// passed over, fewer once the tape ends. As fast as the measuring pass.
uint64_t skipSamples(uint64_t count);
// Keeps the signal as it stands right after openTape, so that rewindTape can play the tape
// from its start again with the very same samples. True on failure (no open tape, no memory).
bool keepTapeStart();
// Back to what keepTapeStart kept, the file opened again at its start. True on failure (nothing
// kept, or the file cannot be opened any more: the tape has then ended).
bool rewindTape();
