// Playback control: the player's play, pause, stop and timing requests, and the decode thread
// that renders the tape into blocks and feeds them to the player's output.
//
// All functions but decodeThreadMain run on the player's thread. Play opens the tape and the
// output and starts the decode thread; Stop ends the thread and releases everything Play took.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "signal/tape_signal.h"

constexpr int kMaxPathChars = 259;           // longest path Play accepts, without the terminator
constexpr int kBlockBytes = kBlockSamples * 2;  // 16-bit mono
constexpr int kEndOfStreamPollMs = 10;       // poll interval while the output drains
constexpr int kOutputFullSleepMs = 20;       // sleep while the output has no room
constexpr int kDefaultStopWaitMs = 4000;     // Stop's wait for the decode thread

struct PlaybackState {
    platform::ThreadHandle decodeThread = platform::kNoThread;  // the running decode thread
    std::atomic<int32_t> stopRequested{0};  // set by Stop; the decode thread polls it
    int32_t paused = 0;                     // pause state reported to the player
    std::atomic<int32_t> playPositionMs{0};  // time stamp of the next block handed over
    uint64_t samplesHandedOver = 0;          // decode thread only; playPositionMs derives from it
    char currentPath[kMaxPathChars + 1] = {};  // path of the tape being played
    int16_t sampleBuffer[kBlockSamples] = {};  // the block being handed over
    int stopWaitMs = kDefaultStopWaitMs;       // how long Stop waits before it ends the thread
};

extern PlaybackState playback;

int Play(const char* path);  // 0 when the play started, 1 when it did not
void Stop();
void Pause();
void UnPause();
int IsPaused();
int GetLength();
int GetOutputTime();
void SetOutputTime(int timeMs);
void SetVolume(int volume);
void SetPan(int pan);
int decodeThreadMain(void* flag);  // flag points to stopRequested
