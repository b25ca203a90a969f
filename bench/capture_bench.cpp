// Speed of capture and of CSW playback, on the ten-minute tape of tests/long_tape.h:
// - capture: its sound (rendered here, as a 16-bit 44.1 kHz WAV, and as the pulses of a CSW file)
//   transcribed into a UEF tape; the counter "realtime" is seconds of recording per second of
//   work (the goal is 500 or more on one core);
// - CSW playback: the tape's pulses rendered back into samples, in samples per second, beside the
//   UEF engine rendering the same tape.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <string>
#include <vector>

#include "bench_files.h"
#include "capture/capture.h"
#include "signal/csw_signal.h"
#include "signal/tape_signal.h"
#include "tests/long_tape.h"

namespace {

struct CaptureFiles {
    BenchDir dir;
    std::string tape = dir.file("long.uef"), wav = dir.file("long.wav"), csw = dir.file("long.csw");
    std::string out = dir.file("captured.uef");
    double seconds = 0;
    CaptureFiles() {
        longArchiveTape().writePlain(tape);
        SF_INFO info{};
        info.samplerate = kSampleRate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(wav.c_str(), SFM_WRITE, &info);
        std::vector<uint8_t> pulses;  // run-length bytes of the sound's sign changes
        uint32_t pulseCount = 0;
        openTape(tape.c_str(), Edition::Archive);
        int16_t block[kBlockSamples];
        uint64_t samples = 0, run = 0;
        int level = 0;
        const auto endPulse = [&] {
            if (run == 0) return;
            csw::appendPulse(pulses, uint32_t(run));
            ++pulseCount;
            run = 0;
        };
        while (int n = render(block, kBlockSamples)) {
            sf_write_short(file, block, n);
            for (int i = 0; i < n; ++i) {
                const int side = block[i] > 0 ? 1 : block[i] < 0 ? -1 : 0;
                if (side != 0 && side != level) {
                    if (level != 0) endPulse();
                    level = side;
                }
                ++run;
            }
            samples += uint64_t(n);
        }
        endPulse();
        closeTape();
        sf_close(file);
        seconds = double(samples) / kSampleRate;
        Bytes cswFile(csw::kVersion2HeaderBytes);
        csw::fillVersion2Header(cswFile.data(), kSampleRate, pulseCount, false, "");
        cswFile[0x21] = csw::kRunLength;  // the pulses as they are, not deflated
        cswFile.insert(cswFile.end(), pulses.begin(), pulses.end());
        TapeBuilder::writeFile(csw, cswFile);
    }
};

CaptureFiles& files() {
    static CaptureFiles f;
    return f;
}

void BM_Capture(benchmark::State& state, bool fromCsw) {
    CaptureFiles& f = files();
    CaptureOptions options;
    options.input = fromCsw ? f.csw : f.wav;
    options.output = f.out;
    size_t blocks = 0;
    for (auto _ : state) {
        CaptureResult result;
        if (!captureTape(options, result)) state.SkipWithError(result.error.c_str());
        blocks = result.blocks.size();
        benchmark::DoNotOptimize(result.frames);
    }
    state.counters["realtime"] = benchmark::Counter(f.seconds, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::to_string(blocks) + " blocks in " + std::to_string(int(f.seconds)) + " s of sound");
}
BENCHMARK_CAPTURE(BM_Capture, wav, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Capture, csw, true)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Render(benchmark::State& state, bool fromCsw) {
    CaptureFiles& f = files();
    uint64_t samples = 0;
    for (auto _ : state) {
        openTape((fromCsw ? f.csw : f.tape).c_str(), Edition::Archive);
        int16_t block[kBlockSamples];
        samples = 0;
        while (int n = render(block, kBlockSamples)) samples += uint64_t(n);
        closeTape();
    }
    state.counters["samples/s"] = benchmark::Counter(double(samples), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK_CAPTURE(BM_Render, uef, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Render, csw, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
