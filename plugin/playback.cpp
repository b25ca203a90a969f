// Playback control and the decode thread.
#include "playback.h"

#include <cstring>

#include "module_edition.h"
#include "module_record.h"

PlaybackState playback;

namespace {

constexpr int kChannels = 1;
constexpr int kBitsPerSample = 16;
constexpr int kInfoBitrate = 1200;  // reported to the player: the tape's bit periods per second
constexpr int kInfoRateKHz = kSampleRate / 1000;
constexpr int kStartVolume = 255;
constexpr int kRoomNeeded = 2 * kBlockBytes;  // bytes CanWrite must report before a block is written

// Milliseconds of audio in a count of samples, from the running total so no rounding builds up.
int32_t samplesToMs(uint64_t samples) { return int32_t(samples * 1000 / kSampleRate); }

}  // namespace

// Opens the tape, then the output, then starts the decode thread. Returns 1, with everything
// acquired so far released again, when any step fails or the path is too long to keep.
// A play still running is stopped first: the tape signal serves one play at a time.
int Play(const char* path) {
    if (playback.decodeThread != platform::kNoThread) Stop();
    if (path == nullptr || std::strlen(path) > size_t(kMaxPathChars)) return 1;
    if (openTape(path, kModuleEdition)) return 1;
    std::strcpy(playback.currentPath, path);
    playback.paused = 0;
    playback.playPositionMs = 0;
    playback.samplesHandedOver = 0;

    Out_Module& out = *inModule.outMod;
    const int latency = out.Open(kSampleRate, kChannels, kBitsPerSample, -1, -1);
    if (latency < 0) {
        closeTape();
        return 1;
    }
    inModule.SetInfo(kInfoBitrate, kInfoRateKHz, kChannels, 1);
    inModule.SAVSAInit(latency, kSampleRate);
    inModule.VSASetInfo(kSampleRate, kChannels);
    out.SetVolume(kStartVolume);

    playback.stopRequested = 0;
    playback.decodeThread = platform::startThread(decodeThreadMain, &playback.stopRequested);
    if (playback.decodeThread == platform::kNoThread) {
        out.Close();
        inModule.SAVSADeInit();
        closeTape();
        return 1;
    }
    return 0;
}

// Renders blocks while the output has room for two of them, until the tape ends; then waits
// for the output to play everything and posts the end-of-stream message. Every turn reads the
// stop flag afresh, so a stop request ends the thread within one turn (one sleep at most).
int decodeThreadMain(void* flag) {
    const std::atomic<int32_t>& stop = *static_cast<std::atomic<int32_t>*>(flag);
    bool done = false;
    while (stop == 0) {
        Out_Module& out = *inModule.outMod;
        if (done) {
            out.CanWrite();  // asked on every turn, also while draining; the answer is not needed
            if (out.IsPlaying() == 0) {
                platform::postMessage(inModule.hMainWindow, kEndOfStreamMessage, 0, 0);
                return 0;
            }
            platform::sleepMs(kEndOfStreamPollMs);
            continue;
        }
        const int needed = inModule.dsp_isactive() ? 2 * kRoomNeeded : kRoomNeeded;
        if (out.CanWrite() < needed) {
            platform::sleepMs(kOutputFullSleepMs);
            continue;
        }
        const int samples = render(playback.sampleBuffer, kBlockSamples);
        if (samples == 0) {
            done = true;
            continue;
        }
        const int32_t timeMs = playback.playPositionMs;
        inModule.SAAddPCMData(playback.sampleBuffer, kChannels, kBitsPerSample, timeMs);
        inModule.VSAAddPCMData(playback.sampleBuffer, kChannels, kBitsPerSample, timeMs);
        playback.samplesHandedOver += uint64_t(samples);
        playback.playPositionMs = samplesToMs(playback.samplesHandedOver);
        out.Write(reinterpret_cast<char*>(playback.sampleBuffer), samples * 2);
    }
    return 0;
}

// Ends the decode thread (if any), then closes the tape, the output and the visualisation.
// A thread that does not end within stopWaitMs is reported in a message box and terminated.
void Stop() {
    if (playback.decodeThread != platform::kNoThread) {
        playback.stopRequested = 1;
        if (!platform::waitForThread(playback.decodeThread, playback.stopWaitMs)) {
            platform::messageBox(inModule.hMainWindow, "error asking thread to die!\n", "error killing decode thread");
            platform::terminateThread(playback.decodeThread);
        }
        platform::closeThread(playback.decodeThread);
        playback.decodeThread = platform::kNoThread;
    }
    closeTape();
    inModule.outMod->Close();
    inModule.SAVSADeInit();
}

void Pause() {
    playback.paused = 1;
    inModule.outMod->Pause(1);
}

void UnPause() {
    playback.paused = 0;
    inModule.outMod->Pause(0);
}

int IsPaused() { return playback.paused; }

int GetLength() { return 0; }

// The time stamp of the next block, less what the output holds but has not played yet.
int GetOutputTime() {
    Out_Module& out = *inModule.outMod;
    return playback.playPositionMs - out.GetWrittenTime() + out.GetOutputTime();
}

void SetOutputTime(int) {}

void SetVolume(int volume) { inModule.outMod->SetVolume(volume); }

void SetPan(int pan) { inModule.outMod->SetPan(pan); }
