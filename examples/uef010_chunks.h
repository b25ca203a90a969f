// Payloads of the UEF 0.10 tape chunks, byte for byte: what the tape-writing tool writes and what
// the tests build their fixtures from. Integers are little-endian; floats are IEEE-754 single
// precision, little-endian, taken from the float's bits with memcpy.
//
//   id      payload
//   0x0104  bits per packet, parity 'N'/'E'/'O', stop bits (signed byte: below 0, one extra
//           short wave after them), then one byte per packet
//   0x0113  float base frequency in Hz
//   0x0114  24-bit cycle count, first 'P'/'W', last 'P'/'W', the cycles' bits, most significant
//           bit of each byte first (1: a cycle at twice the base frequency, 0: at it)
//   0x0115  16-bit phase in degrees
//   0x0116  float gap in seconds
//   0x0117  16-bit data encoding: 300 or 1200 bits a second at 1200 Hz
//
// Usage:
//   std::vector<uint8_t> payload = uef010::definedFormat(8, 'E', 1, bytes);
//   tape.writeChunk(uef010::kDefinedFormat, payload.size(), payload.data());
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace uef010 {

constexpr uint16_t kDefinedFormat = 0x0104;
constexpr uint16_t kBaseFrequency = 0x0113;
constexpr uint16_t kSecurityCycles = 0x0114;
constexpr uint16_t kPhase = 0x0115;
constexpr uint16_t kFloatGap = 0x0116;
constexpr uint16_t kDataEncoding = 0x0117;

using Payload = std::vector<uint8_t>;

inline Payload word(unsigned value) { return {uint8_t(value), uint8_t(value >> 8)}; }

// Any 32-bit pattern as a float field, so that a fixture can hold a NaN of its choosing.
inline Payload floatBits(uint32_t bits) {
    return {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};
}

inline Payload floatField(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return floatBits(bits);
}

inline Payload baseFrequency(float hz) { return floatField(hz); }
inline Payload floatGap(float seconds) { return floatField(seconds); }
inline Payload phase(unsigned degrees) { return word(degrees); }
inline Payload dataEncoding(unsigned bitsPerSecond) { return word(bitsPerSecond); }

// The payloads are written into vectors of their final size (an insert after a braced list draws
// a false -Warray-bounds warning from GCC 12 at -O3).

// Packets of `bits` data bits each (the low bits of each byte), with the given parity letter
// and stop bits (a negative count adds the extra short wave).
inline Payload definedFormat(uint8_t bits, char parity, int8_t stopBits, const std::vector<uint8_t>& packets) {
    Payload payload(3 + packets.size());
    payload[0] = bits;
    payload[1] = uint8_t(parity);
    payload[2] = uint8_t(stopBits);
    std::copy(packets.begin(), packets.end(), payload.begin() + 3);
    return payload;
}

// count cycles whose kinds are the bits of `cycleBits`, most significant first; the bytes are passed as given
// (their number need not match the count, so that a fixture can be short of bytes).
inline Payload securityCycles(uint32_t count, char first, char last, const std::vector<uint8_t>& cycleBits) {
    Payload payload(5 + cycleBits.size());
    payload[0] = uint8_t(count);
    payload[1] = uint8_t(count >> 8);
    payload[2] = uint8_t(count >> 16);
    payload[3] = uint8_t(first);
    payload[4] = uint8_t(last);
    std::copy(cycleBits.begin(), cycleBits.end(), payload.begin() + 5);
    return payload;
}

// Bytes that hold the kinds of `count` cycles, all at twice the base frequency.
inline std::vector<uint8_t> shortCycles(uint32_t count) { return std::vector<uint8_t>((count + 7) / 8, 0xFF); }

}  // namespace uef010
