// The sound the tape signal makes: 16-bit signed mono samples at 44100 a second, handed to the
// player a block at a time. Header-only, so that the command-line player can share it.
#pragma once

constexpr int kSampleRate = 44100;   // samples per second
constexpr int kBlockSamples = 288;   // samples in a block handed to the player
constexpr int kChannels = 1;
constexpr int kBitsPerSample = 16;
constexpr int kBlockBytes = kBlockSamples * kChannels * kBitsPerSample / 8;
