// Changes to the samples on their way from the plug-in to the output: a lower level (--gain),
// a square wave in place of the sine (--wave square), the other polarity (--invert) and another sample rate (--rate, resampled with libsoxr). It is
// an output record itself that passes everything on to the real output, so every output and
// live play get the same changed samples.
//
// Usage:
//   SampleFilter filter;
//   filter.gainDb = -6; filter.invert = true; filter.rate = 48000;
//   Out_Module* out = filteredOutput(fileOutput(...), filter);   // the output itself if nothing changes
#pragma once

#include <string>

#include "platform/plugin_records.h"

struct SampleFilter {
    double gainDb = 0;  // 0 or below: nothing clips
    bool invert = false;
    bool square = false;  // the sign of each sample times the tones' peak (signal/wave_shape.h)
    int rate = 0;       // samples per second handed on; 0: the plug-in's own

    bool changesNothing() const { return gainDb == 0 && !invert && !square && rate == 0; }
};

// The lowest --gain: below it a 16-bit signal is silence.
constexpr double kLowestGainDb = -60;

// The rates --rate accepts, for the usage message.
constexpr int kLowestRate = 8000;
constexpr int kHighestRate = 192000;

// Checks the values as given on the command line; empty when they are fine, else the usage
// message.
std::string checkSampleFilter(const SampleFilter& filter);

// An output that changes the samples and hands them to out; out itself when nothing changes.
// One filtered output is in use at a time.
Out_Module* filteredOutput(Out_Module* out, const SampleFilter& filter);
