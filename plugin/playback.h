// Playback control: the player's play, pause, stop and timing requests, and the decode thread
// that renders the tape into blocks and feeds them to the player's output.
//
// All functions but decodeThreadMain run on the player's thread. Play opens the tape and the
// output and starts the decode thread; Stop ends the thread and releases everything Play took.
// The player's side of the record (its output, visualisation, DSP and main window) is handed
// over once by the module record (servePlayer); each play keeps the record it was started
// for, and its decode thread works through that alone.
//
// Each play's decode thread has its own stop flag (kept with its thread record), so a thread
// that Stop gave up on never runs on under a later play. If such a thread could not be ended
// at all, it keeps the tape signal and the output it was using: nothing is released under it,
// and Play refuses (returns 1) until it has ended; the Stop or Play that first finds it ended
// releases what it kept.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "signal/tape_signal.h"

constexpr int kMaxPathChars = 259;           // longest path Play accepts, without the terminator
constexpr int kEndOfStreamPollMs = 10;       // poll interval while the output drains
constexpr int kOutputFullSleepMs = 20;       // sleep while the output has no room
constexpr int kDefaultStopWaitMs = 4000;     // Stop's wait for the decode thread
constexpr int kTerminateWaitMs = 1000;       // Stop's wait for a terminated thread to be gone
constexpr int32_t kNoSeek = -1;

struct PlaybackState {
    In_Module* player = nullptr;     // the record handed over by servePlayer
    In_Module* playedFor = nullptr;  // the record the current (or abandoned) play serves
    platform::ThreadHandle decodeThread = platform::kNoThread;  // the running decode thread
    // A decode thread Stop could not end; until it has, it owns the tape signal, the sample
    // buffer, the output and the visualisation, which Stop has left open for it.
    platform::ThreadHandle abandonedThread = platform::kNoThread;
    int32_t paused = 0;                     // pause state reported to the player
    std::atomic<int32_t> playPositionMs{0};  // time stamp of the next block handed over
    // Decode thread only: the tape position of the next sample; playPositionMs derives from it.
    uint64_t samplesHandedOver = 0;
    // A seek the player asked for (SetOutputTime), in ms, until the decode thread has taken it.
    std::atomic<int32_t> seekRequestMs{kNoSeek};
    char currentPath[kMaxPathChars + 1] = {};  // path of the tape being played
    int16_t sampleBuffer[kBlockSamples] = {};  // the block being handed over
    int stopWaitMs = kDefaultStopWaitMs;       // how long Stop waits before it ends the thread
    bool squareWave = false;  // the play's blocks are drawn as a square wave (signal/wave_shape.h)
};

extern PlaybackState playback;

// The record whose player fields the plays use from now on.
void servePlayer(In_Module* record);
int Play(const char* path);  // 0 when the play started, 1 when it did not
void Stop();
void Pause();
void UnPause();
int IsPaused();
int GetLength();              // the edition's (module_edition.h)
int GetOutputTime();
void SetOutputTime(int timeMs);  // the edition's
void SetVolume(int volume);
void SetPan(int pan);
int decodeThreadMain(const std::atomic<int32_t>* flag);  // flag: the play's own stop request
