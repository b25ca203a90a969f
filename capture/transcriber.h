// Edges into UEF chunks, as heard: the tape's tones, frames and gaps transcribed without any
// knowledge of block formats, so that whatever a loader reads from the tape is kept.
//
// The time between two edges is a half cycle: short (2f, the carrier and 1 bits), long (f, 0
// bits) or neither (silence, noise, a dropout). The length of the short half is followed as the
// tape speed drifts, from the carrier. A data frame starts at the edge that begins a long half;
// from that edge the bit clock counts cells of one bit each (1/1200 s or 1/300 s at the speed
// heard), and each cell's bit is told by the number of edges in it (2 or 4 at 1200 baud, 8 or 16
// at 300), which does not depend on the signal's phase. The clock starts again at every start
// bit, as the machine's serial chip does. A run of frames takes the baud and framing (8N1, 8O1,
// 8E1; one stop bit, a short wave or two stop bits after each) that frames its first frames best.
//
// What is written: 0x0110 for carrier (cycles at 2f), 0x0111 for a tone with the dummy byte 0xAA
// inside it, 0x0100 for runs of 8N1 frames (0x0104 for
// runs of other framings), 0x0114 for a lone half cycle at f before a tone and for the odd half
// cycle at 2f of a tone that starts or ends in silence with an odd number of halves, 0x0102 for
// the bits of a frame whose stop bit is 0 (they frame as nothing), 0x0116 for silence and noise
// (in seconds), 0x0117 where the baud changes, 0x0113 with the base frequency measured before a
// run when it differs from the one in force, 0x0115 where the polarity of the runs' start bits
// changes. Nothing is computed over the bytes: they are what
// was heard.
//
// Usage:
//   Transcriber t([](uint16_t id, const std::vector<uint8_t>& payload, const ChunkFacts& facts) { ... });
//   for each edge: t.edge(seconds);
//   t.finish(endSeconds);
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

struct ChunkFacts {
    double start = 0;         // where its sound starts in the recording, seconds
    double end = 0;
    double confidence = 1;    // data runs: the share of bit cells whose edge count was clear
    unsigned badFrames = 0;   // frames in it whose stop bit was 0 (0x0102)
};
using ChunkWriter = std::function<void(uint16_t id, const std::vector<uint8_t>& payload, const ChunkFacts& facts)>;

class Transcriber {
public:
    explicit Transcriber(ChunkWriter writer);
    void edge(double time);   // edges in order of time
    // Whether the first edge rises (the signal goes high); the edges after it take turns. When
    // told, a data run whose start bit's long half has the other polarity than the phase in
    // force is written after a phase (0x0115): 180 (the default) or 0 (inverted).
    void firstEdgeRising(bool rising) {
        if (firstRising_ < 0) firstRising_ = rising ? 1 : 0;
    }
    void finish(double end);  // the recording ended at end: the rest is transcribed

    uint64_t frames() const { return frames_; }
    uint64_t badFrames() const { return badFrames_; }

private:
    enum class Segment { None, Carrier, Data, Noise };
    struct Framing {
        int baud = 1200;
        char parity = 'N';  // 'N', 'E' or 'O'
        bool operator==(const Framing& o) const { return baud == o.baud && parity == o.parity; }
    };
    struct Frame {
        bool valid = false;
        uint16_t bits = 0;       // the cells' bits, cell 0 (the start bit) in bit 0
        int cells = 10;          // 11 with a parity bit
        uint8_t byte = 0;
        double start = 0;        // where its start bit begins
        double cell = 0;         // its bit cells' length
        double end = 0;          // where its stop bit ends
        unsigned unclear = 0;    // cells whose count was near the threshold
    };
    struct Try {
        int count = 0;
        bool clean = false;
        unsigned unclear = 0;
    };

    void process(bool all);
    double cellSeconds(int baud) const;
    double startOfFrame(size_t at, double cell) const;
    Frame frameAt(size_t at, const Framing& framing) const;
    size_t firstEdgeFrom(size_t from, double time) const;
    Try framesAt(size_t at, const Framing& framing, int most) const;
    Framing bestFramingAtSpeed(size_t at, Try& best) const;
    Framing bestFraming(size_t at, int& count);
    void startSegment(Segment kind, double time);
    void endSegment(double time, int64_t halves = -1, bool runsOut = false);
    int64_t toneHalvesTo(size_t last, bool runsOut) const;
    void emitBits(uint16_t bits, int count);
    void writeData();
    void put(uint16_t id, const std::vector<uint8_t>& payload, const ChunkFacts& facts);
    void flushHeld();
    void follow(double half);

    ChunkWriter writer_;
    struct Held {
        uint16_t id;
        std::vector<uint8_t> payload;
        ChunkFacts facts;
    };
    std::vector<Held> held_;   // a tone, and a dummy byte after it, until what follows is known
    std::deque<double> edges_;
    size_t at_ = 0;            // the edge being looked at
    double shortHalf_;         // seconds of a half cycle at 2f, as heard
    Segment segment_ = Segment::None;
    double segmentStart_ = 0;
    Framing framing_;          // of the current data run
    int writtenBaud_ = 1200;   // in force in the file written
    float writtenFrequency_ = 1200;
    std::vector<uint8_t> data_;  // the current run's bytes
    double dataStart_ = 0;
    unsigned cells_ = 0, unclearCells_ = 0, runBadFrames_ = 0;
    unsigned runFrames_ = 0;   // frames of the current run
    double lastStart_ = 0;     // the last frame's start, cells and whether it framed
    int lastCells_ = 10;
    bool lastValid_ = false;
    unsigned toneHalves_ = 0;  // short halves the tone being heard has had
    int runStop_ = 1;          // between its frames: 1 nothing, -1 a short wave, 2 a second stop bit
    uint64_t frames_ = 0, badFrames_ = 0;
    double lastEnd_ = 0;       // where the last frame ended
    bool finished_ = false;
    uint64_t dropped_ = 0;     // edges erased from the front of edges_
    int firstRising_ = -1;     // whether the first edge rises; -1 not told
    unsigned writtenPhase_ = 180;  // in force in the file written
    uint64_t toneFirstEdge_ = 0;  // the current tone's first edge, counted from the first edge heard
    int toneLead_ = 0;         // halves of it before that edge (a half whose start made no edge)
    bool toneAfterSilence_ = false;  // it follows silence or noise
};
