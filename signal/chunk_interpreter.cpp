// Chunk interpreter: turns the tape chunks (family 1) of the open file into one stream of bits,
// one bit per bit period. Each chunk picks its bit source once, when it is prepared.
#include <algorithm>

#include "signal_state.h"
#include "tape_signal.h"
#include "tape/uef_file.h"

namespace {

// Chunks are told apart by the low byte of the identifier alone.
constexpr uint8_t kind(uint16_t id) { return uint8_t(id); }
constexpr uint8_t kDataBytes = kind(uef::kDataChunk);
constexpr uint8_t kExplicitBits = kind(uef::kExplicitBitsChunk);
constexpr uint8_t kCarrier = kind(uef::kCarrierChunk);
constexpr uint8_t kMarkerTone = kind(uef::kMarkerToneChunk);
constexpr uint8_t kGap = kind(uef::kGapChunk);
constexpr uint8_t kBaseRate = kind(uef::kBaseRateChunk);

// One payload byte; false (and byte untouched) when the chunk or the file has none left.
bool readByte(TapeSignalState& s, uint8_t& byte) { return s.tapeFile->read(&byte, 1) == 1; }

// A little-endian 16-bit payload value; bytes the chunk fails to supply count as 0.
int32_t readWord(TapeSignalState& s) {
    uint8_t bytes[2] = {0, 0};
    s.tapeFile->read(bytes, 2);
    return bytes[0] | bytes[1] << 8;
}

// Files before 0.9 give tone lengths in milliseconds: convert to bit periods at the current rate.
int32_t millisecondsToPeriods(TapeSignalState& s, int32_t ms) { return int32_t(int64_t(s.baseRate) * ms / 1000); }

// The bit at a place in the frame of the byte being sent.
int frameBitAt(const TapeSignalState& s, int place) {
    return place == 0 ? 0 : place == 9 ? 1 : (s.currentByte >> (place - 1)) & 1;
}

// Data bytes: a 10-bit frame per byte, start bit 0, data least significant bit first, stop bit 1.
// counter1 is the position in the frame.
int frameBit(TapeSignalState& s) {
    const int bit = frameBitAt(s, s.counter1);
    if (++s.counter1 == 10) {
        s.counter1 = 0;
        // The chunk also ends where the file ends inside it.
        if (s.tapeFile->chunkExhausted() || !readByte(s, s.currentByte)) s.chunkDone = true;
    }
    return bit;
}

// Explicit bits, most significant first. counter1 is the bit in currentByte, counter2 the bits sent.
int rawBit(TapeSignalState& s) {
    const int bit = (s.currentByte >> (7 - s.counter1)) & 1;
    if (++s.counter2 == s.totalBits) {
        s.chunkDone = true;
        return bit;
    }
    if (++s.counter1 == 8) {
        s.counter1 = 0;
        if (!readByte(s, s.currentByte)) s.chunkDone = true;
    }
    return bit;
}

// Carrier or gap: counter1 + 1 periods of 1 bits.
int toneBit(TapeSignalState& s) {
    if (s.counter1 == 0) {
        s.chunkDone = true;
        s.counter1 = -1;
        return 1;
    }
    --s.counter1;
    return 1;
}

// Lead of counter1 - 1 one bits, the 0 marker bit, then a tail of counter2 one bits.
int markerBit(TapeSignalState& s) {
    if (s.counter1 != 0) {
        if (--s.counter1 != 0) return 1;
        if (s.counter2 <= 0) s.chunkDone = true;  // no tail
        return 0;
    }
    if (--s.counter2 <= 0) s.chunkDone = true;
    return 1;
}

// --- Bits passed over in bulk --------------------------------------------------------------
// What that many calls of the sources above would do to the state, without calling them one by
// one: the same counters, the same bytes read in the same order, chunkDone set by
// the same call. last: the bit the last of them gives. A source not handled here passes none.

// Whole frames are passed over a run of bytes at a time: a frame's last call reads the next
// byte, and a run read at once gives the same bytes, and stops where the chunk or the file does,
// as reading them one by one would.
uint64_t skipFrameBits(TapeSignalState& s, uint64_t most, int& last) {
    if (s.counter1 < 0 || s.counter1 > 9) return 0;
    uint64_t done = 0;
    if (s.counter1 > 0) {
        // The rest of the frame being sent, whose last call reads the next byte.
        done = std::min<uint64_t>(most, uint64_t(10 - s.counter1));
        s.counter1 += int32_t(done);
        last = frameBitAt(s, s.counter1 - 1);
        if (s.counter1 < 10) return done;
        s.counter1 = 0;
        if (s.tapeFile->chunkExhausted() || !readByte(s, s.currentByte)) s.chunkDone = true;
    }
    uint8_t bytes[256];
    while (!s.chunkDone && most - done >= 10) {
        const uint32_t frames = uint32_t(std::min<uint64_t>((most - done) / 10, sizeof bytes));
        const uint32_t got = s.tapeFile->read(bytes, frames);
        if (got > 0) s.currentByte = bytes[got - 1];
        last = 1;  // a frame ends with its stop bit
        if (got < frames) {
            // The frame after the last byte read ends the chunk: its read found nothing.
            done += 10 * (uint64_t(got) + 1);
            s.chunkDone = true;
            return done;
        }
        done += 10 * uint64_t(got);
    }
    if (s.chunkDone || done == most) return done;
    // The start of the next frame.
    s.counter1 = int32_t(most - done);
    last = frameBitAt(s, s.counter1 - 1);
    return most;
}

uint64_t skipToneBits(TapeSignalState& s, uint64_t most, int& last) {
    if (s.counter1 < 0 || most == 0) return 0;
    const uint64_t left = uint64_t(s.counter1) + 1;
    last = 1;
    if (most < left) {
        s.counter1 -= int32_t(most);
        return most;
    }
    s.counter1 = -1;
    s.chunkDone = true;
    return left;
}

uint64_t skipMarkerBits(TapeSignalState& s, uint64_t most, int& last) {
    uint64_t done = 0;
    if (s.counter1 > 0) {
        // The lead, ending with the marker bit.
        done = std::min<uint64_t>(most, uint64_t(s.counter1));
        s.counter1 -= int32_t(done);
        last = s.counter1 == 0 ? 0 : 1;
        if (s.counter1 == 0 && s.counter2 <= 0) s.chunkDone = true;
        if (done == most || s.chunkDone) return done;
    }
    if (s.counter1 != 0) return done;
    // The tail: each call counts one down, and the one that reaches 0 (or finds none) ends it.
    const uint64_t left = s.counter2 > 0 ? uint64_t(s.counter2) : 1;
    const uint64_t take = std::min<uint64_t>(most - done, left);
    s.counter2 -= int64_t(take);
    if (s.counter2 <= 0) s.chunkDone = true;
    last = 1;
    return done + take;
}

// Prepares the current chunk's bit source by the low byte of its identifier. Leaves chunkDone
// set for a chunk that yields no bits.
void prepareChunk(TapeSignalState& s) {
    UefFile& file = *s.tapeFile;
    const bool lengthsInMs = file.formatVersion() < uef::kVersionLengthsInPeriods;
    const uint8_t chunkKind = kind(file.chunkId());
    switch (chunkKind) {
    case kDataBytes:
        s.bitSource = frameBit;
        s.counter1 = 0;
        s.chunkDone = !readByte(s, s.currentByte);
        s.silent = false;
        break;
    case kExplicitBits: {
        s.bitSource = rawBit;
        s.totalBits = int64_t(file.chunkLength()) * 8;
        if (!lengthsInMs) {
            uint8_t spareBits = 0;
            readByte(s, spareBits);
            s.totalBits -= spareBits + 8;
        }
        s.counter2 = 0;
        const bool haveByte = readByte(s, s.currentByte);
        s.chunkDone = s.totalBits <= 0 || !haveByte;
        s.counter1 = 0;
        s.silent = false;
        break;
    }
    case kCarrier:
    case kGap:
        s.bitSource = toneBit;
        s.counter1 = readWord(s);
        if (lengthsInMs) s.counter1 = millisecondsToPeriods(s, s.counter1);
        s.chunkDone = s.counter1 == 0;
        s.silent = chunkKind == kGap;
        break;
    case kMarkerTone:
        s.bitSource = markerBit;
        s.counter1 = readWord(s) + 1;
        s.counter2 = readWord(s);
        if (lengthsInMs) {
            s.counter1 = millisecondsToPeriods(s, s.counter1);
            s.counter2 = millisecondsToPeriods(s, int32_t(s.counter2));
        }
        s.counter1 += 10;
        s.chunkDone = false;
        s.silent = false;
        break;
    case kBaseRate: {
        // A rate of 0 would stop the tape; above the highest the phase step outruns the tables.
        const int32_t rate = readWord(s);
        const bool taken = rate >= 1 && rate <= kHighestBaseRate;
        if (taken) s.baseRate = rate;
        if (s.chunkPrepared != nullptr) s.chunkPrepared(s.chunkContext, file.chunkId(), rate, !taken);
        return;
    }
    default:
        break;
    }
    if (s.chunkPrepared != nullptr) s.chunkPrepared(s.chunkContext, file.chunkId(), 0, false);
}

}  // namespace

