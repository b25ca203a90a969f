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

// The tapes the Windows build plays and compares, in playing order.
inline std::vector<PluginTape> comparedTapes() {
    return {{"short.uef", shortTape(), false}, {"mixed.uef", mixedTape(), true}, {"long.uef", longCarrierTape(), true}};
}
