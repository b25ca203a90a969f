// Shapes of the wave the tape's signal is drawn in. The engines draw sine waves; a square wave
// (each sample's sign times one peak) carries the same zero crossings with steeper edges, which
// a machine's cassette input tells apart through more noise. Free of any platform, so that every
// face can offer it.
//
// Usage:
//   squareWave(samples, count);                  // in place, at the tones' highest amplitude
//   int16_t s = squareWave(int16_t(-5), 20000);  // -20000
#pragma once

#include <cstddef>
#include <cstdint>

// The highest amplitude the tones are drawn with (the f tone's): the square wave's peak.
constexpr int16_t kSquarePeak = 30960;

// +peak for a sample above 0, -peak below it, 0 for 0 (silence stays silent).
constexpr int16_t squareWave(int16_t sample, int16_t peak = kSquarePeak) {
    return sample > 0 ? peak : sample < 0 ? int16_t(-peak) : int16_t(0);
}

// The same for count samples, in place.
void squareWave(int16_t* samples, size_t count, int16_t peak = kSquarePeak);

// A level lowered by gainDb decibels (0 or below) as a factor of amplitude: 1 for 0 dB.
double gainFactor(double gainDb);

// One sample as the faces' sound settings change it: the square wave first (square), then the
// other polarity (invert), then the gain factor, rounded to the nearest step and held within 16
// bits. Every face changes samples by this, so that their sounds stay the same.
int16_t shapedSample(int sample, bool square, bool invert, double factor);
