// write_floor LIKE.wav OUT.wav [SAMPLES_PER_WRITE]: the floor for a conversion. Writes as many
// 16-bit mono samples at 44100 Hz as LIKE.wav holds to OUT.wav, a WAV file written through
// libsndfile as the player's file output writes it, in 576-byte writes (288 samples, the
// plug-in's block) unless told otherwise: the least a program that produces the same file
// block by block has to do. With a larger SAMPLES_PER_WRITE it is the floor for a program that
// gathers blocks before it writes, as the file output does.
#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "signal/audio_format.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: write_floor LIKE.wav OUT.wav [SAMPLES_PER_WRITE]\n");
        return 2;
    }
    const long perWrite = argc == 4 ? std::atol(argv[3]) : kBlockSamples;
    if (perWrite < 1 || perWrite > (1 << 20)) {
        std::fprintf(stderr, "write_floor: samples per write must be 1 to 1048576\n");
        return 2;
    }
    SF_INFO like{};
    SNDFILE* in = sf_open(argv[1], SFM_READ, &like);
    if (in == nullptr) {
        std::fprintf(stderr, "write_floor: %s: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    const sf_count_t samples = like.frames * like.channels;
    sf_close(in);

    SF_INFO info{};
    info.samplerate = kSampleRate;
    info.channels = kChannels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open(argv[2], SFM_WRITE, &info);
    if (out == nullptr) {
        std::fprintf(stderr, "write_floor: %s: %s\n", argv[2], sf_strerror(nullptr));
        return 1;
    }
    // A sawtooth about 1200 Hz, so that the file is not all zeros.
    std::vector<short> block(static_cast<size_t>(perWrite));
    for (size_t i = 0; i < block.size(); ++i) block[i] = short(int(i % 37) * 1000 - 18000);
    for (sf_count_t left = samples; left > 0; left -= perWrite) {
        const sf_count_t n = left < perWrite ? left : perWrite;
        if (sf_write_short(out, block.data(), n) != n) {
            std::fprintf(stderr, "write_floor: cannot write %s: %s\n", argv[2], sf_strerror(out));
            sf_close(out);
            return 1;
        }
    }
    return sf_close(out) == 0 ? 0 : 1;
}
