#include "capture/transcriber.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double kNominalShortHalf = 1.0 / 4800;  // 2400 Hz
constexpr double kLookahead = 1.0;  // seconds of edges held beyond the one looked at: 16 frames at 300 baud
constexpr double kShortLimit = 1.5;  // in short halves: shorter is a half at 2f
constexpr double kLongLimit = 3.5;   // shorter is a half at f; longer is neither
constexpr int kToneHalves = 16;      // short halves in a row that make a tone out of noise
constexpr int kRunFrames = 16;       // frames tried in each framing at the start of a run
constexpr uint32_t kMostCycles = 0xFFFF;
constexpr size_t kMostRunBytes = 1 << 16;
constexpr bool kHighStartBit = false;  // at the default phase a start bit's long half is low (its edge falls)

void putLe16(std::vector<uint8_t>& out, unsigned value) {
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

void putFloat(std::vector<uint8_t>& out, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(bits >> (8 * i)));
}

}  // namespace

Transcriber::Transcriber(ChunkWriter writer) : writer_(std::move(writer)), shortHalf_(kNominalShortHalf) {
    segment_ = Segment::Noise;  // until the first tone: the silence before it
}

void Transcriber::edge(double time) {
    edges_.push_back(time);
    if (time - edges_[at_] > kLookahead) process(false);
}

void Transcriber::finish(double end) {
    if (finished_) return;
    finished_ = true;
    process(true);
    double last = segment_ == Segment::Data ? lastEnd_ : edges_.empty() ? 0 : edges_.back();
    if (segment_ == Segment::Noise || segment_ == Segment::None) last = end;
    if (last > end) last = end;
    if (segment_ == Segment::Carrier && !edges_.empty()) {
        // The tone's last half runs out into the end: its end makes no edge.
        endSegment(last, toneHalvesTo(edges_.size() - 1, true), true);
        last = std::min(end, last + shortHalf_);
    } else {
        endSegment(last);
    }
    if (end - last > 0.001) {
        startSegment(Segment::Noise, last);
        endSegment(end);
    }
    flushHeld();
}

size_t Transcriber::firstEdgeFrom(size_t from, double time) const {
    while (from < edges_.size() && edges_[from] < time) ++from;
    return from;
}

double Transcriber::cellSeconds(int baud) const { return (baud == 300 ? 16 : 4) * shortHalf_; }

// Where the start bit at edge `at` begins: a cell before the end of its second long half, when
// that is one; else at the edge. A half cycle of the tone before it that runs into its first
// half (a tone ending in half a cycle) lengthens that half, not the second.
double Transcriber::startOfFrame(size_t at, double cell) const {
    if (at + 2 >= edges_.size()) return edges_[at];
    const double second = edges_[at + 2] - edges_[at + 1];
    if (second < 0.35 * cell || second > 0.65 * cell) return edges_[at];
    const double start = edges_[at + 2] - cell;
    return start > edges_[at] ? start : edges_[at];
}

