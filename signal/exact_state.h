// The exact engine's state (exact_engine.h): the part of a TapeSignalState (signal_state.h) that
// the UEF 0.10 engine plays with. Not for use outside signal/ except by tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TapeSignalState;

namespace exact {

constexpr int kTableBits = 10;
constexpr int kTableEntries = 1 << kTableBits;  // one sine cycle
constexpr int kTableShift = 32 - kTableBits;    // phase to table index

enum Tone : uint8_t { kHigh, kLow, kSilence };  // 2f, f, nothing

struct Pulse {
    Tone tone = kSilence;
    bool highFirst = false;  // starts with the high half (phase 1/2) rather than the low one
    uint32_t halves = 0;     // half cycles of the tone
    uint64_t length = 0;     // silence: 32.32 samples
};

using PulseSource = bool (*)(TapeSignalState& s, Pulse& pulse);  // false: the chunk has no pulse left

// Measuring pass: what the engine says of the chunk it prepares, and which of its texts to make.
// Words cost more than playing a small chunk, so they are made only when asked for.
struct ChunkNotes {
    // Asked for
    bool sounds = false;        // make sound
    uint64_t warningTexts = 0;  // warnings whose texts are still to be made; the rest are counted
    // Of the chunk being prepared
    bool plays = false;
    std::string sound;
    std::vector<std::string> warnings;
    uint64_t warningCount = 0;  // also those whose text was not made
    void clearChunk() {
        plays = false;
        sound.clear();
        warnings.clear();
        warningCount = 0;
    }
};

// Measuring pass: told of each chunk the engine steps onto, before it is prepared, with its index
// in the file, its id and the sample where its sound starts; context is the state's stepContext.
using ChunkStep = void (*)(void* context, unsigned index, uint16_t id, uint64_t startSample);

struct ExactState {
    // The tape and its current chunk
    PulseSource pulseSource = nullptr;  // pulses of the current chunk; null once it has none
    unsigned chunkIndex = 0;            // position of the current chunk in the file
    bool onFirstChunk = false;          // the file stands on its first chunk, not yet prepared
    bool ended = true;                  // the tape has ended: no more pulses

    // Packets of bits (0x0100, 0x0102, 0x0104, the byte of 0x0111)
    uint32_t frame = 0;       // bits of the packet still to send, next in bit 0
    int frameBits = 0;        // how many
    int stopBits = 0;         // '1' bits after them
    bool extraCycle = false;  // then one cycle at 2f
    uint32_t bitCycles = 1;   // cycles at f of a bit: 1 at 1200 baud, 4 at 300
    uint64_t bitsLeft = 0;    // 0x0102: bits of the chunk not yet framed
    int dataBits = 8;         // 0x0104: data bits per packet
    char parity = 'N';        // 0x0104: 'N', 'E' or 'O', as played
    int stopCount = 1;        // 0x0104: stop bits per packet
    bool extraPerPacket = false;
    bool (*nextPacket)(TapeSignalState& s) = nullptr;  // loads the bit chunk's next packet; false when none is left

    // Tones and cycles (0x0110, 0x0111, 0x0114)
    uint32_t cyclesBefore = 0, cyclesAfter = 0;  // 0x0111
    int stage = 0;                               // 0x0111: 0 before, 1 the byte, 2 after, 3 done
    uint32_t cyclesLeft = 0;                     // 0x0114: cycles still to send
    uint32_t cycleCount = 0;                     // 0x0114: cycles sent so far
    uint32_t cyclesAtF = 0;                      // 0x0114: of them at f
    bool firstHalfOnly = false, lastHalfOnly = false;  // 0x0114 'P' ends
    uint8_t cycleByte = 0;                       // 0x0114: byte of the next cycles
    Pulse pending;                               // a one-pulse chunk's pulse

    // Modal, from the start of each tape
    uint32_t frequencyBits = 0;  // f as an IEEE-754 single; 0 before it is set (the unit and steps are its)
    uint64_t unit = 0;           // a half cycle at 2f, 32.32 samples
    uint32_t stepHigh = 0;       // phase step per sample at 2f
    uint32_t stepLow = 0;        // at f
    uint32_t encoding = 1200;    // E, bits per second at f = 1200
    uint32_t phaseOffset = 0;    // φ as a 0.32 phase
    bool swapParity = false;     // MakeUEF before 2.4 wrote E for odd and O for even
    bool parityKnown = false;    // swapParity has been decided (at the first 0x0104 chunk)
    bool parityChosen = false;   // swapParity was set by the measuring pass's rule, not the origin
    bool lettersExchanged = false;  // a 0x0104 chunk has played with its E or O exchanged
    std::string path;            // the tape's file, read again to decide swapParity

    // Time: samples from the start of the tape
    uint64_t timeBase = 0;  // whole samples moved out of time
    uint64_t time = 0;      // 32.32 samples after timeBase: where the last pulse ended

    // Drawing the current pulse
    const int16_t* table = nullptr;  // null: silence
    uint32_t phase = 0;              // 0.32 cycles, wraps
    uint32_t step = 0;
    uint64_t nextSample = 0;  // index of the next sample to write
    uint64_t pulseEnd = 0;    // index of the first sample after the current pulse

    int16_t tableHigh[kTableEntries] = {};  // one cycle, amplitude 23220 (2f)
    int16_t tableLow[kTableEntries] = {};   // one cycle, amplitude 30960 (f)

    // Measuring pass: set by it only, kept by startExactTape
    ChunkStep chunkStepped = nullptr;  // told of each chunk stepped onto
    void* stepContext = nullptr;       // handed to chunkStepped
    ChunkNotes* notes = nullptr;       // told what the chunk being prepared plays
};

}  // namespace exact
