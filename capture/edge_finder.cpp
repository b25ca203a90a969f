#include "capture/edge_finder.h"

#include <cmath>

namespace {

constexpr double kHighPassHz = 150;   // well below the 1200 Hz tone
constexpr double kFastSeconds = 0.004;  // the peak follower's decay: a few cycles of the tones
constexpr double kSlowSeconds = 10.0;   // the floor's: across the gaps between blocks, above their noise

}  // namespace

EdgeFinder::EdgeFinder(double rate)
    : rate_(rate),
      highPass_(std::exp(-2 * M_PI * kHighPassHz / rate)),
      fastDecay_(std::exp(-1 / (kFastSeconds * rate))),
      slowDecay_(std::exp(-1 / (kSlowSeconds * rate))),
      quietSamples_(0.001 * rate) {}