// Each half cycle counts in the cells it covers by the share of it that lies in each: a cell of
// a 0 bit holds two half cycles' worth, one of a 1 bit four (at 300 baud, 8 and 16), whatever
// the phase of the tones against the cells and give or take a part of a cell of clock error.
Transcriber::Frame Transcriber::frameAt(size_t at, const Framing& framing) const {
    const double cell = cellSeconds(framing.baud);
    const double zero = framing.baud == 300 ? 8 : 2, one = 2 * zero, threshold = (zero + one) / 2;
    const int cells = framing.parity == 'N' ? 10 : 11;
    const double start = startOfFrame(at, cell), end = start + cells * cell;
    double counts[11] = {};
    for (size_t j = at; j + 1 < edges_.size() && edges_[j] < end; ++j) {
        const double from = edges_[j], to = edges_[j + 1], length = to - from;
        if (length <= 0) continue;
        for (int k = int((from - start) / cell); k < cells && start + k * cell < to; ++k) {
            const double low = std::max(from, start + k * cell), high = std::min(to, start + (k + 1) * cell);
            if (high > low) counts[k] += (high - low) / length;
        }
    }
    Frame frame;
    frame.cells = cells;
    for (int k = 0; k < cells; ++k) {
        if (counts[k] >= threshold) frame.bits |= uint16_t(1u << k);
        if (std::fabs(counts[k] - threshold) < (one - zero) / 4) ++frame.unclear;
    }
    frame.byte = uint8_t(frame.bits >> 1);
    bool valid = (frame.bits & 1) == 0 && (frame.bits >> (cells - 1) & 1) != 0;
    if (framing.parity != 'N') {
        int parity = 0;
        for (int k = 0; k < 8; ++k) parity ^= frame.byte >> k & 1;
        if (framing.parity == 'O') parity ^= 1;
        valid = valid && (frame.bits >> 9 & 1) == unsigned(parity);
    }
    frame.valid = valid;
    frame.start = start;
    frame.cell = cell;
    frame.end = end;
    return frame;
}

// Frames in a row from the start bit at `at`, up to most, each found after the one before (at
// once, after a short wave or a second stop bit); clean when they end in a tone, or most were
// found.
Transcriber::Try Transcriber::framesAt(size_t at, const Framing& framing, int most) const {
    const double cell = cellSeconds(framing.baud);
    Try result;
    while (result.count < most && at + 1 < edges_.size()) {
        const Frame frame = frameAt(at, framing);
        if (!frame.valid) return result;
        ++result.count;
        result.unclear += frame.unclear;
        size_t j = firstEdgeFrom(at + 1, frame.end - frame.cell / 2);
        while (j + 1 < edges_.size() && edges_[j + 1] - edges_[j] < kShortLimit * shortHalf_ &&
               edges_[j + 1] - frame.end < 1.5 * cell)
            ++j;
        if (j + 1 >= edges_.size()) break;
        const double half = edges_[j + 1] - edges_[j];
        if (half < kShortLimit * shortHalf_) {
            result.clean = true;  // a tone follows
            return result;
        }
        if (half >= kLongLimit * shortHalf_) break;
        at = j;
    }
    result.clean = result.count == most;
    return result;
}

// The framing that frames most from the start bit at `at`: clean runs first, then longer ones,
// then those with fewer unclear cells; then 300 baud before 1200 (a byte at 300 baud read at 1200
// frames as clearly as at 300, and the slower reading explains more of what was heard), and in
// the order 8N1, 8O1, 8E1. 300 baud only where the start bit can be one. Its count is 0 when none
// frames.
Transcriber::Framing Transcriber::bestFramingAtSpeed(size_t at, Try& bestTry) const {
    static const Framing kFramings[] = {{300, 'N'}, {300, 'O'}, {300, 'E'}, {1200, 'N'}, {1200, 'O'}, {1200, 'E'}};
    Framing best = kFramings[0];
    bestTry = Try();
    // A start bit at 300 baud lasts four cells at 1200: where any of the three after the first
    // holds a 1, no frame at 300 baud starts here.
    const bool slowPossible = (frameAt(at, {1200, 'N'}).bits >> 1 & 7) == 0;
    for (const Framing& framing : kFramings) {
        if (framing.baud == 300 && !slowPossible) continue;
        const Try t = framesAt(at, framing, kRunFrames);
        if (t.count == 0) continue;
        const bool better = t.clean != bestTry.clean ? t.clean
                            : t.count != bestTry.count ? t.count > bestTry.count
                                                       : t.unclear < bestTry.unclear;
        if (bestTry.count == 0 || better) {
            best = framing;
            bestTry = t;
        }
    }
    return best;
}

