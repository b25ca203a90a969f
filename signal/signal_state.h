// The tape signal's state, shared by the chunk interpreter, the renderer and the exact engine.
// Every engine function works on the state it is handed: the play has one (tapeSignal, behind
// the plain API of tape_signal.h), and the measuring pass makes its own, so that measuring one
// tape never touches a tape being played on another thread.
// Not for use outside signal/ except by tests.
#pragma once

#include <atomic>
#include <cstdint>

#include "signal/exact_state.h"

class UefFile;
struct TapeSignalState;

using BitSource = int (*)(TapeSignalState& s);

constexpr int32_t kBitPeriod = 0x400000;    // one bit period in 16.16 phase units: 64 table entries
constexpr int32_t kPhaseStepPerRate = 95;   // phase step per sample is baseRate * 95 at kSampleRate
constexpr int32_t kDefaultBaseRate = 1200;  // bit periods per second
constexpr int32_t kHighestBaseRate = 44150;  // highest rate whose step stays below one bit period
constexpr int kTableEntries = 64;

// Measuring pass: told of each tape chunk the design's interpreter prepares, with the value it
// read and whether it was ignored (base-rate chunks); context is the state's chunkContext.
using ChunkObserver = void (*)(void* context, uint16_t id, int32_t value, bool ignored);

struct TapeSignalState {
    // The tape and its current chunk
    UefFile* tapeFile = nullptr;   // owned; made by openTape, destroyed by closeTape
    bool exactEngine = false;      // the open tape plays with the exact engine (exact_engine.h)
    ChunkObserver chunkPrepared = nullptr;  // set by the measuring pass only
    void* chunkContext = nullptr;           // handed to chunkPrepared
    bool firstChunkPending = false;  // the file stands on its first chunk, not yet considered
    const std::atomic<int32_t>* stopFlag = nullptr;  // handed to each tape: ends chunk steps and long skips
    BitSource bitSource = nullptr;  // bits of the current chunk
    int32_t counter1 = 0;           // per-source counter
    int64_t counter2 = 0;           // second per-source counter (bits sent of explicit bit data)
    int64_t totalBits = 0;          // bits of an explicit bit data chunk
    uint8_t currentByte = 0;        // payload byte being sent
    bool chunkDone = false;         // the current chunk has no bits left
    bool silent = true;             // output zero samples instead of the waveform
    int32_t baseRate = kDefaultBaseRate;  // bit periods per second

    // Waveform
    int32_t phase = kBitPeriod;          // 16.16 position in the current bit period, wraps at kBitPeriod
    const int16_t* waveTable = tableOne;  // waveform of the current bit
    int16_t tableOne[kTableEntries] = {};   // two sine cycles
    int16_t tableZero[kTableEntries] = {};  // one sine cycle

    exact::ExactState exact;  // the exact engine's part
};

// The state the plain API of tape_signal.h plays with.
extern TapeSignalState tapeSignal;

// The CSW recording the plain API plays instead of a UEF tape, when it is given one
// (tape_signal.cpp): ends it, and hands it the stop flag.
void closeRecording();
void setRecordingStopFlag(const std::atomic<int32_t>* flag);

// The design's interpreter and renderer (chunk_interpreter.cpp, tape_renderer.cpp), behind the
// tape signal's API.
void startDesignTape(TapeSignalState& s);
int designStretch(TapeSignalState& s, int limit, bool& ended);
int renderDesign(TapeSignalState& s, int16_t* out, int count);
int nextBit(TapeSignalState& s);
void advanceChunk(TapeSignalState& s);
// Passes over up to most bits of the current chunk as that many fetches would, and as long as
// the chunk has bits left (the fetch that moves to the next chunk is not made here); returns
// how many, and in last the bit the last of them gives. 0 for a source it does not handle.
uint64_t skipChunkBits(TapeSignalState& s, uint64_t most, int& last);
// At a fetch (the phase at or past the end of a bit period): passes over up to most whole bit
// periods of the chunk playing now at once, exactly as designStretch and the phase steps would
// take them one by one; returns how many, and adds their samples to samples. 0 where a period
// may bring anything else (the first chunk not yet found, a chunk ended, the tape ended).
uint64_t skipDesignPeriods(TapeSignalState& s, uint64_t most, uint64_t& samples);
// Passes over up to count samples without drawing them, exactly as renderDesign would have
// drawn them; returns how many (fewer at the end of the tape).
uint64_t skipDesign(TapeSignalState& s, uint64_t count);
