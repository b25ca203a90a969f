// Tapes played by the plug-in tests, natively and under Wine.
#pragma once

#include <string>
#include <vector>

#include "tape_builder.h"

struct PluginTape {
    std::string name;
    TapeBuilder tape;
    bool gzip;
};

// A tape of three carrier bit periods: 148 samples, less than one block.
inline TapeBuilder shortTape() { return std::move(TapeBuilder().origin().carrier(3)); }

// Some tens of blocks using every kind of tape chunk: both waveforms, silence, a rate change.
inline TapeBuilder mixedTape() {
    Bytes data;
    for (int i = 0; i < 40; ++i) data.push_back(uint8_t(i * 37 + 5));
    return std::move(TapeBuilder()
                         .origin()
                         .carrier(60)
                         .data(data)
                         .gap(25)
                         .marker(20, 10)
                         .baseRate(600)
                         .data({0x00, 0xff, 0x55, 0xaa})
                         .baseRate(2400)
                         .carrier(30)
                         .data({0x12, 0x34}));
}

// Long enough (over 3800 blocks) never to end within a test that stops it.
inline TapeBuilder longCarrierTape() { return std::move(TapeBuilder().origin().carrier(30000)); }

// UEF 0.10 tapes as today's archives hold them: a MakeUEF 1.9 origin (parity swapped), measured
// base frequencies before every block, security cycles at the tone edges, 300-baud stretches,
// defined-format blocks, phase changes and float gaps.
inline TapeBuilder archiveTape(int blocks) {
    TapeBuilder tape(10);
    tape.origin("MakeUEF V1.9.").phase(0);
    uint32_t seed = 4321;
    for (int b = 0; b < blocks; ++b) {
        Bytes data(b % 3 == 2 ? 40 : 256);
        for (uint8_t& byte : data) byte = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
        tape.frequency(1180.0f + float(b % 7) * 11.37f).security(1, 'P', 'P', {0x80}).carrier(b == 0 ? 2149 : 150 + b);
        if (b % 4 == 1) tape.encoding(300).data({uint8_t(b)}).encoding(1200);
        if (b % 2)
            tape.definedFormat(b % 4 == 1 ? 7 : 8, "NEO"[b % 3], int8_t(b % 5 == 0 ? -1 : 1 + b % 2), data);
        else
            tape.data(data);
        tape.security(21, 'W', 'P', {0xB7, 0xD3, 0x5F}).floatGap(0.0123f * float(1 + b % 5));
        if (b == 2) tape.phase(180).gap(40).marker(30, 5).explicitBits({13, 0xAA, 0x55, 0x0F});
    }
    return tape;
}

// The tapes the Windows build plays and compares, in playing order.
inline std::vector<PluginTape> comparedTapes() {
    return {{"short.uef", shortTape(), false}, {"mixed.uef", mixedTape(), true}, {"long.uef", longCarrierTape(), true}};
}

// What the archive edition plays and compares: the same old tapes (the same samples as the
// design's edition), then UEF 0.10 tapes, one long enough never to end within a test that stops it.
inline std::vector<PluginTape> comparedArchiveTapes() {
    std::vector<PluginTape> tapes = comparedTapes();
    tapes.push_back({"archive.uef", archiveTape(12), true});
    tapes.push_back({"archive-long.uef", archiveTape(200), true});
    tapes.push_back({"archive-hostile.uef",
                     std::move(TapeBuilder(0x7F).origin().frequencyBits(0x7FC00000).encoding(1234).floatGapBits(0xBF800000)
                                   .chunk(0x0104, {200, 'X', 1, 2}).carrier(20)
                                   .chunkDeclaring(0x0114, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 'P', 'P', 1, 2})),
                     false});
    return tapes;
}

// What the archive edition's seeks are checked on under Wine: a UEF 0.5 tape of files (lengths
// in milliseconds, the design's interpreter) and a UEF 0.10 tape (the exact engine), each
// several seconds long.
inline std::vector<PluginTape> seekTapes() {
    TapeBuilder old(5);
    old.origin();
    for (int file = 0; file < 4; ++file) {
        Bytes data(200);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + file);
        old.carrier(2000).data(data).carrier(300).data(data).gap(500);
        if (file == 1) old.baseRate(1100);
    }
    return {{"seek-0.5.uef", std::move(old), true}, {"seek-0.10.uef", archiveTape(40), false}};
}