// The best framing at the tone's speed; when none frames a whole first stretch, also at the
// speed the half cycles after the start bit measure (a block played faster or slower than the
// tone before it), which is kept when it frames more.
Transcriber::Framing Transcriber::bestFraming(size_t at, int& count) {
    Try bestTry;
    Framing best = bestFramingAtSpeed(at, bestTry);
    if (bestTry.count < kRunFrames) {
        const double kept = shortHalf_;
        double sum = 0;
        unsigned halves = 0;
        for (size_t j = at; j + 1 < edges_.size() && edges_[j] < edges_[at] + 40 * kept; ++j) {
            const double h = edges_[j + 1] - edges_[j];
            if (h > 0.8 * kept && h < 1.25 * kept) sum += h, ++halves;
            else if (h > 1.6 * kept && h < 2.5 * kept) sum += h / 2, ++halves;
        }
        if (halves >= 8) {
            shortHalf_ = sum / halves;
            Try measured;
            const Framing other = bestFramingAtSpeed(at, measured);
            if (measured.count > bestTry.count && (measured.clean || !bestTry.clean)) {
                best = other;
                bestTry = measured;
            } else {
                shortHalf_ = kept;
            }
        }
    }
    count = bestTry.count;
    return best;
}

// The short half's length follows the tone: the mean of a new tone's first halves, then slowly.
void Transcriber::follow(double half) {
    if (!(half > 0.75 * shortHalf_ && half < 1.25 * shortHalf_)) return;
    ++toneHalves_;
    const double weight = toneHalves_ < 32 ? 1.0 / toneHalves_ : 0.02;
    shortHalf_ += weight * (half - shortHalf_);
}

