/*
 * Rendering and skipping share one walk over the pulses, which spends the current pulse's time on
 * output samples and fetches the next when it runs out. Level, time left and end mark persist
 * between calls, so block size does not alter the sound. Only a successful open or rewind clears
 * the end mark.
 */
#include "signal/csw_signal.h"

#include <algorithm>

#include "signal/audio_format.h"
#include "signal/wave_shape.h"
#include "tape/uef_file.h"

bool CswSignal::open(const char* path, std::string& error) {
    if (file_.open(path, error)) return true;
    restart();
    return false;
}

bool CswSignal::rewind() {
    if (file_.rewind()) return true;
    restart();
    return false;
}

void CswSignal::restart() {
    level_ = 0;
    left_ = 0;
    ended_ = false;
}

bool CswSignal::fetch() {
    uint32_t length = 0;
    if (stopRaised(stopFlag_) || !file_.nextPulse(length)) {
        ended_ = true;
        return false;
    }
    // A pulse of length zero still flips the level, so the pulse after it keeps its polarity.
    level_ = level_ == 0 ? (file_.header().firstHigh() ? 1 : -1) : -level_;
    left_ = uint64_t(length) * kSampleRate;
    return true;
}

template <bool Draw> uint64_t CswSignal::run(int16_t* out, uint64_t count) {
    const uint64_t rate = file_.header().rate;
    uint64_t done = 0;
    while (done < count && !ended_) {
        if (left_ >= rate) {
            // Whole samples inside the pulse.
            const uint64_t n = std::min(left_ / rate, count - done);
            if (Draw) std::fill(out + done, out + done + n, int16_t(level_ * kSquarePeak));
            left_ -= n * rate;
            done += n;
            continue;
        }
        // A sample that one or more edges cross (or the start, before the first pulse).
        int64_t area = 0;  // level times units
        // At 48000 Hz, one-sample pulses last 44100 units: a first sample takes 44100 high and
        // 3900 low, giving 40200 / 48000 of the peak.
        uint64_t need = rate;
        while (need > 0) {
            const uint64_t take = std::min(left_, need);
            area += level_ * int64_t(take);
            left_ -= take;
            need -= take;
            if (need > 0 && !fetch()) break;
        }
        // Had some time been covered, the partial sample would still count.
        if (need == rate) break;  // the recording ended on a sample boundary
        if (Draw) {
            const int64_t value = area * kSquarePeak;
            const int64_t half = int64_t(rate);
            out[done] = int16_t((2 * value + (value >= 0 ? half : -half)) / (2 * int64_t(rate)));
        }
        ++done;
    }
    return done;
}

int CswSignal::render(int16_t* out, int count) {
    if (count <= 0 || out == nullptr || !file_.isOpen()) return 0;
    return int(run<true>(out, uint64_t(count)));
}

uint64_t CswSignal::skip(uint64_t count) {
    if (!file_.isOpen()) return 0;
    return run<false>(nullptr, count);
}

uint64_t cswOutputSamples(uint64_t pulseSamples, uint32_t rate) {
    if (rate == 0) return 0;
    // Splitting off whole seconds keeps the product small; the remainder rounds up, so 3 samples
    // at 48000 Hz give 3, not 2.
    const uint64_t whole = pulseSamples / rate, rest = pulseSamples % rate;
    return whole * kSampleRate + (rest * kSampleRate + rate - 1) / rate;
}
