/*
 * Turns samples into square waves and applies polarity and gain to them.
 */
#include "signal/wave_shape.h"

#include <algorithm>
#include <cmath>

void squareWave(int16_t* samples, size_t count, int16_t peak) {
    for (size_t i = 0; i < count; ++i) samples[i] = squareWave(samples[i], peak);
}

double gainFactor(double gainDb) { return gainDb == 0 ? 1.0 : std::pow(10.0, gainDb / 20.0); }

int16_t shapedSample(int sample, bool square, bool invert, double factor) {
    if (square) sample = squareWave(int16_t(sample));
    // The negation is done in int, so -32768 becomes 32768, which the clamp brings to 32767 at
    // factor 1.
    if (invert) sample = -sample;
    const long value = factor == 1.0 ? long(sample) : std::lround(double(sample) * factor);
    return int16_t(std::clamp<long>(value, INT16_MIN, INT16_MAX));
}