void Transcriber::process(bool all) {
    while (at_ + 1 < edges_.size() && (all || edges_.back() - edges_[at_] > kLookahead)) {
        const double t = edges_[at_], half = edges_[at_ + 1] - t;
        const double s = shortHalf_;
        if (half < kShortLimit * s) {
            if (segment_ == Segment::Data) {
                // Idle after a frame: a short wave, a second stop bit, or the end of the run.
                const double cell = cellSeconds(framing_.baud);
                if (edges_[at_ + 1] - lastEnd_ > 1.5 * cell) {
                    const double end = lastEnd_ + (runStop_ == 2 ? cell : runStop_ == -1 ? cell / 2 : 0);
                    endSegment(lastEnd_);
                    startSegment(Segment::Carrier, end);
                }
            } else if (segment_ != Segment::Carrier) {
                // A tone only when enough short halves follow; fewer are noise.
                int shorts = 0;
                for (size_t j = at_; j + 1 < edges_.size() && shorts < kToneHalves; ++j, ++shorts)
                    if (edges_[j + 1] - edges_[j] >= kShortLimit * s || edges_[j + 1] - edges_[j] < 0.5 * s) break;
                if (shorts >= kToneHalves) {
                    // A "silence" of about one short half before the tone's first edge is its
                    // first half, whose start made no edge (the recording starts in it).
                    const double before = t - segmentStart_;
                    const bool afterSilence = segment_ == Segment::Noise;
                    if (afterSilence && before > 0.5 * s && before < kShortLimit * s) {
                        segment_ = Segment::None;
                        startSegment(Segment::Carrier, segmentStart_);
                    } else {
                        endSegment(t);
                        startSegment(Segment::Carrier, t);
                    }
                    toneAfterSilence_ = afterSilence;
                }
            }
            if (segment_ == Segment::Carrier) follow(half);
            ++at_;
            continue;
        }
        if (half < kLongLimit * s) {
            // A start bit, when some framing frames from here.
            bool start = segment_ == Segment::Data;
            Frame frame;
            if (start) frame = frameAt(at_, framing_);
            if (start && !frame.valid && runFrames_ == 1 && lastValid_) {
                // The second frame of a run fails: the block may play at another speed than the
                // tone before it. The first frame's half cycles measure it; if the frame then
                // frames, the run goes on at that speed.
                const double kept = shortHalf_;
                double sum = 0;
                unsigned count = 0;
                for (size_t j = firstEdgeFrom(0, lastStart_); j + 1 < edges_.size() && edges_[j + 1] <= lastEnd_; ++j) {
                    const double h = edges_[j + 1] - edges_[j];
                    if (h > 0.8 * kept && h < 1.25 * kept) sum += h, ++count;
                    else if (h > 1.6 * kept && h < 2.5 * kept) sum += h / 2, ++count;
                }
                if (count >= 8) {
                    shortHalf_ = sum / count;
                    const Frame again = frameAt(at_, framing_);
                    if (again.valid) frame = again;
                    else shortHalf_ = kept;
                }
            }
            if (!start || !frame.valid) {
                int count = 0;
                const Framing best = bestFraming(at_, count);
                // Inside a run another framing takes over only for more than one frame: a
                // lone frame that frames otherwise is a fault of this run's.
                if (count > (start ? 1 : 0) && (!start || !(best == framing_))) {
                    // A run starts here: after a tone or noise, or where the framing changes.
                    const double from = start ? lastEnd_ : t;
                    if (segment_ == Segment::Carrier && toneAfterSilence_) endSegment(from, toneHalvesTo(at_, false));
                    else endSegment(from);
                    if (start) {
                        startSegment(Segment::Carrier, from);
                        endSegment(t);
                    }
                    framing_ = best;
                    startSegment(Segment::Data, t);
                    frame = frameAt(at_, framing_);
                    start = true;
                }
            }
            if (start && !frame.valid && segment_ == Segment::Data) {
                // A lone half cycle at f with nothing but 1s after it: the odd half cycle
                // that ends a tone or a block, written as one (0x0114), and the tone goes on.
                const uint16_t ones = uint16_t(((1u << frame.cells) - 1) & ~1u);
                if ((frame.bits & ones) == ones) {
                    endSegment(lastEnd_);
                    ChunkFacts facts;
                    facts.start = t;
                    facts.end = edges_[at_ + 1];
                    put(0x0114, {1, 0, 0, 'P', 'P', 0x00}, facts);
                    startSegment(Segment::Carrier, edges_[at_ + 1]);
                    ++at_;
                    continue;
                }
            }
            if (start) {
                const double cell = cellSeconds(framing_.baud);
                if (runFrames_ > 0) {
                    // What lies between frames: nothing, a short wave (a cycle at 2f) or a
                    // second stop bit. The run takes the spacing of its first two frames;
                    // where the spacing changes a new run starts, what lies between a tone.
                    const double idle = (t - lastEnd_) / cell;
                    const int stop = idle < 0.25 ? 1 : idle < 0.75 ? -1 : 2;
                    if (runFrames_ == 1) {
                        runStop_ = stop;
                    } else if (stop != runStop_) {
                        endSegment(lastEnd_);
                        startSegment(Segment::Carrier, lastEnd_);
                        endSegment(t);
                        startSegment(Segment::Data, t);
                    }
                }
                // Frames that follow each other at once measure the speed: ten or eleven cells
                // from one start bit to the next.
                if (runFrames_ > 0 && runStop_ == 1 && lastValid_ && frame.valid) {
                    const double cells = lastCells_ * (framing_.baud == 300 ? 16 : 4);
                    const double measured = (frame.start - lastStart_) / cells;
                    if (measured > 0.9 * shortHalf_ && measured < 1.1 * shortHalf_)
                        shortHalf_ += (runFrames_ < 8 ? 0.5 : 0.2) * (measured - shortHalf_);
                }
                lastStart_ = frame.start;
                lastCells_ = frame.cells;
                lastValid_ = frame.valid;
                ++runFrames_;
                ++frames_;
                cells_ += unsigned(frame.cells);
                unclearCells_ += frame.unclear;
                if (frame.valid) {
                    data_.push_back(frame.byte);
                    if (data_.size() >= kMostRunBytes) writeData();
                } else {
                    ++badFrames_;
                    ++runBadFrames_;
                    emitBits(frame.bits, frame.cells);
                }
                lastEnd_ = frame.end;
                // The next start bit is looked for from the middle of the stop bit on: the
                // clock may be a few per cent off until the run's frames have measured it.
                at_ = firstEdgeFrom(at_ + 1, frame.end - frame.cell / 2);
                if (at_ >= edges_.size()) at_ = edges_.size() - 1;
                continue;
            }
        }
        // Neither tone: silence, noise or a dropout.
        if (segment_ == Segment::Carrier) {
            // The tone's last half runs out into the silence: its end makes no edge.
            endSegment(t, toneHalvesTo(at_, true), true);
            startSegment(Segment::Noise, std::min(t + shortHalf_, edges_[at_ + 1]));
        } else if (segment_ != Segment::Noise) {
            const double from = segment_ == Segment::Data ? lastEnd_ : t;
            endSegment(from);
            startSegment(Segment::Noise, from);
        }
        ++at_;
    }
    if (at_ > 4096) {
        edges_.erase(edges_.begin(), edges_.begin() + std::ptrdiff_t(at_ - 1));
        dropped_ += at_ - 1;
        at_ = 1;
    }
}

