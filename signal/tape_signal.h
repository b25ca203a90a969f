// The tape signal: turns an open UEF tape into 16-bit mono samples at 44100 Hz.
//
// Usage:
//   if (openTape(path)) { /* cannot be played */ }
//   int16_t block[288];
//   while (int n = render(block, 288)) { ... n samples ... }  // fewer than asked at the end
//   closeTape();
//
// A 1 bit sounds as two sine cycles per bit period, a 0 bit as one, gaps as silence; there are
// 1200 bit periods a second unless the tape changes the rate. One tape plays at a time: the
// state is static and must be used from one thread at a time.
#pragma once

#include <cstdint>

constexpr int kSampleRate = 44100;   // samples per second
constexpr int kBlockSamples = 288;   // samples in a block handed to the player

bool openTape(const char* path);  // true on failure (missing file, not UEF, version above 0.9)
void closeTape();
int render(int16_t* out, int count);  // samples written; 0 once the tape has ended
int nextBit();
void advanceChunk();
void buildWaveTable(int16_t* table, int cycles, uint16_t amplitude);
