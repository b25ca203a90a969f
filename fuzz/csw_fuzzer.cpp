// Fuzzes CSW recordings with the input as the file: the reader pulse by pulse, the resampled
// sound in blocks and passed over, the measuring pass, and the capture's transcriber over the
// pulses.
//
// Beyond what the sanitizers catch, it checks that every sample lies within the square wave's
// peak, that render never gives more than asked, that a rewind plays the same samples again,
// and that the measuring pass counts the samples of a recording that played out as render gave
// them.
#include <cstdlib>
#include <vector>

#include "capture/transcriber.h"
#include "fuzz_input.h"
#include "signal/audio_format.h"
#include "signal/csw_signal.h"
#include "signal/tape_measure.h"
#include "signal/wave_shape.h"
#include "tape/csw_file.h"

namespace {

constexpr uint64_t kSampleCap = 1 << 18;  // about 6 s of sound
constexpr uint64_t kSkipCap = 1 << 24;    // samples passed over

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzInputFile input(".csw");
    const char* path = input.write(data, size);

    CswSignal signal;
    std::string error;
    if (signal.open(path, error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    int16_t block[kBlockSamples];
    std::vector<int16_t> first;
    bool ended = false;
    while (first.size() < kSampleCap) {
        const int n = signal.render(block, kBlockSamples);
        FUZZ_CHECK(n >= 0 && n <= kBlockSamples);
        for (int i = 0; i < n; ++i) FUZZ_CHECK(std::abs(block[i]) <= kSquarePeak);
        first.insert(first.end(), block, block + n);
        if (n < kBlockSamples) {
            ended = true;
            FUZZ_CHECK(signal.render(block, kBlockSamples) == 0);
            break;
        }
    }
    FUZZ_CHECK(!signal.rewind());
    std::vector<int16_t> again(first.size());
    FUZZ_CHECK(signal.render(again.data(), int(again.size())) == int(again.size()));
    FUZZ_CHECK(again == first);
    signal.skip(kSkipCap);

    TapeMeasure measure;
    FUZZ_CHECK(!measureTape(path, Edition::Archive, measure));
    FUZZ_CHECK(measure.recording && measure.refusal.empty());
    if (ended) FUZZ_CHECK(measure.totalSamples == first.size());

    // The transcriber: every chunk it writes is one the format knows, of a sane length.
    CswFile file;
    FUZZ_CHECK(!file.open(path, error));
    Transcriber transcriber([](uint16_t id, const std::vector<uint8_t>& payload, const ChunkFacts&) {
        FUZZ_CHECK(id == 0x0100 || id == 0x0102 || id == 0x0104 || id == 0x0110 || id == 0x0111 || id == 0x0113 ||
                   id == 0x0114 || id == 0x0115 || id == 0x0116 || id == 0x0117);
        FUZZ_CHECK(payload.size() <= (1u << 16) + 3);
    });
    uint64_t at = 0;
    uint32_t length = 0;
    transcriber.firstEdgeRising(!file.header().firstHigh());  // as the capture tells it: the phase chunk too
    for (uint64_t n = 0; n < kSkipCap && file.nextPulse(length); ++n) {
        at += length;
        transcriber.edge(double(at) / file.header().rate);
    }
    transcriber.finish(double(at) / file.header().rate);
    return 0;
}