// Makes the next tape chunk that has bits current. Once the file has wrapped the tape has
// ended: the search stops and the signal goes silent. A closed file (a failed openTape) has
// nothing to search and counts as ended too.
void advanceChunk(TapeSignalState& s) {
    if (s.tapeFile == nullptr) return;
    UefFile& file = *s.tapeFile;
    s.chunkDone = true;
    while (s.chunkDone && file.isOpen() && !file.hasWrapped()) {
        // The search moves off the current chunk first; right after opening, the chunk the file
        // stands on is a candidate too.
        if (!(s.firstChunkPending && uef::family(file.chunkId()) == uef::kTapeFamily))
            file.findChunkInFamily(uef::kTapeFamily);
        s.firstChunkPending = false;
        prepareChunk(s);
    }
    s.firstChunkPending = false;
    if (!file.isOpen() || file.hasWrapped()) s.silent = true;
}

void advanceChunk() { advanceChunk(tapeSignal); }

uint64_t skipChunkBits(TapeSignalState& s, uint64_t most, int& last) {
    if (s.tapeFile == nullptr || s.chunkDone) return 0;
    if (s.bitSource == frameBit) return skipFrameBits(s, most, last);
    if (s.bitSource == toneBit) return skipToneBits(s, most, last);
    if (s.bitSource == markerBit) return skipMarkerBits(s, most, last);
    return 0;
}
