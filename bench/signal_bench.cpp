// Throughput of the tape signal and of the UEF reader under it, on long realistic tapes held
// in memory: render in samples per second (the design's interpreter on a 0.9 tape, the exact
// engine on a 0.10 one); the measuring pass; chunk walking in chunks per second; byte-by-byte
// payload reads (as the chunk interpreter makes them) in bytes per second. Plain and gzip.
//
// The render benchmark's label carries the CRC-32 and count of the tape's samples, so that a
// change to the renderer can be checked to leave every sample as it was.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_files.h"
#include "signal/signal_state.h"
#include "signal/tape_measure.h"
#include "signal/tape_signal.h"
#include "tape/uef_file.h"
#include "tests/long_tape.h"

namespace {

// The long tapes, written once per run as a plain and a gzip file: the design's 0.9 tape and a
// UEF 0.10 one for the archive edition's exact engine.
struct BenchTapes {
    BenchDir dir;
    std::string plain = dir.file("long.uef");
    std::string gzip = dir.file("long-gz.uef");
    std::string archivePlain = dir.file("long-0.10.uef");
    std::string archiveGzip = dir.file("long-0.10-gz.uef");
    BenchTapes() {
        const TapeBuilder tape = longTape();
        tape.writePlain(plain);
        tape.writeGzip(gzip);
        const TapeBuilder archive = longArchiveTape();
        archive.writePlain(archivePlain);
        archive.writeGzip(archiveGzip);
    }
    const std::string& path(bool compressed) const { return compressed ? gzip : plain; }
    const std::string& archivePath(bool compressed) const { return compressed ? archiveGzip : archivePlain; }
};

const BenchTapes& tapes() {
    static const BenchTapes instance;
    return instance;
}

// Renders the whole tape in blocks of blockSamples from a fresh phase; returns the samples
// written, and their CRC-32 in crc when it is given.
int64_t renderTape(const std::string& path, int blockSamples, uint32_t* crc = nullptr,
                   Edition edition = Edition::Design) {
    static int16_t block[1 << 16];
    tapeSignal.phase = kBitPeriod;
    if (openTape(path.c_str(), edition)) return -1;
    int64_t total = 0;
    while (int n = render(block, blockSamples)) {
        if (crc != nullptr) *crc = samplesCrc(*crc, block, n);
        total += n;
    }
    benchmark::DoNotOptimize(block);
    closeTape();
    return total;
}

void BM_Render(benchmark::State& state) {
    const bool gzip = state.range(0) != 0;
    const int blockSamples = int(state.range(1));
    const std::string& path = tapes().path(gzip);
    uint32_t crc = 0;
    const int64_t samples = renderTape(path, blockSamples, &crc);
    if (samples < 0) {
        state.SkipWithError("cannot open the bench tape");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(renderTape(path, blockSamples));
    state.SetItemsProcessed(state.iterations() * samples);
    char label[64];
    std::snprintf(label, sizeof label, "crc32 %08x, %lld samples", unsigned(crc), static_cast<long long>(samples));
    state.SetLabel(label);
}
BENCHMARK(BM_Render)->ArgNames({"gzip", "block"})->Args({0, kBlockSamples})->Args({1, kBlockSamples})->Args({0, 4096})
    ->Unit(benchmark::kMillisecond);

// The exact engine on the 0.10 tape: float frequencies per block, security cycles, 300-baud
// bytes, defined-format blocks, float gaps.
void BM_RenderExact(benchmark::State& state) {
    const std::string& path = tapes().archivePath(state.range(0) != 0);
    const int blockSamples = int(state.range(1));
    uint32_t crc = 0;
    const int64_t samples = renderTape(path, blockSamples, &crc, Edition::Archive);
    if (samples < 0) {
        state.SkipWithError("cannot open the bench tape");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(renderTape(path, blockSamples, nullptr, Edition::Archive));
    state.SetItemsProcessed(state.iterations() * samples);
    char label[64];
    std::snprintf(label, sizeof label, "crc32 %08x, %lld samples", unsigned(crc), static_cast<long long>(samples));
    state.SetLabel(label);
}
BENCHMARK(BM_RenderExact)->ArgNames({"gzip", "block"})->Args({0, kBlockSamples})->Args({1, kBlockSamples})
    ->Args({0, 4096})->Unit(benchmark::kMillisecond);

// The measuring pass over each long tape (gzip), in its edition: the ten-minute tapes, and the
// hour-long ones of BM_SeekToTheEnd (what the player's length of a tape costs).
void BM_Measure(benchmark::State& state) {
    const bool archive = state.range(0) != 0;
    BenchDir dir;
    std::string path = archive ? tapes().archivePath(true) : tapes().path(true);
    if (state.range(1) == 60) {
        path = dir.file("hour.uef");
        (archive ? longArchiveTape(60) : longTape(60)).writeGzip(path);
    }
    int64_t samples = 0;
    for (auto _ : state) {
        TapeMeasure measure;
        if (measureTape(path.c_str(), archive ? Edition::Archive : Edition::Design, measure)) {
            state.SkipWithError("cannot measure the bench tape");
            return;
        }
        samples += int64_t(measure.totalSamples);
    }
    state.SetItemsProcessed(samples);
}
BENCHMARK(BM_Measure)->ArgNames({"archive", "minutes"})->Args({0, 10})->Args({1, 10})->Args({0, 60})->Args({1, 60})
    ->Unit(benchmark::kMillisecond);

void BM_ChunkWalk(benchmark::State& state) {
    const std::string& path = tapes().path(state.range(0) != 0);
    int64_t chunks = 0;
    for (auto _ : state) {
        UefFile file;
        if (file.open(path.c_str(), "r", uef::kPlayableMinor, uef::kPlayableMajor)) {
            state.SkipWithError("cannot open the bench tape");
            return;
        }
        do ++chunks;
        while (!file.nextChunk() && !file.hasWrapped());
    }
    state.SetItemsProcessed(chunks);
}
BENCHMARK(BM_ChunkWalk)->ArgName("gzip")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ByteReads(benchmark::State& state) {
    const std::string& path = tapes().path(state.range(0) != 0);
    int64_t bytes = 0;
    for (auto _ : state) {
        UefFile file;
        if (file.open(path.c_str(), "r", uef::kPlayableMinor, uef::kPlayableMajor)) {
            state.SkipWithError("cannot open the bench tape");
            return;
        }
        uint8_t byte = 0;
        do
            while (file.read(&byte, 1) == 1) ++bytes;
        while (!file.nextChunk() && !file.hasWrapped());
        benchmark::DoNotOptimize(byte);
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ByteReads)->ArgName("gzip")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A seek to the last sample of an hour-long tape, as the archive plug-in's decode thread makes
// it: back to the tape's start (rewindTape), then the samples before passed over without
// drawing (skipSamples). Design's interpreter (0.9) and exact engine (0.10), plain and gzip.
void BM_SeekToTheEnd(benchmark::State& state) {
    const bool archive = state.range(0) != 0;
    const bool gzip = state.range(1) != 0;
    BenchDir dir;
    const std::string path = dir.file("hour.uef");
    const TapeBuilder tape = archive ? longArchiveTape(60) : longTape(60);
    gzip ? tape.writeGzip(path) : tape.writePlain(path);
    const Edition edition = archive ? Edition::Archive : Edition::Design;
    TapeMeasure measure;
    if (measureTape(path.c_str(), edition, measure) || openTape(path.c_str(), edition) || keepTapeStart()) {
        state.SkipWithError("cannot open the bench tape");
        return;
    }
    for (auto _ : state) {
        rewindTape();
        benchmark::DoNotOptimize(skipSamples(measure.totalSamples - 1));
    }
    closeTape();
    char label[64];
    std::snprintf(label, sizeof label, "%.1f minutes", double(measure.totalSamples) / kSampleRate / 60);
    state.SetLabel(label);
}
BENCHMARK(BM_SeekToTheEnd)->ArgNames({"archive", "gzip"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
