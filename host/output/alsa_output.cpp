// The ALSA output: plays on the sound card in real time. CanWrite is the room the device's
// buffer really has, so the decode thread writes only what fits, and Write never waits on the
// device while it holds the lock;
// IsPlaying stays 1 until the device has played everything out.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <string>
#include <thread>

#include "host/output/outputs.h"

namespace {

constexpr unsigned kLatencyUs = 250000;  // device buffer: a quarter of a second

// The decode thread writes and the host's thread asks for the time: one lock over the device.
std::mutex lock;
std::string deviceName = "default";
snd_pcm_t* pcm = nullptr;
AudioClock clock;
int frameBytes = 2;
snd_pcm_uframes_t bufferFrames = 0;

// ALSA's own messages would break the one-line report; its errors are reported by the caller.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

// Brings the device back after an underrun or a suspend. Returns the error it could not mend.
int recover(int error) { return snd_pcm_recover(pcm, error, 1); }

int startWhenHalfFull() {
    snd_pcm_sw_params_t* params = nullptr;
    snd_pcm_sw_params_alloca(&params);
    int error = snd_pcm_sw_params_current(pcm, params);
    if (error >= 0) error = snd_pcm_sw_params_set_start_threshold(pcm, params, bufferFrames / 2);
    if (error >= 0) error = snd_pcm_sw_params(pcm, params);
    return error;
}

int openOutput(int rate, int channels, int bits, int, int) {
    std::lock_guard<std::mutex> guard(lock);
    clock.open(rate, channels, bits);
    if (bits != 16) {
        reportOutputFailure("the sound device cannot take " + std::to_string(bits) + "-bit samples");
        return -1;
    }
    int error = snd_pcm_open(&pcm, deviceName.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (error < 0) {
        pcm = nullptr;
        reportOutputFailure("no sound device '" + deviceName + "' (" + snd_strerror(error) +
                            "); -o FILE writes a sound file instead");
        return -1;
    }
    // SND_PCM_FORMAT_S16 is this machine's byte order, the order the plug-in's samples come in.
    error = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, unsigned(channels),
                               unsigned(rate), 1, kLatencyUs);
    snd_pcm_uframes_t periodFrames = 0;
    if (error >= 0) error = snd_pcm_get_params(pcm, &bufferFrames, &periodFrames);
    // The device starts once half its buffer is filled: the decode thread writes whole blocks
    // and only while there is room for two, so a full buffer, where the device would start by
    // default, may never be reached.
    if (error >= 0) error = startWhenHalfFull();
    if (error < 0) {
        reportOutputFailure("the sound device '" + deviceName + "' cannot play 16-bit mono at " +
                            std::to_string(rate) + " Hz (" + snd_strerror(error) + ")");
        snd_pcm_close(pcm);
        pcm = nullptr;
        return -1;
    }
    frameBytes = channels * 2;
    return int(uint64_t(bufferFrames) * 1000 / unsigned(rate));
}

int canWrite() {
    std::lock_guard<std::mutex> guard(lock);
    if (pcm == nullptr) return 0;
    snd_pcm_sframes_t room = snd_pcm_avail(pcm);
    if (room < 0 && recover(int(room)) >= 0) room = snd_pcm_avail(pcm);
    if (room < 0) return 0;
    return int(std::min<snd_pcm_sframes_t>(room, INT_MAX / frameBytes)) * frameBytes;
}

// Writes no more than the device has room for, under the lock; while it has none (or it is
// paused) the lock is let go between looks, so that the host's thread can pause, resume and ask
// the time while the decode thread waits here. Gives up once the play is abandoned.
int writeOutput(char* data, int bytes) {
    constexpr auto kRoomWait = std::chrono::milliseconds(2);
    snd_pcm_uframes_t left = bytes > 0 ? snd_pcm_uframes_t(bytes / frameBytes) : 0;
    while (left > 0) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (pcm == nullptr) return 0;
            snd_pcm_sframes_t done = snd_pcm_avail(pcm);
            if (done > 0) done = snd_pcm_writei(pcm, data, std::min(left, snd_pcm_uframes_t(done)));
            if (done == -EAGAIN) done = 0;
            if (done < 0) {
                const int error = recover(int(done));
                if (error < 0) {
                    reportOutputFailure(std::string("the sound device failed: ") + snd_strerror(error));
                    return 0;
                }
                continue;
            }
            left -= snd_pcm_uframes_t(done);
            data += done * frameBytes;
            clock.bytesWritten += uint64_t(done) * unsigned(frameBytes);
            if (done > 0 || left == 0) continue;
        }
        if (outputAbandoned()) return 0;
        std::this_thread::sleep_for(kRoomWait);
    }
    return 0;
}

// Frames written but not yet heard.
snd_pcm_sframes_t queuedFrames() {
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm, &delay) < 0 || delay < 0) return 0;
    return delay;
}

int isPlaying() {
    std::lock_guard<std::mutex> guard(lock);
    if (pcm == nullptr) return 0;
    switch (snd_pcm_state(pcm)) {
    case SND_PCM_STATE_PREPARED:
        // A tape shorter than the buffer never fills it, so the device has not started yet.
        if (clock.bytesWritten == 0) return 0;
        return snd_pcm_start(pcm) < 0 ? 0 : 1;
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_DRAINING:
    case SND_PCM_STATE_PAUSED: {
        const snd_pcm_sframes_t room = snd_pcm_avail(pcm);
        return room >= 0 && snd_pcm_uframes_t(room) < bufferFrames && queuedFrames() > 0;
    }
    default:
        return 0;  // ran dry (everything played) or broken: nothing more will come out
    }
}

int pauseOutput(int on) {
    std::lock_guard<std::mutex> guard(lock);
    if (pcm != nullptr) snd_pcm_pause(pcm, on);
    return 0;
}

void closeOutput() {
    std::lock_guard<std::mutex> guard(lock);
    if (pcm == nullptr) return;
    if (outputAbandoned())
        snd_pcm_drop(pcm);
    else
        snd_pcm_drain(pcm);
    snd_pcm_close(pcm);
    pcm = nullptr;
}

int writtenTime() {
    std::lock_guard<std::mutex> guard(lock);
    return clock.ms(clock.bytesWritten);
}

int outputTime() {
    std::lock_guard<std::mutex> guard(lock);
    const uint64_t queued = pcm == nullptr ? 0 : uint64_t(queuedFrames()) * unsigned(frameBytes);
    return clock.ms(clock.bytesWritten > queued ? clock.bytesWritten - queued : 0);
}

Out_Module record = {
    0x10, const_cast<char*>("Cassabel ALSA output"), 0, nullptr, nullptr,
    [](HWND) {}, [](HWND) {}, [] {}, [] {},
    openOutput, closeOutput, writeOutput, canWrite, isPlaying, pauseOutput,
    [](int) {}, [](int) {}, [](int) {},
    outputTime, writtenTime,
};

}  // namespace

Out_Module* alsaOutput(const std::string& device) {
    deviceName = device;
    snd_lib_error_set_handler(quietAlsa);
    return &record;
}
