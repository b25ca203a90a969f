#include "capture/transcriber.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double kNominalShortHalf = 1.0 / 4800;  // 2400 Hz
constexpr double kLookahead = 0.3;  // seconds of edges held beyond the one looked at: frames at 300 baud
constexpr double kShortLimit = 1.5;  // in short halves: shorter is a half at 2f
constexpr double kLongLimit = 3.5;   // shorter is a half at f; longer is neither
constexpr int kToneHalves = 16;      // short halves in a row that make a tone out of noise
constexpr int kBaudFrames = 4;       // frames tried at each baud at the start of a run
constexpr uint32_t kMostCycles = 0xFFFF;
constexpr size_t kMostRunBytes = 1 << 16;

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
    endSegment(last);
    if (end - last > 0.001) {
        startSegment(Segment::Noise, last);
        endSegment(end);
    }
}

size_t Transcriber::firstEdgeFrom(size_t from, double time) const {
    while (from < edges_.size() && edges_[from] < time) ++from;
    return from;
}

// Each half cycle counts in the cells it covers by the share of it that lies in each: a cell of
// a 0 bit holds two half cycles' worth, one of a 1 bit four (at 300 baud, 8 and 16), whatever
// the phase of the tones against the cells and give or take a part of a cell of clock error.
Transcriber::Frame Transcriber::frameAt(size_t at, int baud) const {
    const double cell = (baud == 300 ? 16 : 4) * shortHalf_;
    const double zero = baud == 300 ? 8 : 2, one = 2 * zero, threshold = (zero + one) / 2;
    const double start = edges_[at], end = start + 10 * cell;
    double counts[10] = {};
    for (size_t j = at; j + 1 < edges_.size() && edges_[j] < end; ++j) {
        const double from = edges_[j], to = edges_[j + 1], length = to - from;
        if (length <= 0) continue;
        for (int k = int((from - start) / cell); k < 10 && start + k * cell < to; ++k) {
            const double low = std::max(from, start + k * cell), high = std::min(to, start + (k + 1) * cell);
            if (high > low) counts[k] += (high - low) / length;
        }
    }
    Frame frame;
    for (int k = 0; k < 10; ++k) {
        if (counts[k] >= threshold) frame.bits |= uint16_t(1u << k);
        if (std::fabs(counts[k] - threshold) < (one - zero) / 4) ++frame.unclear;
    }
    frame.valid = (frame.bits & 1) == 0 && (frame.bits & 0x200) != 0;
    frame.end = end;
    return frame;
}

// Frames in a row from the start bit at `at`, up to most, each found right after the one before.
int Transcriber::framesAt(size_t at, int baud, int most) const {
    const double cell = (baud == 300 ? 16 : 4) * shortHalf_;
    int count = 0;
    while (count < most && at + 1 < edges_.size()) {
        const Frame frame = frameAt(at, baud);
        if (!frame.valid) break;
        ++count;
        size_t j = firstEdgeFrom(at + 1, frame.end - cell / 4);
        while (j + 1 < edges_.size() && edges_[j + 1] - edges_[j] < kShortLimit * shortHalf_ &&
               edges_[j + 1] - frame.end < 0.75 * cell)
            ++j;
        if (j + 1 >= edges_.size()) break;
        const double half = edges_[j + 1] - edges_[j];
        if (half < kShortLimit * shortHalf_ || half >= kLongLimit * shortHalf_) break;
        at = j;
    }
    return count;
}

void Transcriber::follow(double half) {
    if (half > 0.75 * shortHalf_ && half < 1.25 * shortHalf_) shortHalf_ += 0.02 * (half - shortHalf_);
}

