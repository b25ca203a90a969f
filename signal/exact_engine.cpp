// The exact engine: UEF 0.10 tape chunks as pulses of half cycles, in fixed-point time.
//
// Terms: f is the base frequency (1200 Hz at the start of a tape), 2f the high tone; E the bit
// rate of the bit chunks (1200 or 300 at f = 1200); φ the phase of every pulse. A cycle is a low
// half then a high half: at φ = 180 the sample follows -A sin(θ) over one turn of θ. A bit at
// E = 1200 is '0' = 1 cycle at f or '1' = 2 cycles at 2f; at E = 300 four times as many.
//
//   id      body                                   sound
//   0x0100  data bytes                             each byte 8N1, LSB first, in E
//   0x0102  unused-bit count k, data bytes         length*8 - k raw bits, LSB first, in E
//   0x0104  bits b, parity N/E/O, stops s (int8)   per packet: start, b bits, parity, |s| stops,
//           then one byte per packet               one extra cycle at 2f if s < 0; in E
//   0x0110  u16 n                                  n cycles at 2f
//   0x0111  u16 before, u16 after                  before cycles at 2f, 0xAA 8N1 at 1200, after
//   0x0112  u16 n                                  silence of n / (2f) seconds
//   0x0113  float f                                new base frequency
//   0x0114  u24 n, first, last ('P'/'W'), bits     n cycles, MSB first, bit 1 = 2f, bit 0 = f; a
//                                                  'P' end plays only the outer half
//   0x0115  u16 φ                                  new phase, degrees
//   0x0116  float s                                silence of s seconds
//   0x0117  u16 300 or 1200                        new E
#include "signal/exact_engine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "signal/exact_timing.h"
#include "signal/signal_state.h"
#include "tape/text_chunk.h"
#include "tape/uef_file.h"