// A tone, the byte 0xAA at 1200 baud and a tone are one 0x0111 chunk (the dummy byte of a
// leader); everything else goes out as it comes.
void Transcriber::put(uint16_t id, const std::vector<uint8_t>& payload, const ChunkFacts& facts) {
    const bool tone = id == 0x0110, dummy = id == 0x0100 && payload.size() == 1 && payload[0] == 0xAA;
    if (held_.size() == 2 && tone) {
        std::vector<uint8_t> both = held_[0].payload;
        both.insert(both.end(), payload.begin(), payload.end());
        ChunkFacts whole = held_[0].facts;
        whole.end = facts.end;
        held_.clear();
        writer_(0x0111, both, whole);
        return;
    }
    if (held_.size() == 1 && dummy) {
        held_.push_back({id, payload, facts});
        return;
    }
    flushHeld();
    if (tone) held_.push_back({id, payload, facts});
    else writer_(id, payload, facts);
}

void Transcriber::flushHeld() {
    for (const Held& chunk : held_) writer_(chunk.id, chunk.payload, chunk.facts);
    held_.clear();
}

void Transcriber::startSegment(Segment kind, double time) {
    segment_ = kind;
    segmentStart_ = time;
    toneHalves_ = 0;
    toneAfterSilence_ = false;
    if (kind == Segment::Carrier) {
        size_t i = std::min(at_, edges_.empty() ? 0 : edges_.size() - 1);
        // The edge nearest the tone's start (the end of a frame falls within a part of a half of one).
        while (i > 0 && edges_[i - 1] >= time - 0.5 * shortHalf_) --i;
        while (i + 1 < edges_.size() && edges_[i] < time - 0.5 * shortHalf_) ++i;
        toneFirstEdge_ = dropped_ + i;
        toneLead_ = i < edges_.size() ? std::max(0, int(std::llround((edges_[i] - time) / shortHalf_))) : 0;
    }
    if (kind != Segment::Data) return;
    dataStart_ = time;
    cells_ = unclearCells_ = runBadFrames_ = runFrames_ = 0;
    runStop_ = 1;
    ChunkFacts facts;
    facts.start = facts.end = time;
    if (framing_.baud != writtenBaud_) {
        std::vector<uint8_t> payload;
        putLe16(payload, unsigned(framing_.baud));
        put(0x0117, payload, facts);
        writtenBaud_ = framing_.baud;
    }
    if (firstRising_ >= 0 && at_ < edges_.size()) {
        // The start bit's long half high at the default phase, low when inverted.
        const bool rising = (firstRising_ == 1) != (((dropped_ + at_) & 1) == 1);
        const unsigned phase = rising == kHighStartBit ? 180 : 0;
        if (phase != writtenPhase_) {
            // Before the tone that leads into the run, when that is still held.
            std::vector<uint8_t> payload;
            putLe16(payload, phase);
            writer_(0x0115, payload, facts);
            writtenPhase_ = phase;
        }
    }
    const float measured = float(1 / (4 * shortHalf_));
    if (std::fabs(measured - writtenFrequency_) > 0.01f * writtenFrequency_) {
        std::vector<uint8_t> payload;
        putFloat(payload, measured);
        put(0x0113, payload, facts);
        writtenFrequency_ = measured;
    }
}

