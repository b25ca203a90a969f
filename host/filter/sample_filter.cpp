// The sample filter between the plug-in and the output. Wave shape, polarity and gain are applied
// sample by sample (rounded to the nearest step); the rate change goes through one libsoxr resampler per
// play, which holds a few milliseconds of audio and gives them up when the plug-in asks whether
// the output is still playing (the tape has ended then).
//
// The filter's state belongs to the thread that writes (the module's decode thread) between
// Open and Close, which the host's thread makes while no play runs. The host's thread may ask
// IsPlaying and the times at any moment (the deck does, at every tick): those calls read only
// what is safe to read then and never touch the resampler, which is given up only by the
// writer's own IsPlaying, at the real end of the tape.
#include "host/filter/sample_filter.h"

#include <soxr.h>

#include <atomic>
#include <vector>

#include "host/output/outputs.h"
#include "signal/wave_shape.h"

namespace {


SampleFilter settings;
Out_Module* inner = nullptr;
double factor = 1.0;        // the gain as a factor of amplitude
int inputRate = 0;          // what the plug-in renders
Out_Module* self = nullptr;   // this record, as handed to the plug-in
soxr_t resampler = nullptr;
bool drained = false;       // the resampler has given up what it held
AudioClock taken;           // the plug-in's rate, for its times (bytesWritten unused: see takenBytes)
std::atomic<uint64_t> takenBytes{0};  // what the plug-in has written; read by any thread
thread_local bool writesHere = false;  // this thread is the one that writes into the filter
std::vector<short> changed;    // the block after gain and polarity
std::vector<short> resampled;  // the block at the output's rate

short scaled(int sample) { return shapedSample(sample, settings.square, settings.invert, factor); }

void handOn(const short* samples, size_t count) {
    if (count > 0) inner->Write(reinterpret_cast<char*>(const_cast<short*>(samples)), int(count * sizeof(short)));
}

// Feeds count samples to the resampler (none: the end, to drain it) and hands on what comes out.
void resample(const short* samples, size_t count) {
    const double ratio = double(settings.rate) / double(inputRate);
    resampled.resize(size_t(double(count) * ratio) + 256);
    size_t offset = 0;
    for (;;) {
        size_t used = 0, made = 0;
        const soxr_error_t error = soxr_process(resampler, count > 0 ? samples + offset : nullptr, count - offset,
                                                count > 0 ? &used : nullptr, resampled.data(), resampled.size(), &made);
        if (error != nullptr) {
            reportOutputFailure(std::string("cannot resample: ") + error);
            return;
        }
        handOn(resampled.data(), made);
        offset += used;
        if (count > 0 ? offset >= count : made == 0) return;
    }
}

int open(int rate, int channels, int bits, int bufferMs, int prebufferMs) {
    taken.open(rate, channels, bits);
    takenBytes = 0;
    inputRate = rate;
    drained = false;
    inner->hMainWindow = self->hMainWindow;
    if (settings.rate != 0 && settings.rate != rate) {
        if (channels != 1 || bits != 16) {
            reportOutputFailure("cannot resample " + std::to_string(bits) + "-bit audio in " +
                                std::to_string(channels) + " channels");
            return -1;
        }
        // No dither: the same tape gives the same samples on every run (-j 1 and -j 4 alike).
        soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
        io.flags |= SOXR_NO_DITHER;
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        // One thread: the resampler's own threads would add nothing to one channel.
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        resampler = soxr_create(double(rate), double(settings.rate), 1, &error, &io, &quality, &runtime);
        if (resampler == nullptr) {
            reportOutputFailure(std::string("cannot resample to ") + std::to_string(settings.rate) + " Hz: " +
                                (error != nullptr ? error : "unknown error"));
            return -1;
        }
    }
    const int latency = inner->Open(resampler != nullptr ? settings.rate : rate, channels, bits, bufferMs, prebufferMs);
    if (latency < 0 && resampler != nullptr) {
        soxr_delete(resampler);
        resampler = nullptr;
    }
    return latency;
}

void close() {
    inner->Close();
    if (resampler != nullptr) soxr_delete(resampler);
    resampler = nullptr;
}

int write(char* data, int bytes) {
    if (bytes <= 0) return 0;
    const size_t count = size_t(bytes) / sizeof(short);
    const short* in = reinterpret_cast<const short*>(data);
    changed.resize(count);
    for (size_t i = 0; i < count; ++i) changed[i] = scaled(in[i]);
    writesHere = true;
    takenBytes += uint64_t(bytes);
    if (resampler != nullptr)
        resample(changed.data(), count);
    else
        handOn(changed.data(), count);
    return 0;
}

// The room the output has, in the plug-in's bytes.
int canWrite() {
    const int room = inner->CanWrite();
    if (resampler == nullptr || room <= 0) return room;
    return int(double(room) * double(inputRate) / double(settings.rate));
}

// The writer asks once the tape has ended: what the resampler holds goes out now. Asked from
// another thread (the host's, at a halt between files, say) it only passes the question on.
int isPlaying() {
    if (writesHere && resampler != nullptr && !drained && takenBytes > 0) {
        resample(nullptr, 0);
        drained = true;
    }
    return inner->IsPlaying();
}

void flush(int timeMs) {
    if (resampler != nullptr) soxr_clear(resampler);
    drained = false;
    takenBytes = uint64_t(timeMs) * uint64_t(taken.bytesPerSecond) / 1000;
    inner->Flush(timeMs);
}

Out_Module filterRecord = {
    0x10, const_cast<char*>("Cassabel sample filter"), 0, nullptr, nullptr,
    [](HWND) {}, [](HWND) {}, [] {}, [] {},
    open, close, write, canWrite, isPlaying,
    [](int on) { return inner->Pause(on); },
    [](int volume) { inner->SetVolume(volume); },
    [](int pan) { inner->SetPan(pan); },
    flush,
    [] { return inner->GetOutputTime(); },
    [] { return taken.ms(takenBytes); },
};

}  // namespace

std::string checkSampleFilter(const SampleFilter& filter) {
    // Louder would clip; below -60 dB the 16-bit signal is gone.
    if (!(filter.gainDb <= 0 && filter.gainDb >= kLowestGainDb))
        return "--gain takes a number of decibels from -60 to 0 (such as -6)";
    if (filter.rate != 0 && (filter.rate < kLowestRate || filter.rate > kHighestRate))
        return "--rate takes " + std::to_string(kLowestRate) + " to " + std::to_string(kHighestRate) +
               " samples per second";
    return "";
}

Out_Module* filteredOutput(Out_Module* out, const SampleFilter& filter) {
    if (filter.changesNothing()) return out;
    settings = filter;
    inner = out;
    factor = gainFactor(filter.gainDb);
    self = &filterRecord;
    return &filterRecord;
}
