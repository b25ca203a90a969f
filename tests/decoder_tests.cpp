// Round trip through an independent decoder: the rendered sound, written as a WAV file, must
// decode with minimodem (1200 baud, mark 2400 Hz, space 1200 Hz) to exactly the tape's bytes.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <string>

#include "signal/tape_signal.h"
#include "tape_builder.h"

namespace {

std::string decodeWithMinimodem(const std::string& wavPath) {
    const std::string command = "minimodem --rx -q -f '" + wavPath + "' -M 2400 -S 1200 1200";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string decoded;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) decoded.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return decoded;
}

bool writeWav(const std::string& path, const std::vector<int16_t>& samples) {
    SF_INFO info = {};
    info.samplerate = kSampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
    if (out == nullptr) return false;
    const bool written = sf_write_short(out, samples.data(), sf_count_t(samples.size())) == sf_count_t(samples.size());
    return sf_close(out) == 0 && written;
}

TEST(DecoderRoundTrip, MinimodemDecodesThePayloads) {
    // Several blocks of known bytes, each behind a carrier tone, as a real tape holds them.
    TapeBuilder tape;
    tape.origin().carrier(1500);
    std::string payloads;
    uint32_t seed = 7;
    for (size_t length : {256u, 256u, 100u, 1u}) {
        Bytes block(length);
        for (uint8_t& b : block) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
        tape.data(block).carrier(600);
        payloads.append(block.begin(), block.end());
    }
    tape.gap(300);

    TempDir dir;
    tape.writeGzip(dir.file("t.uef"));
    ASSERT_FALSE(openTape(dir.file("t.uef").c_str()));
    std::vector<int16_t> samples;
    int16_t block[kBlockSamples];
    while (int n = render(block, kBlockSamples)) samples.insert(samples.end(), block, block + n);
    closeTape();

    ASSERT_TRUE(writeWav(dir.file("t.wav"), samples));
    const std::string decoded = decodeWithMinimodem(dir.file("t.wav"));
    EXPECT_EQ(decoded.size(), payloads.size());
    EXPECT_TRUE(decoded == payloads) << "decoded bytes differ from the payloads";
}

}  // namespace