void Transcriber::process(bool all) {
    while (at_ + 1 < edges_.size() && (all || edges_.back() - edges_[at_] > kLookahead)) {
        const double t = edges_[at_], half = edges_[at_ + 1] - t;
        const double s = shortHalf_;
        if (half < kShortLimit * s) {
            if (segment_ == Segment::Data) {
                // Idle after a frame: a second stop bit, or the end of the run.
                const double cell = (runBaud_ == 300 ? 16 : 4) * s;
                if (edges_[at_ + 1] - lastEnd_ > 1.5 * cell) {
                    const double end = lastEnd_ + (runStopBits_ - 1) * cell;
                    endSegment(lastEnd_);
                    startSegment(Segment::Carrier, end);
                }
            } else if (segment_ != Segment::Carrier) {
                // A tone only when enough short halves follow; fewer are noise.
                int shorts = 0;
                for (size_t j = at_; j + 1 < edges_.size() && shorts < kToneHalves; ++j, ++shorts)
                    if (edges_[j + 1] - edges_[j] >= kShortLimit * s || edges_[j + 1] - edges_[j] < 0.5 * s) break;
                if (shorts >= kToneHalves) {
                    endSegment(t);
                    startSegment(Segment::Carrier, t);
                }
            }
            if (segment_ == Segment::Carrier) follow(half);
            ++at_;
            continue;
        }
        if (half < kLongLimit * s) {
            int baud = runBaud_;
            bool start = segment_ == Segment::Data;
            if (!start) {
                const int at1200 = framesAt(at_, 1200, kBaudFrames), at300 = framesAt(at_, 300, kBaudFrames);
                start = at1200 > 0 || at300 > 0;
                baud = at300 > at1200 ? 300 : 1200;
            }
            if (start) {
                const Frame frame = frameAt(at_, baud);
                if (segment_ == Segment::Data) {
                    // Frames with one stop bit follow each other at once; with two, a cell
                    // apart. The run takes the spacing of its first two frames; where the
                    // spacing changes a new run starts, the idle cell between them a tone.
                    const double cell = (runBaud_ == 300 ? 16 : 4) * s;
                    const int stopBits = t - lastEnd_ > 0.5 * cell ? 2 : 1;
                    if (runFrames_ == 1) {
                        runStopBits_ = stopBits;
                    } else if (stopBits != runStopBits_) {
                        endSegment(lastEnd_);
                        startSegment(Segment::Carrier, lastEnd_);
                        endSegment(t);
                        startSegment(Segment::Data, t);
                    }
                } else {
                    endSegment(t);
                    runBaud_ = baud;
                    startSegment(Segment::Data, t);
                }
                ++runFrames_;
                ++frames_;
                cells_ += 10;
                unclearCells_ += frame.unclear;
                if (frame.valid) {
                    data_.push_back(uint8_t(frame.bits >> 1));
                    if (data_.size() >= kMostRunBytes) writeData();
                } else {
                    ++badFrames_;
                    ++runBadFrames_;
                    emitBits(frame.bits);
                }
                lastEnd_ = frame.end;
                const double cell = (baud == 300 ? 16 : 4) * s;
                at_ = firstEdgeFrom(at_ + 1, frame.end - cell / 4);
                if (at_ >= edges_.size()) at_ = edges_.size() - 1;
                continue;
            }
        }
        // Neither tone: silence, noise or a dropout.
        if (segment_ != Segment::Noise) {
            const double from = segment_ == Segment::Data ? lastEnd_ : t;
            endSegment(from);
            startSegment(Segment::Noise, from);
        }
        ++at_;
    }
    if (at_ > 4096) {
        edges_.erase(edges_.begin(), edges_.begin() + std::ptrdiff_t(at_ - 1));
        at_ = 1;
    }
}

void Transcriber::startSegment(Segment kind, double time) {
    segment_ = kind;
    segmentStart_ = time;
    if (kind != Segment::Data) return;
    dataStart_ = time;
    cells_ = unclearCells_ = runBadFrames_ = runFrames_ = 0;
    runStopBits_ = 1;
    ChunkFacts facts;
    facts.start = facts.end = time;
    if (runBaud_ != writtenBaud_) {
        std::vector<uint8_t> payload;
        putLe16(payload, unsigned(runBaud_));
        writer_(0x0117, payload, facts);
        writtenBaud_ = runBaud_;
    }
    const float measured = float(1 / (4 * shortHalf_));
    if (std::fabs(measured - writtenFrequency_) > 0.01f * writtenFrequency_) {
        std::vector<uint8_t> payload;
        putFloat(payload, measured);
        writer_(0x0113, payload, facts);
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
    if (runStopBits_ == 2) {
        std::vector<uint8_t> payload(data_.size() + 3);
        payload[0] = 8;  // data bits, no parity, two stop bits
        payload[1] = 'N';
        payload[2] = 2;
        std::copy(data_.begin(), data_.end(), payload.begin() + 3);
        writer_(0x0104, payload, facts);
    } else {
        writer_(0x0100, data_, facts);
    }
    data_.clear();
    dataStart_ = lastEnd_;
}

void Transcriber::emitBits(uint16_t bits) {
    writeData();
    // The ten bits in two bytes; the first byte counts the bits of all three that are not bits
    // of the tape (3 * 8 - 10).
    const std::vector<uint8_t> payload = {uint8_t(3 * 8 - 10), uint8_t(bits), uint8_t(bits >> 8)};
    ChunkFacts facts;
    facts.start = lastEnd_;
    facts.badFrames = 1;
    writer_(0x0102, payload, facts);
}

void Transcriber::endSegment(double time) {
    const Segment kind = segment_;
    segment_ = Segment::None;
    ChunkFacts facts;
    facts.start = segmentStart_;
    facts.end = time;
    const double seconds = time - segmentStart_;
    if (kind == Segment::Carrier) {
        // Cycles at 2f of the frequency in force, so that the tone lasts as long as it was heard.
        uint64_t cycles = uint64_t(std::llround(seconds * 2 * writtenFrequency_));
        while (cycles > 0) {
            const uint32_t piece = cycles > kMostCycles ? kMostCycles : uint32_t(cycles);
            std::vector<uint8_t> payload;
            putLe16(payload, piece);
            writer_(0x0110, payload, facts);
            cycles -= piece;
        }
    } else if (kind == Segment::Data) {
        writeData();
    } else if (kind == Segment::Noise && seconds > 0) {
        std::vector<uint8_t> payload;
        putFloat(payload, float(seconds));
        writer_(0x0116, payload, facts);
    }
}
