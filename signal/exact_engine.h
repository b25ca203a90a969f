// The exact engine: plays UEF 0.10 tapes (and higher minors) cycle for cycle and half cycle
// for half cycle, with float base frequencies and gaps exact to the sample over the whole tape.
// Not for use outside signal/ except by tests.
//
// The tape becomes a stream of pulses (runs of half cycles of one tone, or silence). Time is
// one 32.32 fixed-point sample position carried from pulse to pulse; a pulse covers the output
// samples whose index falls inside it. Each pulse is drawn by a phase accumulator stepping
// through a one-cycle sine table, so the per-sample loop is a look-up and an add.
//
// Its state is the exact part of a TapeSignalState (signal_state.h), whose tapeFile it reads.
#pragma once

#include <atomic>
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

// What the measuring pass learns of each chunk the engine steps onto.
struct ChunkRecord {
    unsigned index = 0;        // in the file
    uint64_t startSample = 0;  // where its sound starts
    bool plays = false;
    std::string sound;
    std::vector<std::string> warnings;
};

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
    uint32_t frequencyBits = 0;  // f as an IEEE-754 single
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

    // Measuring pass: when set, each chunk stepped onto is recorded here
    std::vector<ChunkRecord>* records = nullptr;
    ChunkRecord* record = nullptr;  // the chunk being prepared while measuring, else null
};

// The exact part of tapeSignal, the state the plain API plays with.
extern ExactState& exactSignal;

// One sine cycle of the given amplitude, table[i] = round(amplitude * sin(2 pi i / entries)),
// computed in integers.
void buildSineTable(int16_t* table, int amplitude);

// The MakeUEF parity slip: true when the first origin chunk naming MakeUEF with a version names
// one below 2.4; reason then says which. Reads the file at path on its own; a raised stopFlag
// gives up its long skips (and the answer is then false).
bool parityIsSwapped(const char* path, std::string& reason, const std::atomic<int32_t>* stopFlag = nullptr);
// The same test on one origin text: true when it names MakeUEF with a version, and then sets
// swapped.
bool originNamesMakeUef(const std::string& text, bool& swapped);

// Prepares the tape just opened in s.tapeFile (standing on its first chunk) to play
// from its start: f, E and φ at their defaults, time 0. Whether 0x0104 letters are swapped is
// decided when the first such chunk plays (reading the whole file for origin chunks, which can
// take long, is then done by the thread that renders, which can be asked to stop).
void startExactTape(TapeSignalState& s, const char* path);
int renderExact(TapeSignalState& s, int16_t* out, int count);
// Moves on to the next pulse with samples to draw, or to the end of the tape (false). The
// measuring pass calls it too, skipping the drawing.
bool nextPulse(TapeSignalState& s);
bool nextPulse();  // of tapeSignal
// Measuring pass: when the chunk playing now is a bit chunk (0x0100, 0x0102, 0x0104), passes
// over the rest of it at once, moving time on as its pulses would have, and true; the samples
// of the pulses passed are not set up for drawing. False for other chunks.
bool passBitChunk(TapeSignalState& s);
// Passes over up to count samples without drawing them, exactly as renderExact would have
// drawn them; returns how many (fewer at the end of the tape).
uint64_t skipExact(TapeSignalState& s, uint64_t count);

}  // namespace exact
