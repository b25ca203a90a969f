// A long tape laid out as a real machine saves files: per file a lead carrier, then blocks of
// up to 256 bytes (sync byte, header, data, CRCs), each followed by a short carrier, and a gap
// after the last. Some files change the bit rate. The default ten files of twenty blocks play
// for about ten minutes. Shared by the benchmarks and by the test that pins its samples.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

#include "examples/acorn_cassette.h"
#include "tape_builder.h"

inline TapeBuilder longTape(int files = 10, int blocksPerFile = 20) {
    const unsigned rates[] = {1200, 1200, 1100, 1200, 1300};
    TapeBuilder tape(9);
    tape.origin();
    uint32_t seed = 12345;
    for (int f = 0; f < files; ++f) {
        if (f % 3 == 2) tape.baseRate(rates[f % 5]);
        tape.carrier(6000);  // five seconds of lead
        const std::string name = "FILE" + std::to_string(f);
        for (int b = 0; b < blocksPerFile; ++b) {
            const bool last = b == blocksPerFile - 1;
            Bytes data(last ? 97 : 256);
            for (uint8_t& byte : data) byte = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
            tape.data(acorn::cassetteBlock(name, 0xFFFF1900, 0xFFFF8023, unsigned(b), data.data(), data.size(), last))
                .carrier(600);
        }
        tape.gap(1200);
    }
    return tape;
}

// The same files as a UEF 0.10 "hq" tape holds them: a measured base frequency before every
// block, security cycles at the edges of every tone, a protection byte at 300 baud between the
// blocks, every third block in a defined format (8O1 with a short wave, as a protected loader
// reads it), float gaps. The default plays for about ten minutes.
inline TapeBuilder longArchiveTape(int files = 10, int blocksPerFile = 20) {
    TapeBuilder tape(10);
    tape.origin("MakeUEF V2.3.").phase(0);
    uint32_t seed = 54321;
    for (int f = 0; f < files; ++f) {
        tape.frequency(1190.0f + float(f) * 3.07f).security(1, 'P', 'P', {0x80}).carrier(5900).security(26, 'W', 'P', {0xFF, 0xFF, 0xFF, 0xFF});
        const std::string name = "FILE" + std::to_string(f);
        for (int b = 0; b < blocksPerFile; ++b) {
            const bool last = b == blocksPerFile - 1;
            Bytes data(last ? 97 : 256);
            for (uint8_t& byte : data) byte = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
            const Bytes block =
                acorn::cassetteBlock(name, 0xFFFF1900, 0xFFFF8023, unsigned(b), data.data(), data.size(), last);
            tape.frequency(1180.0f + float((seed >> 8) % 7000) / 100.0f);
            if (b % 3 == 2)
                tape.definedFormat(8, 'O', -1, block);
            else
                tape.data(block);
            tape.security(1, 'P', 'P', {0x80}).carrier(580).encoding(300).data({uint8_t(b)}).encoding(1200).carrier(20);
        }
        tape.floatGap(1.0f + float(f) / 8);
    }
    return tape;
}

// Folds samples into a running CRC-32, as little-endian 16-bit values whatever the host.
inline uint32_t samplesCrc(uint32_t crc, const int16_t* samples, int count) {
    uint8_t bytes[2 * 1024];
    while (count > 0) {
        const int n = count < 1024 ? count : 1024;
        for (int i = 0; i < n; ++i) {
            bytes[2 * i] = uint8_t(samples[i]);
            bytes[2 * i + 1] = uint8_t(uint16_t(samples[i]) >> 8);
        }
        crc = uint32_t(crc32(crc, bytes, unsigned(2 * n)));
        samples += n;
        count -= n;
    }
    return crc;
}
