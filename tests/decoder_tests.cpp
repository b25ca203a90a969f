// Round trip through an independent decoder: the rendered sound, written as a WAV file, must
// decode with minimodem (1200 baud, mark 2400 Hz, space 1200 Hz) to exactly the tape's bytes.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <string>

#include "signal/tape_signal.h"
#include "tape_builder.h"

namespace {

// What minimodem prints for the sound file, decoding with options (default: 1200 baud, 8N1,
// mark 2400 Hz, space 1200 Hz).
std::string decodeWithMinimodem(const std::string& wavPath, const std::string& options = "-M 2400 -S 1200 1200") {
    const std::string command = "minimodem --rx -q -f '" + wavPath + "' " + options;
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

// --- UEF 0.10 tapes, played by the archive edition's exact engine ---------------------------

// The tape's sound as a WAV file at path.
void renderToWav(const TempDir& dir, const TapeBuilder& tape, const std::string& wavPath) {
    tape.writeGzip(dir.file("t.uef"));
    ASSERT_FALSE(openTape(dir.file("t.uef").c_str(), Edition::Archive));
    std::vector<int16_t> samples;
    int16_t block[kBlockSamples];
    while (int n = render(block, kBlockSamples)) samples.insert(samples.end(), block, block + n);
    closeTape();
    ASSERT_TRUE(writeWav(wavPath, samples));
}

Bytes someBytes(size_t length, uint32_t seed) {
    Bytes bytes(length);
    for (uint8_t& b : bytes) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
    return bytes;
}

// 8N1 bytes after switches of the bit rate, at 1200 and at 300 baud, and at a measured tape
// speed, where minimodem is told the tones and rate that f gives.
TEST(DecoderRoundTrip, ExactEngineBytesAtEachRate) {
    struct Case {
        const char* what;
        float f;
        unsigned before, baud;  // 0x0117 values ahead of the data
        std::string options;
    } cases[] = {
        {"1200 baud after 300", 1200, 300, 1200, "-M 2400 -S 1200 1200"},
        {"300 baud after 1200", 1200, 1200, 300, "-M 2400 -S 1200 300"},
        {"f = 1230.07 Hz", 1230.07f, 300, 1200, "-M 2460.14 -S 1230.07 1230.07"},
        {"f = 1230.07 Hz at 300 baud", 1230.07f, 1200, 300, "-M 2460.14 -S 1230.07 307.5175"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TapeBuilder tape(10);
        // Whole cycles of security cycles and lead: minimodem's 300-baud decoder misreads the
        // first byte when the lead ends on a half cycle at 2f.
        tape.origin("MakeUEF V2.4.").frequency(c.f).floatGap(0.3f).security(10, 'W', 'W', {0x7F, 0xFF}).carrier(1500);
        tape.encoding(c.before).encoding(c.baud);
        std::string payloads;
        for (size_t length : {256u, 40u, 1u}) {
            const Bytes block = someBytes(length, uint32_t(length));
            tape.data(block).carrier(600);
            payloads.append(block.begin(), block.end());
        }
        tape.floatGap(0.2f);
        TempDir dir;
        renderToWav(dir, tape, dir.file("t.wav"));
        const std::string decoded = decodeWithMinimodem(dir.file("t.wav"), c.options);
        EXPECT_EQ(decoded.size(), payloads.size());
        size_t first = 0;
        while (first < decoded.size() && first < payloads.size() && decoded[first] == payloads[first]) ++first;
        EXPECT_TRUE(decoded == payloads) << "decoded bytes differ from the payloads from byte " << first;
    }
}

// 0x0104 packets decoded bit by bit (minimodem's raw output, one frame a line): start bit, data
// LSB first, the parity bit the letter asks for, the stop bits. A tape from MakeUEF before 2.4
// says E for odd parity and O for even.
TEST(DecoderRoundTrip, DefinedFormatParityBits) {
    struct Case {
        const char* what;
        const char* origin;
        int bits;
        char letter;
        int stops;
        bool oddParity;  // what the sound must carry
    } cases[] = {
        {"8E1", "MakeUEF V2.4.", 8, 'E', 1, false},
        {"8O1", "MakeUEF V2.4.", 8, 'O', 1, true},
        {"7E2", "UEFwalk", 7, 'E', 2, false},
        {"8E1 from MakeUEF 1.9: odd", "MakeUEF V1.9.", 8, 'E', 1, true},
        {"8O1 from MakeUEF 2.3: even", "makeuef v2.3", 8, 'O', 1, false},
        {"7E2 from MakeUEF 1.9: odd", "MakeUEF V1.9.", 7, 'E', 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes packets = someBytes(200, uint32_t(c.bits * 7 + c.letter));
        TapeBuilder tape(10);
        tape.origin(c.origin).carrier(1500).definedFormat(uint8_t(c.bits), c.letter, int8_t(c.stops), packets);
        tape.carrier(600).floatGap(0.2f);
        TempDir dir;
        renderToWav(dir, tape, dir.file("t.wav"));
        // The bits in the order received, ten a line; the first 0 after the carrier is the
        // first start bit.
        std::string bits;
        for (char bit : decodeWithMinimodem(dir.file("t.wav"), "-M 2400 -S 1200 --binary-raw 10 1200"))
            if (bit == '0' || bit == '1') bits += bit;
        const size_t frameBits = size_t(1 + c.bits + 1 + c.stops);
        size_t packet = 0;
        for (size_t at = bits.find('0'); at != std::string::npos && at + frameBits <= bits.size();
             at = bits.find('0', at + frameBits)) {
            const std::string line = bits.substr(at, frameBits);
            ASSERT_LT(packet, packets.size());
            SCOPED_TRACE("packet " + std::to_string(packet) + ": " + line);
            EXPECT_EQ(line[0], '0');
            unsigned data = 0, ones = 0;
            for (int i = 0; i < c.bits; ++i) {
                data |= unsigned(line[size_t(1 + i)] == '1') << i;
                ones += line[size_t(1 + i)] == '1';
            }
            EXPECT_EQ(data, packets[packet] & ((1u << c.bits) - 1));
            ones += line[size_t(1 + c.bits)] == '1';
            EXPECT_EQ(ones % 2 == 1, c.oddParity);
            EXPECT_EQ(line.substr(size_t(2 + c.bits)), std::string(size_t(c.stops), '1'));
            ++packet;
        }
        EXPECT_EQ(packet, packets.size());
    }
}

}  // namespace
