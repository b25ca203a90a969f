// Fixed-point time for the exact engine: every float of a tape is converted once, from its bit
// pattern, with integer arithmetic only, so that every build gets the very same numbers.
//
// Time is counted in samples at 44100 Hz as 32.32 fixed point (kOneSample); a phase is a
// fraction of a cycle as 0.32 fixed point (one cycle is 2^32 and wraps).
#pragma once

#include <cstdint>

namespace exact {

constexpr uint64_t kOneSample = uint64_t(1) << 32;  // 32.32 time
constexpr uint32_t kHalfCycle = uint32_t(1) << 31;  // 0.32 phase

// Accepted ranges, compared on the bit patterns: positive IEEE-754 singles order as their bits.
constexpr uint32_t kLowestFrequencyBits = 0x42C80000;   // 100.0f
constexpr uint32_t kHighestFrequencyBits = 0x461C4000;  // 10000.0f
constexpr uint32_t kLongestGapBits = 0x45610000;        // 3600.0f seconds
constexpr uint32_t kDefaultFrequencyBits = 0x44960000;  // 1200.0f

// A little-endian IEEE-754 single from its four bytes.
constexpr uint32_t floatBits(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

constexpr bool frequencyAccepted(uint32_t bits) { return bits >= kLowestFrequencyBits && bits <= kHighestFrequencyBits; }
// 0 up to an hour; negative values (sign bit set), NaN and infinities fail.
constexpr bool gapAccepted(uint32_t bits) { return bits <= kLongestGapBits; }

// round(numerator * 2^shift / divisor) by long division, one bit at a time; numerator < divisor
// < 2^31 and a result below 2^63.
constexpr uint64_t scaledQuotient(uint32_t numerator, int shift, uint32_t divisor) {
    uint64_t quotient = numerator / divisor;
    uint64_t remainder = numerator % divisor;
    for (int i = 0; i <= shift; ++i) {  // one bit more than asked, for the rounding
        remainder <<= 1;
        quotient <<= 1;
        if (remainder >= divisor) {
            remainder -= divisor;
            quotient |= 1;
        }
    }
    return (quotient + 1) >> 1;
}

// The time unit of a base frequency f: a half cycle at 2f, a quarter cycle at f, in 32.32
// samples: round(44100 / (4 f) * 2^32). bits must be an accepted frequency.
constexpr uint64_t frequencyUnit(uint32_t bits) {
    const int exponent = int(bits >> 23 & 0xFF);
    const uint32_t mantissa = (bits & 0x7FFFFF) | 0x800000;  // f = mantissa * 2^(exponent - 150)
    // 11025 * 2^32 / f = 11025 * 2^(182 - exponent) / mantissa
    return scaledQuotient(11025, 182 - exponent, mantissa);
}

// Phase step per sample of a tone whose cycle lasts cycleLength (32.32 samples): 2^64 / length.
constexpr uint32_t phaseStep(uint64_t cycleLength) {
    return uint32_t(((uint64_t(1) << 63) / cycleLength) << 1 | (((uint64_t(1) << 63) % cycleLength) * 2 >= cycleLength));
}

// s seconds as 32.32 samples, rounded; bits must be an accepted gap.
constexpr uint64_t gapLength(uint32_t bits) {
    const int exponent = int(bits >> 23 & 0xFF);
    const uint64_t mantissa = exponent == 0 ? bits & 0x7FFFFF : (bits & 0x7FFFFF) | 0x800000;
    // s * 44100 * 2^32 = mantissa * 44100 * 2^(exponent - 118); denormals have exponent 1
    const int shift = (exponent == 0 ? 1 : exponent) - 118;
    const uint64_t scaled = mantissa * 44100;
    if (shift >= 0) return scaled << shift;
    if (shift <= -63) return 0;
    return (scaled + (uint64_t(1) << (-shift - 1))) >> -shift;
}

// φ degrees (0..359) as a 0.32 phase, rounded.
constexpr uint32_t phaseOfDegrees(unsigned degrees) { return uint32_t(((uint64_t(degrees) << 32) + 180) / 360); }

// The whole samples up to a 32.32 time: the index of the first sample at or after it.
constexpr uint64_t samplesBefore(uint64_t time) { return (time + kOneSample - 1) >> 32; }

static_assert(frequencyUnit(kDefaultFrequencyBits) == uint64_t(147) << 28, "1200 Hz: 9.1875 samples per unit");
static_assert(phaseOfDegrees(180) == kHalfCycle, "180 degrees is half a cycle");
static_assert(gapLength(0x3F800000) == uint64_t(44100) << 32, "one second");

}  // namespace exact
