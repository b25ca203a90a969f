// Sound into edges: the zero crossings of a recorded tape signal, found the way a cassette
// interface's comparator finds them, with their times to a fraction of a sample.
//
// The samples pass a one-pole high-pass filter (against DC drift and hum below the tones), then
// a comparator with hysteresis: it turns only once the signal has gone past a threshold on the
// other side, set at 0.3 of the level (a peak follower slow enough to hold the tone's level
// across the gaps between blocks, so that noise in a silence does not turn it). An edge is placed at the last zero crossing before the
// turn, interpolated between the two samples around it. Either polarity gives the same edges.
//
// Usage:
//   EdgeFinder finder(48000);
//   finder.push(samples, count, [](double time, bool rising) { ... an edge at time seconds ... });
#pragma once

#include <cstddef>
#include <cstdint>

class EdgeFinder {
public:
    explicit EdgeFinder(double rate);
    // Feeds count samples (any scale); calls edge(time, rising) for each edge found, in order.
    // Times are in seconds from the first sample fed; rising: the signal goes from low to high.
    template <typename Edge> void push(const float* samples, size_t count, Edge&& edge);
    // The level of the last samples fed: the fast peak follower's, in the samples' scale.
    double level() const { return fast_; }

private:
    double rate_;
    double highPass_;             // the filter's coefficient
    double fastDecay_, slowDecay_;
    double lastIn_ = 0, lastOut_ = 0;
    double fast_ = 0, slow_ = 0;  // peak followers
    int side_ = 0;                // the comparator: 1 high, -1 low, 0 not yet turned
    double lastUp_ = -1, lastDown_ = -1;  // the last zero crossings upward and downward, in samples
    uint64_t index_ = 0;          // of the next sample
    uint64_t quiet_ = 0;          // samples in a row near zero
    double quietSamples_;         // that make a silence
};

template <typename Edge> void EdgeFinder::push(const float* samples, size_t count, Edge&& edge) {
    for (size_t i = 0; i < count; ++i, ++index_) {
        const double in = samples[i];
        const double out = highPass_ * (lastOut_ + in - lastIn_);
        lastIn_ = in;
        const double magnitude = out < 0 ? -out : out;
        fast_ = magnitude > fast_ ? magnitude : fast_ * fastDecay_;
        slow_ = magnitude > slow_ ? magnitude : slow_ * slowDecay_;
        // Zero crossings, interpolated: the fraction of the way from the last sample to this one.
        if (lastOut_ < 0 && out >= 0) lastUp_ = double(index_) - 1 + (-lastOut_) / (out - lastOut_);
        else if (lastOut_ >= 0 && out < 0) lastDown_ = double(index_) - 1 + lastOut_ / (lastOut_ - out);
        lastOut_ = out;
        const double threshold = 0.3 * (fast_ > slow_ ? fast_ : slow_);
        // After a silence (a millisecond and more near zero) a tone starts where it leaves the
        // silence, not at the crossing where the tone before it ended.
        quiet_ = magnitude < 0.05 * threshold ? quiet_ + 1 : 0;
        if (double(quiet_) > quietSamples_) lastUp_ = lastDown_ = double(index_);
        if (side_ <= 0 && out > threshold && threshold > 0) {
            if (side_ < 0 && lastUp_ >= 0) edge(lastUp_ / rate_, true);
            side_ = 1;
        } else if (side_ >= 0 && out < -threshold && threshold > 0) {
            if (side_ > 0 && lastDown_ >= 0) edge(lastDown_ / rate_, false);
            side_ = -1;
        }
    }
}