namespace exact {

ExactState& exactSignal = tapeSignal.exact;

namespace {

constexpr int kHighAmplitude = 23220;  // 2f
constexpr int kLowAmplitude = 30960;   // f
constexpr uint64_t kRebaseTime = uint64_t(1) << 52;  // time moves its whole samples out from here
constexpr unsigned kHighestDegrees = 360;  // 360 is read as 0; above it the chunk is ignored

// --- Reading the chunk ---------------------------------------------------------------------

bool readByte(TapeSignalState& s, uint8_t& byte) { return s.tapeFile->read(&byte, 1) == 1; }

// True when all count bytes were there.
bool readBytes(TapeSignalState& s, uint8_t* bytes, uint32_t count) { return s.tapeFile->read(bytes, count) == count; }

constexpr uint32_t word16(const uint8_t* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8; }

// --- Notes for the measuring pass ----------------------------------------------------------
// Each takes the words as a function, called only when the pass asks for them: a play, and a
// pass that wants no words, make none.

std::string idText(uint16_t id) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", id);
    return text;
}

template <typename Words>
void plays(TapeSignalState& s, const Words& sound) {
    ChunkNotes* const notes = s.exact.notes;
    if (notes == nullptr) return;
    notes->plays = true;
    if (notes->sounds) notes->sound = sound();
}

template <typename Words>
void warn(TapeSignalState& s, const Words& warning) {
    ChunkNotes* const notes = s.exact.notes;
    if (notes == nullptr) return;
    ++notes->warningCount;
    if (notes->warningTexts == 0) return;
    --notes->warningTexts;
    notes->warnings.push_back(warning());
}

// "0x0113 holds 2 bytes, not 4: ignored"
void warnShort(TapeSignalState& s, uint16_t id, unsigned needed) {
    warn(s, [&] {
        return idText(id) + " holds " + std::to_string(s.tapeFile->chunkLength()) + " bytes, not " +
               std::to_string(needed) + ": ignored";
    });
}

std::string floatText(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", double(value));
    return text;
}

std::string baudText(TapeSignalState& s) { return std::to_string(s.exact.encoding) + " baud"; }

// "1 cycle", "2149 cycles"
std::string counted(uint64_t count, const char* thing) {
    return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

// --- Pulses --------------------------------------------------------------------------------

Pulse tone(Tone which, uint32_t halves) {
    Pulse pulse;
    pulse.tone = which;
    pulse.halves = halves;
    return pulse;
}

Pulse silence(uint64_t length) {
    Pulse pulse;
    pulse.length = length;
    return pulse;
}

// A one-pulse chunk (tones, gaps): its pulse, once.
bool onePulse(TapeSignalState& s, Pulse& pulse) {
    ExactState& e = s.exact;
    pulse = e.pending;
    e.pulseSource = nullptr;
    return true;
}

// A bit in the current chunk's bit rate: '0' = bitCycles cycles at f, '1' twice as many at 2f.
Pulse bitPulse(TapeSignalState& s, uint32_t bit) {
    const uint32_t cycles = s.exact.bitCycles;
    return bit ? tone(kHigh, 4 * cycles) : tone(kLow, 2 * cycles);
}

// The next pulse of the packet being sent; false when it has none left.
bool packetBit(TapeSignalState& s, Pulse& pulse) {
    ExactState& e = s.exact;
    if (e.frameBits > 0) {
        pulse = bitPulse(s, e.frame & 1);
        e.frame >>= 1;
        --e.frameBits;
        return true;
    }
    if (e.stopBits > 0) {
        --e.stopBits;
        pulse = bitPulse(s, 1);
        return true;
    }
    if (e.extraCycle) {
        e.extraCycle = false;
        pulse = tone(kHigh, 2);  // one cycle at 2f, whatever E is
        return true;
    }
    return false;
}

// The next packet of a data chunk (0x0100, 0x0104): start bit, data bits, parity, stop bits.
bool framedPacket(TapeSignalState& s) {
    ExactState& e = s.exact;
    uint8_t byte;
    if (!readByte(s, byte)) return false;
    const uint32_t data = byte & ((1u << e.dataBits) - 1);
    e.frame = data << 1;  // the start bit 0 goes first
    e.frameBits = 1 + e.dataBits;
    if (e.parity != 'N') {
        uint32_t parity = 0;
        for (uint32_t rest = data; rest != 0; rest >>= 1) parity ^= rest & 1;
        if (e.parity == 'O') parity ^= 1;
        e.frame |= parity << e.frameBits;
        ++e.frameBits;
    }
    e.stopBits = e.stopCount;
    e.extraCycle = e.extraPerPacket;
    return true;
}

// The next byte of raw bits (0x0102), up to the chunk's bit count.
bool rawPacket(TapeSignalState& s) {
    ExactState& e = s.exact;
    if (e.bitsLeft == 0) return false;
    uint8_t byte;
    if (!readByte(s, byte)) return false;
    const int bits = e.bitsLeft < 8 ? int(e.bitsLeft) : 8;
    e.bitsLeft -= uint64_t(bits);
    e.frame = byte;
    e.frameBits = bits;
    e.stopBits = 0;
    e.extraCycle = false;
    return true;
}

bool packetPulse(TapeSignalState& s, Pulse& pulse) {
    ExactState& e = s.exact;
    do
        if (packetBit(s, pulse)) return true;
    while (e.nextPacket(s));
    return false;
}

// 0x0111: the tone before, the byte 0xAA framed 8N1 at 1200, the tone after.
bool markerPulse(TapeSignalState& s, Pulse& pulse) {
    ExactState& e = s.exact;
    switch (e.stage) {
    case 0:
        e.stage = 1;
        if (e.cyclesBefore > 0) {
            pulse = tone(kHigh, 2 * e.cyclesBefore);
            return true;
        }
        [[fallthrough]];
    case 1:
        if (packetBit(s, pulse)) return true;
        e.stage = 2;
        [[fallthrough]];
    case 2:
        e.stage = 3;
        if (e.cyclesAfter > 0) {
            pulse = tone(kHigh, 2 * e.cyclesAfter);
            return true;
        }
        [[fallthrough]];
    default:
        return false;
    }
}

// What the measuring pass says of a 0x0114 chunk once its cycles are known: how many are at f.
void noteSecurityCycles(TapeSignalState& s) {
    ExactState& e = s.exact;
    if (e.notes == nullptr || !e.notes->sounds || e.cycleCount == 0) return;
    const uint32_t atF = e.cyclesAtF;
    std::string& sound = e.notes->sound;
    if (atF == 0) sound += ", all at 2f";
    else if (atF == e.cycleCount) sound += ", all at f";
    else sound += ", " + std::to_string(atF) + " at f";
}

// 0x0114: one cycle per bit, most significant bit of each byte first, 1 = a cycle at 2f, 0 = a
// cycle at f; a 'P' first cycle is only its high half, a 'P' last cycle only its low half (a
// single cycle 'P','P' is the high half).
bool securityPulse(TapeSignalState& s, Pulse& pulse) {
    ExactState& e = s.exact;
    if (e.cyclesLeft == 0) return false;
    const uint32_t bit = 7 - e.cycleCount % 8;
    if (bit == 7 && !readByte(s, e.cycleByte)) {
        e.cyclesLeft = 0;
        noteSecurityCycles(s);
        return false;
    }
    const bool first = e.cycleCount == 0;
    const bool last = e.cyclesLeft == 1;
    const bool high = e.cycleByte >> bit & 1;
    ++e.cycleCount;
    --e.cyclesLeft;
    if (!high) ++e.cyclesAtF;
    if (last) noteSecurityCycles(s);
    pulse = tone(high ? kHigh : kLow, 2);
    if (first && e.firstHalfOnly) {
        pulse.halves = 1;
        pulse.highFirst = true;
    } else if (last && e.lastHalfOnly) {
        pulse.halves = 1;
    }
    return true;
}

// --- Chunks --------------------------------------------------------------------------------

// The unit and steps follow from f alone: a tape that gives the same f again and again (a change
// before every block, or millions of them in a row) has them worked out once.
void setFrequency(TapeSignalState& s, uint32_t bits) {
    ExactState& e = s.exact;
    if (bits == e.frequencyBits) return;
    e.frequencyBits = bits;
    e.unit = frequencyUnit(bits);
    e.stepHigh = phaseStep(2 * e.unit);
    e.stepLow = phaseStep(4 * e.unit);
}

void startBitChunk(TapeSignalState& s, bool (*loader)(TapeSignalState&)) {
    ExactState& e = s.exact;
    e.bitCycles = e.encoding == 300 ? 4 : 1;
    e.frameBits = 0;
    e.stopBits = 0;
    e.extraCycle = false;
    e.nextPacket = loader;
    e.pulseSource = packetPulse;
}

void prepareData(TapeSignalState& s, uint32_t length) {
    ExactState& e = s.exact;
    e.dataBits = 8;
    e.parity = 'N';
    e.stopCount = 1;
    e.extraPerPacket = false;
    startBitChunk(s, framedPacket);
    if (length > 0) plays(s, [&] { return counted(length, "byte") + " 8N1 at " + baudText(s); });
}

void prepareRawBits(TapeSignalState& s, uint16_t id, uint32_t length) {
    ExactState& e = s.exact;
    uint8_t unused;
    if (!readByte(s, unused)) return warnShort(s, id, 1);
    // A count below 8 is taken as the count of unused bits alone.
    const unsigned k = unused < 8 ? unused + 8u : unused;
    if (k > 15) warn(s, [&] { return idText(id) + " unused-bit count " + std::to_string(unused) + " is above 15"; });
    const int64_t bits = int64_t(length) * 8 - int64_t(k);
    e.bitsLeft = bits > 0 ? uint64_t(bits) : 0;
    startBitChunk(s, rawPacket);
    if (e.bitsLeft > 0) plays(s, [&] { return counted(e.bitsLeft, "bit") + " at " + baudText(s); });
}

void prepareDefinedFormat(TapeSignalState& s, uint16_t id, uint32_t length) {
    ExactState& e = s.exact;
    uint8_t header[3];
    if (!readBytes(s, header, 3)) return warnShort(s, id, 3);
    const int bits = header[0];
    const char letter = char(header[1]);
    const int stops = int8_t(header[2]);
    if (bits < 1 || bits > 8)
        return warn(s, [&] { return idText(id) + " with " + std::to_string(bits) + " data bits per packet: not played"; });
    if (letter != 'N' && letter != 'E' && letter != 'O') {
        return warn(s, [&] {
            char text[8];
            std::snprintf(text, sizeof text, std::isprint(uint8_t(letter)) ? "'%c'" : "0x%02X", uint8_t(letter));
            return idText(id) + " parity letter " + text + " is unknown: not played";
        });
    }
    if (!e.parityKnown) {
        std::string reason;
        e.swapParity = parityIsSwapped(e.path.c_str(), reason, s.stopFlag);
        e.parityKnown = true;
    }
    char played = letter;
    if (e.swapParity && letter != 'N') played = letter == 'E' ? 'O' : 'E';
    e.lettersExchanged |= played != letter;
    e.dataBits = bits;
    e.parity = played;
    e.stopCount = stops < 0 ? -stops : stops;
    e.extraPerPacket = stops < 0;
    startBitChunk(s, framedPacket);
    plays(s, [&] {
        auto format = [&](char parity) {
            return std::to_string(bits) + parity + std::to_string(e.stopCount) + (stops < 0 ? "+" : "");
        };
        std::string sound = format(letter);
        if (played != letter)
            sound += " -> " + format(played) + (e.parityChosen ? " (E and O exchanged)" : " (MakeUEF parity)");
        const uint32_t packets = length > 3 ? length - 3 : 0;
        sound += ", " + counted(packets, "packet") + " at " + baudText(s);
        if (stops < 0) sound += ", a short wave after each";
        return sound;
    });
}

void prepareSecurity(TapeSignalState& s, uint16_t id, uint32_t length) {
    ExactState& e = s.exact;
    uint8_t header[5];
    if (!readBytes(s, header, 5)) return warnShort(s, id, 5);
    uint32_t cycles = header[0] | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16;
    const uint64_t held = (uint64_t(length) - 5) * 8;
    if (cycles > held) {
        warn(s, [&] { return idText(id) + " declares " + counted(cycles, "cycle") + " and holds bits for " + std::to_string(held); });
        cycles = uint32_t(held);
    }
    for (int end = 0; end < 2; ++end) {
        const uint8_t letter = header[3 + end];
        if (letter != 'P' && letter != 'W')
            warn(s, [&] { return idText(id) + (end == 0 ? " first" : " last") + " letter is not P or W: a whole cycle"; });
    }
    e.firstHalfOnly = header[3] == 'P';
    e.lastHalfOnly = header[4] == 'P';
    e.cyclesLeft = cycles;
    e.cycleCount = 0;
    e.cyclesAtF = 0;
    e.pulseSource = securityPulse;
    if (cycles > 0)
        plays(s, [&] {
            return counted(cycles, "cycle") + ", " + char(e.firstHalfOnly ? 'P' : 'W') + " to " +
                   char(e.lastHalfOnly ? 'P' : 'W');
        });
}

// Prepares the chunk the file stands on: sets its pulse source, or changes the modal state.
void prepareChunk(TapeSignalState& s) {
    ExactState& e = s.exact;
    UefFile& file = *s.tapeFile;
    const uint16_t id = file.chunkId();
    const uint32_t length = file.chunkLength();
    e.pulseSource = nullptr;
    uint8_t body[4];
    switch (id) {
    case 0x0100:
        return prepareData(s, length);
    case 0x0101:
    case 0x0103:
        return;  // a copy of the previous data for emulators: never played
    case 0x0102:
        return prepareRawBits(s, id, length);
    case 0x0104:
        return prepareDefinedFormat(s, id, length);
    case 0x0110: {
        if (!readBytes(s, body, 2)) return warnShort(s, id, 2);
        const uint32_t cycles = word16(body);
        if (cycles == 0) return;
        e.pending = tone(kHigh, 2 * cycles);
        e.pulseSource = onePulse;
        return plays(s, [&] { return counted(cycles, "cycle") + " at 2f"; });
    }
    case 0x0111:
        if (!readBytes(s, body, 4)) return warnShort(s, id, 4);
        e.cyclesBefore = word16(body);
        e.cyclesAfter = word16(body + 2);
        e.stage = 0;
        e.frame = 0xAA << 1;  // 8N1: start bit, 0xAA, then the stop bit
        e.frameBits = 9;
        e.stopBits = 1;
        e.extraCycle = false;
        e.bitCycles = 1;  // at 1200 whatever E is
        e.pulseSource = markerPulse;
        return plays(s, [&] {
            return counted(e.cyclesBefore, "cycle") + " at 2f, 0xAA at 1200 baud, " + counted(e.cyclesAfter, "cycle") +
                   " at 2f";
        });
    case 0x0112: {
        if (!readBytes(s, body, 2)) return warnShort(s, id, 2);
        const uint32_t halves = word16(body);
        if (halves == 0) return;
        e.pending = silence(2 * e.unit * halves);  // n / (2f) seconds: n half cycles at f
        e.pulseSource = onePulse;
        return plays(s, [&] { return "silence of " + counted(halves, "half cycle") + " at f"; });
    }
    case 0x0113: {
        if (!readBytes(s, body, 4)) return warnShort(s, id, 4);
        const uint32_t bits = floatBits(body);
        if (!frequencyAccepted(bits)) return warn(s, [&] { return idText(id) + " value " + floatText(bits) + " ignored"; });
        setFrequency(s, bits);
        return plays(s, [&] { return "f = " + floatText(bits) + " Hz"; });
    }
    case 0x0114:
        return prepareSecurity(s, id, length);
    case 0x0115: {
        if (!readBytes(s, body, 2)) return warnShort(s, id, 2);
        unsigned degrees = word16(body);
        if (degrees > kHighestDegrees)
            return warn(s, [&] { return idText(id) + " value " + std::to_string(degrees) + " ignored"; });
        if (degrees == kHighestDegrees) degrees = 0;
        e.phaseOffset = phaseOfDegrees(degrees);
        return plays(s, [&] { return "phase " + std::to_string(degrees) + " degrees"; });
    }
    case 0x0116: {
        if (!readBytes(s, body, 4)) return warnShort(s, id, 4);
        const uint32_t bits = floatBits(body);
        if (!gapAccepted(bits)) return warn(s, [&] { return idText(id) + " value " + floatText(bits) + " ignored"; });
        const uint64_t gap = gapLength(bits);
        if (gap == 0) return;
        e.pending = silence(gap);
        e.pulseSource = onePulse;
        return plays(s, [&] { return "silence of " + floatText(bits) + " s"; });
    }
    case 0x0117: {
        if (!readBytes(s, body, 2)) return warnShort(s, id, 2);
        const uint32_t rate = word16(body);
        if (rate != 300 && rate != 1200) return warn(s, [&] { return idText(id) + " value " + std::to_string(rate) + " ignored"; });
        e.encoding = rate;
        return plays(s, [&] { return baudText(s); });
    }
    default:
        if (id >> 8 == 1 && id != 0x0120 && id != 0x0130 && id != 0x0131)
            warn(s, [&] { return "unknown tape chunk " + idText(id) + ": passed over"; });
        return;
    }
}

// Steps onto the next chunk and prepares it; false at the end of the tape.
bool stepChunk(TapeSignalState& s) {
    ExactState& e = s.exact;
    UefFile& file = *s.tapeFile;
    if (e.onFirstChunk) {
        e.onFirstChunk = false;
    } else {
        if (file.nextChunk() || file.hasWrapped()) return false;
        ++e.chunkIndex;
    }
    if (e.chunkStepped != nullptr)
        e.chunkStepped(e.stepContext, e.chunkIndex, file.chunkId(), e.timeBase + samplesBefore(e.time));
    prepareChunk(s);
    return true;
}

// Keeps time small: from kRebaseTime on, its whole samples move into timeBase. Every sample
// index is timeBase plus a count from time, so where this happens changes none of them.
void moveOnWholeSamples(ExactState& e) {
    if (e.time < kRebaseTime) return;
    const uint64_t whole = e.time >> 32;
    e.timeBase += whole;
    e.time -= whole << 32;
}

// Places the pulse at the current time and sets up its drawing. False when no sample falls
// inside it (a gap shorter than a sample).
bool placePulse(TapeSignalState& s, const Pulse& pulse) {
    ExactState& e = s.exact;
    const uint64_t length = pulse.tone == kSilence ? pulse.length
                          : pulse.tone == kHigh    ? pulse.halves * e.unit
                                                   : pulse.halves * 2 * e.unit;
    const uint64_t start = e.time;
    const uint64_t first = samplesBefore(start);
    e.time = start + length;
    e.nextSample = e.timeBase + first;
    e.pulseEnd = e.timeBase + samplesBefore(e.time);
    if (pulse.tone == kSilence) {
        e.table = nullptr;
    } else {
        e.table = pulse.tone == kHigh ? e.tableHigh : e.tableLow;
        e.step = pulse.tone == kHigh ? e.stepHigh : e.stepLow;
        // The first sample falls `lead` after the pulse starts.
        const uint64_t lead = (first << 32) - start;
        e.phase = (pulse.highFirst ? kHalfCycle : 0) + e.phaseOffset + uint32_t(lead * e.step >> 32);
    }
    moveOnWholeSamples(e);
    return e.pulseEnd > e.nextSample;
}

}  // namespace

void buildSineTable(int16_t* table, int amplitude) {
    constexpr int kQuarter = kTableEntries / 4;
    constexpr uint64_t kTwoPi = 6746518852;  // 2 pi, 2.30 fixed point
    for (int i = 0; i <= kQuarter; ++i) {
        // sin x by its Taylor series, term by term in 2.30 fixed point, for x in [0, pi/2]
        const uint64_t x = (kTwoPi * uint64_t(i) + kTableEntries / 2) / kTableEntries;
        const uint64_t xx = x * x >> 30;
        uint64_t term = x;
        int64_t sum = int64_t(x);
        for (uint64_t k = 1; k <= 10 && term != 0; ++k) {
            term = (term * xx >> 30) / (2 * k * (2 * k + 1));
            sum += k % 2 ? -int64_t(term) : int64_t(term);
        }
        const int16_t value = int16_t((int64_t(amplitude) * sum + (int64_t(1) << 29)) >> 30);
        table[i] = value;
        table[kTableEntries / 2 - i] = value;
        table[(kTableEntries / 2 + i) % kTableEntries] = int16_t(-value);
        table[(kTableEntries - i) % kTableEntries] = int16_t(-value);
    }
}

bool originNamesMakeUef(const std::string& text, bool& swapped) {
    std::string lower;
    for (char c : text) lower += char(std::tolower(uint8_t(c)));
    size_t at = lower.find("makeuef");
    if (at == std::string::npos) return false;
    at += 7;
    while (at < lower.size() && lower[at] == ' ') ++at;
    if (at < lower.size() && lower[at] == 'v') ++at;
    auto number = [&](unsigned& value) {
        const size_t from = at;
        value = 0;
        while (at < lower.size() && std::isdigit(uint8_t(lower[at])) && at - from < 6) value = value * 10 + unsigned(lower[at++] - '0');
        return at > from;
    };
    unsigned major = 0, minor = 0;
    if (!number(major) || at >= lower.size() || lower[at] != '.') return false;
    ++at;
    if (!number(minor)) return false;
    swapped = major < 2 || (major == 2 && minor < 4);
    return true;
}

bool parityIsSwapped(const char* path, std::string& reason, const std::atomic<int32_t>* stopFlag) {
    constexpr uint32_t kLongestOrigin = 256;
    UefFile file;
    if (file.open(path, "r", 0xFF, 0xFF)) return false;
    file.setStopFlag(stopFlag);
    do {
        if (file.chunkId() != 0x0000) continue;
        char text[kLongestOrigin + 1] = {};
        file.read(text, kLongestOrigin);
        const std::string origin(text, std::find(text, text + kLongestOrigin, '\0'));
        bool swapped = false;
        if (originNamesMakeUef(origin, swapped)) {
            if (swapped) reason = printableText(text, kLongestOrigin) + " origin: E and O swapped";
            return swapped;
        }
    } while (!file.nextChunk() && !file.hasWrapped());
    return false;
}

void startExactTape(TapeSignalState& s, const char* path) {
    ExactState& e = s.exact;
    const ChunkStep stepped = e.chunkStepped;
    void* const context = e.stepContext;
    ChunkNotes* const notes = e.notes;
    int16_t high[kTableEntries], low[kTableEntries];
    buildSineTable(high, kHighAmplitude);
    buildSineTable(low, kLowAmplitude);
    e = ExactState();
    std::memcpy(e.tableHigh, high, sizeof high);
    std::memcpy(e.tableLow, low, sizeof low);
    e.chunkStepped = stepped;
    e.stepContext = context;
    e.notes = notes;
    e.onFirstChunk = true;
    e.ended = false;
    e.path = path;
    e.encoding = 1200;
    e.phaseOffset = phaseOfDegrees(180);
    setFrequency(s, kDefaultFrequencyBits);
}

bool nextPulse(TapeSignalState& s) {
    ExactState& e = s.exact;
    if (e.ended || s.tapeFile == nullptr) return false;
    Pulse pulse;
    for (;;) {
        if (e.pulseSource != nullptr && e.pulseSource(s, pulse)) {
            if (placePulse(s, pulse)) return true;
            continue;
        }
        if (!stepChunk(s)) {
            e.ended = true;
            e.table = nullptr;
            return false;
        }
    }
}

bool nextPulse() { return nextPulse(tapeSignal); }

// A bit lasts 4 * bitCycles units whatever its value ('0' is half as many cycles at half the
// frequency), the extra cycle 2 units; so the rest of a bit chunk lasts by its packets' count
// alone. Its bytes are read as the loaders read them (framedPacket, rawPacket), a run at a time;
// a run of at most 256 packets keeps time inside 64 bits before it is moved on.
bool passBitChunk(TapeSignalState& s) {
    ExactState& e = s.exact;
    if (e.ended || e.pulseSource != packetPulse || (e.nextPacket != framedPacket && e.nextPacket != rawPacket))
        return false;
    const uint64_t bit = 4 * uint64_t(e.bitCycles) * e.unit;
    const uint64_t extra = 2 * e.unit;
    // The rest of the packet being sent.
    e.time += uint64_t(e.frameBits + e.stopBits) * bit + (e.extraCycle ? extra : 0);
    e.frameBits = e.stopBits = 0;
    e.extraCycle = false;
    moveOnWholeSamples(e);
    uint8_t bytes[256];
    if (e.nextPacket == framedPacket) {
        const uint64_t packet = uint64_t(1 + e.dataBits + (e.parity != 'N' ? 1 : 0) + e.stopCount) * bit +
                                (e.extraPerPacket ? extra : 0);
        for (;;) {
            const uint32_t got = s.tapeFile->read(bytes, sizeof bytes);
            e.time += got * packet;
            moveOnWholeSamples(e);
            if (got < sizeof bytes) break;
        }
    } else {
        while (e.bitsLeft > 0) {
            const uint32_t wanted = uint32_t(std::min<uint64_t>((e.bitsLeft + 7) / 8, sizeof bytes));
            const uint32_t got = s.tapeFile->read(bytes, wanted);
            const uint64_t bits = std::min<uint64_t>(e.bitsLeft, 8 * uint64_t(got));
            e.bitsLeft -= bits;
            e.time += bits * bit;
            moveOnWholeSamples(e);
            if (got < wanted) break;
        }
    }
    return true;
}

// The phase steps as renderExact's loop steps it, one step a sample, wrapping alike.
uint64_t skipExact(TapeSignalState& s, uint64_t count) {
    ExactState& e = s.exact;
    uint64_t skipped = 0;
    while (skipped < count) {
        if (e.nextSample == e.pulseEnd && !nextPulse(s)) break;
        const uint64_t left = e.pulseEnd - e.nextSample;
        const uint64_t run = left < count - skipped ? left : count - skipped;
        if (e.table != nullptr) e.phase += uint32_t(run) * e.step;
        e.nextSample += run;
        skipped += run;
    }
    return skipped;
}

int renderExact(TapeSignalState& s, int16_t* out, int count) {
    ExactState& e = s.exact;
    int written = 0;
    while (written < count) {
        if (e.nextSample == e.pulseEnd && !nextPulse(s)) return written;
        const uint64_t left = e.pulseEnd - e.nextSample;
        const int run = left < uint64_t(count - written) ? int(left) : count - written;
        int16_t* o = out + written;
        int16_t* const end = o + run;
        if (e.table == nullptr) {
            std::memset(o, 0, sizeof(int16_t) * size_t(run));
        } else {
            const int16_t* const table = e.table;
            const uint32_t step = e.step;
            uint32_t phase = e.phase;
            for (; o != end; ++o) *o = table[phase >> kTableShift], phase += step;
            e.phase = phase;
        }
        e.nextSample += uint64_t(run);
        written += run;
    }
    return count;
}

}  // namespace exact
