// many_chunks DIR [SCALE]: writes the tapes of many small chunks that bench/many_chunks.sh
// plays, gzip-compressed, into DIR: every one a few hundred KB on disk and millions of chunks
// inflated. SCALE (default 1) multiplies their chunk counts.
//   frequencies.uef  UEF 0.10: a tone of 2000 cycles, 20,000,000 changes of base frequency
//                    (0x0113, 1200 Hz), a tone of 2000 cycles
//   cycles.uef       UEF 0.10: 5,000,000 tones of one cycle (0x0110)
//   rates.uef        UEF 0.9: a tone, 20,000,000 changes of base rate (0x0113, 1200), a tone
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/tape_builder.h"

namespace {

void write(const std::string& path, uint8_t minor, const Bytes& unit, uint64_t times, bool tones) {
    const Bytes tone = TapeBuilder().carrier(2000).chunkBytes();
    Bytes before = TapeBuilder(minor).bytes();
    if (tones) before.insert(before.end(), tone.begin(), tone.end());
    TapeBuilder::writeGzipFileRepeating(path, before, unit, times, tones ? tone : Bytes{});
    std::printf("%s\n", path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: many_chunks DIR [SCALE]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const double scale = argc == 3 ? std::atof(argv[2]) : 1.0;
    if (!(scale > 0)) {
        std::fprintf(stderr, "many_chunks: SCALE must be above 0\n");
        return 2;
    }
    const auto count = [scale](double n) { return uint64_t(n * scale); };
    try {
        write(dir + "/frequencies.uef", 10, TapeBuilder().frequency(1200.0f).chunkBytes(), count(20e6), true);
        write(dir + "/cycles.uef", 10, TapeBuilder().carrier(1).chunkBytes(), count(5e6), false);
        write(dir + "/rates.uef", 9, TapeBuilder().baseRate(1200).chunkBytes(), count(20e6), true);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "many_chunks: %s\n", error.what());
        return 1;
    }
    return 0;
}
