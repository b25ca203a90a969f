// The sound of a CSW recording: its pulses as square half-waves at +-kSquarePeak (the first
// pulse's level from the header's flags), resampled exactly to 44100 Hz by the pulse edges.
//
// Time is counted in units of 1 / (44100 * rate) s, so that every edge and every output sample
// boundary falls on a whole unit: a pulse of n samples at the file's rate lasts n * 44100 units,
// an output sample rate units. A sample that lies wholly inside a pulse is that pulse's level;
// one that an edge crosses is the mean of the levels over it, weighted by the time each covers
// (rounded to the nearest, halves away from zero). At 44100 Hz every edge lies on a sample
// boundary and each pulse of n samples plays as n samples of its level. The sound ends with the
// last pulse; a last sample that the pulse covers in part counts the rest of it as silence.
// Pulses stream from the file: the memory taken does not grow with the recording.
//
// Usage:
//   CswSignal signal;
//   if (signal.open("game.csw", error)) { ... }
//   while (int n = signal.render(block, kBlockSamples)) { ... }
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tape/csw_file.h"

class CswSignal {
public:
    // True on failure, error saying why.
    bool open(const char* path, std::string& error);
    void close() { file_.close(); }
    bool isOpen() const { return file_.isOpen(); }
    // Back to the first sample. True on failure.
    bool rewind();
    // Samples written, fewer than count only at the end.
    int render(int16_t* out, int count);
    // Passes over count samples as render would give them; returns how many.
    uint64_t skip(uint64_t count);
    // While *flag is non-zero, the sound ends at the next pulse (a hostile file may hold
    // countless pulses of no length). Null: never.
    void setStopFlag(const std::atomic<int32_t>* flag) { stopFlag_ = flag; }
    const CswFile& file() const { return file_; }

private:
    template <bool Draw> uint64_t run(int16_t* out, uint64_t count);
    bool fetch();
    void restart();  // before the first pulse

    CswFile file_;
    int level_ = 0;        // of the current pulse: 1 high, -1 low, 0 before the first
    uint64_t left_ = 0;    // units of the current pulse not yet played
    bool ended_ = true;
    const std::atomic<int32_t>* stopFlag_ = nullptr;
};

// The samples at 44100 Hz that pulses lasting pulseSamples samples at rate play: every one that
// they cover in whole or in part.
uint64_t cswOutputSamples(uint64_t pulseSamples, uint32_t rate);
