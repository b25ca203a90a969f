// The UEF container's fixed numbers: the file header, the chunk header, the tape chunks' identifiers
// and the version from which tone lengths count bit periods. Header-only, for every part of the
// product that reads or writes tapes (the reader, the signal, the tools and the tests).
#pragma once

#include <cstdint>

namespace uef {

// File header: the magic (nine characters and a zero byte), then the minor and major version.
constexpr unsigned char kMagic[10] = {'U', 'E', 'F', ' ', 'F', 'i', 'l', 'e', '!', 0};
constexpr unsigned kMagicBytes = sizeof kMagic;
constexpr unsigned kFileHeaderBytes = kMagicBytes + 2;  // where the first chunk starts
// Chunk header: 16-bit identifier and 32-bit payload length, both little-endian.
constexpr unsigned kChunkHeaderBytes = 6;

// The identifier's high byte is the chunk's family; family 1 holds the tape chunks.
constexpr uint8_t kTapeFamily = 1;
constexpr uint8_t family(uint16_t id) { return uint8_t(id >> 8); }

// Chunk identifiers the product writes or plays.
constexpr uint16_t kOriginChunk = 0x0000;         // text naming what made the file
constexpr uint16_t kShortTitleChunk = 0x0009;     // the tape's title, short
constexpr uint16_t kDataChunk = 0x0100;           // data bytes with implicit start and stop bits
constexpr uint16_t kExplicitBitsChunk = 0x0102;   // explicit bit data
constexpr uint16_t kCarrierChunk = 0x0110;        // carrier tone
constexpr uint16_t kMarkerToneChunk = 0x0111;     // carrier tone with a marker bit
constexpr uint16_t kGapChunk = 0x0112;            // gap (silence)
constexpr uint16_t kBaseRateChunk = 0x0113;       // change of bit periods per second

// Version as one number, major * 256 + minor. Files before 0.9 give tone lengths in
// milliseconds; from 0.9 on in bit periods, and 0.9 holds the spare-bit count of explicit bits.
constexpr uint16_t kVersionLengthsInPeriods = 9;
// The newest version the player plays: 0.9.
constexpr uint8_t kPlayableMinor = 9;
constexpr uint8_t kPlayableMajor = 0;

}  // namespace uef
