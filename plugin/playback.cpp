// Playback control and the decode thread.
#include "playback.h"

#include <cstring>

#include "module_edition.h"
#include "signal/wave_shape.h"

PlaybackState playback;

namespace {

constexpr int kInfoBitrate = 1200;  // reported to the player: the tape's bit periods per second
constexpr int kInfoRateKHz = kSampleRate / 1000;
constexpr int kStartVolume = 255;
constexpr int kRoomNeeded = 2 * kBlockBytes;  // bytes CanWrite must report before a block is written

// Milliseconds of audio in a count of samples, from the running total so no rounding builds up.
int32_t samplesToMs(uint64_t samples) { return int32_t(samples * 1000 / kSampleRate); }

// Gives back what a play holds once its decode thread is gone: the tape (and what the edition
// made for it), the output and the visualisation of the player it was played for.
void releasePlay(In_Module* player) {
    setTapeStopFlag(nullptr);
    closeTape();
    endPlay();
    if (player == nullptr || player->outMod == nullptr) return;
    player->outMod->Close();
    player->SAVSADeInit();
}

// The player's output, or null before the module record was handed over.
Out_Module* playerOutput() { return playback.player != nullptr ? playback.player->outMod : nullptr; }

// A seek the player asked for, taken by the decode thread: the output drops what it holds and
// counts from timeMs, and the tape goes on from sample floor(timeMs * 44100 / 1000) with the
// samples a full play has there. Forward the tape is passed over from where it is; back it
// starts again from what Play kept of its start. Past the end the tape has ended.
void takeSeek(Out_Module& out, int32_t timeMs) {
    out.Flush(timeMs);
    const uint64_t target = uint64_t(timeMs) * kSampleRate / 1000;
    uint64_t at = playback.samplesHandedOver;
    if (target < at) {
        at = 0;
        rewindTape();  // a tape that cannot be opened again has ended
    }
    at += skipSamples(target - at);
    playback.samplesHandedOver = at;
    playback.playPositionMs = samplesToMs(at);
}

// A decode thread that Stop could not end: true when there is none any more. One that has
// ended since is closed and what it kept is released now; false while it still runs.
bool abandonedPlayOver() {
    if (playback.abandonedThread == platform::kNoThread) return true;
    if (!platform::waitForThread(playback.abandonedThread, 0)) return false;
    platform::closeThread(playback.abandonedThread);
    playback.abandonedThread = platform::kNoThread;
    releasePlay(playback.playedFor);
    return true;
}

}  // namespace

void servePlayer(In_Module* record) { playback.player = record; }

// Opens the tape, then the output, then starts the decode thread. Returns 1, with everything
// acquired so far released again, when any step fails or the path is too long to keep, and
// when no player's record (or no output in it) was handed over.
// A play still running is stopped first: the tape signal serves one play at a time. While a
// decode thread that could not be ended still runs, it owns the tape signal and the output,
// and Play returns 1 without touching either.
int Play(const char* path) {
    if (playback.decodeThread != platform::kNoThread) Stop();
    if (!abandonedPlayOver()) return 1;
    if (path == nullptr || std::strlen(path) > size_t(kMaxPathChars)) return 1;
    if (playerOutput() == nullptr) return 1;
    In_Module& player = *playback.player;
    const char* tape = preparePlay(path);
    if (tape == nullptr) return 1;
    if (openTape(tape, kModuleEdition) || (kSeekable && keepTapeStart())) {
        closeTape();
        endPlay();
        return 1;
    }
    std::strcpy(playback.currentPath, path);
    playback.paused = 0;
    playback.playPositionMs = 0;
    playback.samplesHandedOver = 0;
    playback.seekRequestMs = kNoSeek;

    Out_Module& out = *player.outMod;
    const int latency = out.Open(kSampleRate, kChannels, kBitsPerSample, -1, -1);
    if (latency < 0) {
        closeTape();
        endPlay();
        return 1;
    }
    player.SetInfo(kInfoBitrate, kInfoRateKHz, kChannels, 1);
    player.SAVSAInit(latency, kSampleRate);
    player.VSASetInfo(kSampleRate, kChannels);
    out.SetVolume(kStartVolume);

    playback.playedFor = &player;
    playback.decodeThread = platform::startThread(decodeThreadMain);
    if (playback.decodeThread == platform::kNoThread) {
        releasePlay(&player);
        return 1;
    }
    return 0;
}