void Transcriber::writeData() {
    if (data_.empty()) return;
    ChunkFacts facts;
    facts.start = dataStart_;
    facts.end = lastEnd_;
    facts.confidence = cells_ > 0 ? 1 - double(unclearCells_) / cells_ : 1;
    facts.badFrames = runBadFrames_;
    if (framing_.parity != 'N' || runStop_ != 1) {
        std::vector<uint8_t> payload(data_.size() + 3);
        payload[0] = 8;  // data bits, parity, stop bits (-1: one and a short wave)
        payload[1] = uint8_t(framing_.parity);
        payload[2] = uint8_t(int8_t(runStop_));
        std::copy(data_.begin(), data_.end(), payload.begin() + 3);
        put(0x0104, payload, facts);
    } else {
        put(0x0100, data_, facts);
    }
    data_.clear();
    dataStart_ = lastEnd_;
}

void Transcriber::emitBits(uint16_t bits, int count) {
    writeData();
    // The bits in two bytes; the first byte counts the bits of all three that are not bits of
    // the tape.
    const std::vector<uint8_t> payload = {uint8_t(3 * 8 - count), uint8_t(bits), uint8_t(bits >> 8)};
    ChunkFacts facts;
    facts.start = lastEnd_;
    facts.badFrames = 1;
    put(0x0102, payload, facts);
}

// The half cycles of the current tone, whose last edge is `last`: those between its edges, any
// before its first, and the one after its last.
int64_t Transcriber::toneHalvesTo(size_t last, bool runsOut) const {
    return int64_t(dropped_ + last) - int64_t(toneFirstEdge_) + toneLead_ + (runsOut ? 1 : 0);
}

void Transcriber::endSegment(double time, int64_t halves, bool runsOut) {
    const Segment kind = segment_;
    segment_ = Segment::None;
    ChunkFacts facts;
    facts.start = segmentStart_;
    facts.end = time;
    const double seconds = time - segmentStart_;
    if (kind == Segment::Data) {
        writeData();
    } else if (!(seconds > 0)) {
        // Ends where it starts (or, by a rounding of the clock, just before): nothing heard.
    } else if (kind == Segment::Carrier) {
        // Cycles at 2f of the frequency in force, so that the tone lasts as long as it was heard.
        // A tone next to silence with an odd number of halves has its odd half written as one
        // (0x0114): first when the tone starts in a half whose start made no edge, else last.
        uint64_t cycles = uint64_t(std::llround(seconds * 2 * writtenFrequency_));
        const bool odd = halves > 0 && halves % 2 == 1;
        const std::vector<uint8_t> half = {1, 0, 0, 'P', 'P', 0x80};
        if (odd) {
            const double heard = seconds + (runsOut ? shortHalf_ : 0) - 1 / (4 * writtenFrequency_);
            cycles = uint64_t(std::max(0LL, std::llround(heard * 2 * writtenFrequency_)));
            if (toneAfterSilence_) put(0x0114, half, facts);
        }
        while (cycles > 0) {
            const uint32_t piece = cycles > kMostCycles ? kMostCycles : uint32_t(cycles);
            std::vector<uint8_t> payload;
            putLe16(payload, piece);
            put(0x0110, payload, facts);
            cycles -= piece;
        }
        if (odd && !toneAfterSilence_) put(0x0114, half, facts);
    } else if (kind == Segment::Noise) {
        std::vector<uint8_t> payload;
        putFloat(payload, float(seconds));
        put(0x0116, payload, facts);
    }
}
