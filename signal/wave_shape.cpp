/*
 * Squares a sample buffer in place.
 */
#include "signal/wave_shape.h"

void squareWave(int16_t* samples, size_t count, int16_t peak) {
    // Two arguments pick the one-sample overload, so nothing recurses.
    for (size_t i = 0; i < count; ++i) samples[i] = squareWave(samples[i], peak);
}