// Renders blocks while the output has room for two of them, until the tape ends; then waits
// for the output to play everything and posts the end-of-stream message. Every turn reads the
// stop flag afresh, so a stop request ends the thread within one turn (one sleep at most); the
// tape gets the same flag, so that a long skip inside render gives up on it too. A seek the
// player asked for is taken at the start of a turn, also while the output drains.
int decodeThreadMain(const std::atomic<int32_t>* flag) {
    const std::atomic<int32_t>& stop = *flag;
    In_Module& player = *playback.playedFor;
    setTapeStopFlag(flag);
    bool done = false;
    while (stop == 0) {
        Out_Module& out = *player.outMod;
        int32_t seekMs = playback.seekRequestMs;
        if (seekMs != kNoSeek) {
            takeSeek(out, seekMs);
            // A newer request stays for the next turn.
            playback.seekRequestMs.compare_exchange_strong(seekMs, kNoSeek);
            done = false;
        }
        if (done) {
            out.CanWrite();  // asked on every turn, also while draining; the answer is not needed
            if (out.IsPlaying() == 0) {
                platform::postMessage(player.hMainWindow, kEndOfStreamMessage, 0, 0);
                return 0;
            }
            platform::sleepMs(kEndOfStreamPollMs);
            continue;
        }
        const int needed = player.dsp_isactive() ? 2 * kRoomNeeded : kRoomNeeded;
        if (out.CanWrite() < needed) {
            platform::sleepMs(kOutputFullSleepMs);
            continue;
        }
        const int samples = render(playback.sampleBuffer, kBlockSamples);
        if (samples == 0) {
            done = true;
            continue;
        }
        if (playback.squareWave) squareWave(playback.sampleBuffer, size_t(samples));
        const int32_t timeMs = playback.playPositionMs.load(std::memory_order_relaxed);
        player.SAAddPCMData(playback.sampleBuffer, kChannels, kBitsPerSample, timeMs);
        player.VSAAddPCMData(playback.sampleBuffer, kChannels, kBitsPerSample, timeMs);
        playback.samplesHandedOver += uint64_t(samples);
        // Only this thread changes it; a release store, not a fence, on every block.
        playback.playPositionMs.store(samplesToMs(playback.samplesHandedOver), std::memory_order_release);
        out.Write(reinterpret_cast<char*>(playback.sampleBuffer), samples * 2);
    }
    return 0;
}

// Ends the decode thread (if any), then closes the tape, the output and the visualisation.
// A thread that does not end within stopWaitMs is reported in a message box and terminated.
// One that is still not gone after that keeps everything it may be using: Stop then releases
// nothing, and a later Stop or Play releases it once the thread has ended.
void Stop() {
    if (playback.decodeThread != platform::kNoThread) {
        const platform::ThreadHandle thread = playback.decodeThread;
        playback.decodeThread = platform::kNoThread;
        platform::requestStop(thread);
        if (!platform::waitForThread(thread, playback.stopWaitMs)) {
            platform::messageBox(playback.playedFor->hMainWindow, "error asking thread to die!\n", "error killing decode thread");
            if (!platform::terminateThread(thread, kTerminateWaitMs)) {
                playback.abandonedThread = thread;
                return;
            }
        }
        platform::closeThread(thread);
    }
    if (playback.abandonedThread != platform::kNoThread) {
        abandonedPlayOver();  // releases everything if the thread has ended by now
        return;
    }
    // With no play, what a play would hold is released all the same, from the player's record.
    releasePlay(playback.playedFor != nullptr ? playback.playedFor : playback.player);
    playback.playedFor = nullptr;
}

void Pause() {
    playback.paused = 1;
    if (Out_Module* out = playerOutput()) out->Pause(1);
}

void UnPause() {
    playback.paused = 0;
    if (Out_Module* out = playerOutput()) out->Pause(0);
}

int IsPaused() { return playback.paused; }

// The time stamp of the next block, less what the output holds but has not played yet; while
// a seek waits for the decode thread, the time sought. The record's times are ints that wrap
// after 24.8 days: the sum is taken in unsigned arithmetic, and wraps with them.
int GetOutputTime() {
    const int32_t seekMs = playback.seekRequestMs;
    if (seekMs != kNoSeek) return seekMs;
    Out_Module* out = playerOutput();
    if (out == nullptr) return playback.playPositionMs.load();
    const uint32_t sum = uint32_t(playback.playPositionMs.load()) - uint32_t(out->GetWrittenTime()) +
                         uint32_t(out->GetOutputTime());
    return int(int32_t(sum));
}

void SetVolume(int volume) {
    if (Out_Module* out = playerOutput()) out->SetVolume(volume);
}

void SetPan(int pan) {
    if (Out_Module* out = playerOutput()) out->SetPan(pan);
}
