// The tape signal: turns an open UEF tape into 16-bit mono samples at 44100 Hz.
//
// Usage:
//   if (openTape(path)) { /* cannot be played */ }
//   int16_t block[288];
//   while (int n = render(block, 288)) { ... n samples ... }  // fewer than asked at the end
//   closeTape();
//
// The edition picks the engine once, at openTape: tapes of 0.0 to 0.9 play by the design's
// interpreter, where a 1 bit sounds as two sine cycles per bit period, a 0 bit as one, gaps as
// silence, at 1200 bit periods a second unless the tape changes the rate. The archive edition
// plays 0.10 tapes (and higher minors) with the exact engine, cycle for cycle (exact_engine.h).
// One tape plays at a time: the state is static and must be used from one thread at a time.
#pragma once

#include <cstdint>

#include "signal/tape_edition.h"

constexpr int kSampleRate = 44100;   // samples per second
constexpr int kBlockSamples = 288;   // samples in a block handed to the player

// True on failure: missing file, not UEF, a version the edition does not play.
bool openTape(const char* path, Edition edition);
bool openTape(const char* path);  // the design's edition: versions 0.0 to 0.9
void closeTape();
int render(int16_t* out, int count);  // samples written; 0 once the tape has ended
int nextBit();
void advanceChunk();
void buildWaveTable(int16_t* table, int cycles, uint16_t amplitude);
