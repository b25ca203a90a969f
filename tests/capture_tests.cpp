// The transcriber on edges made here, tone by tone and bit by bit, and the edge finder on
// samples made here: what each kind of sound is written as.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "capture/edge_finder.h"
#include "capture/transcriber.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Edges of a tape signal, in seconds, at a speed factor (1.03: played 3 % fast).
class Edges {
public:
    explicit Edges(double speed = 1) : speed_(speed) { times_.push_back(0.01); }
    Edges& halves(int count, double seconds) {
        for (int i = 0; i < count; ++i) {
            now_ += seconds / speed_;
            times_.push_back(0.01 + now_);
        }
        return *this;
    }
    Edges& carrier(int cycles) { return halves(2 * cycles, 1.0 / 4800); }
    Edges& bit(int value, int baud) {
        const int per = baud == 300 ? 4 : 1;  // cycles at f of a 0 bit
        return value != 0 ? halves(4 * per, 1.0 / 4800) : halves(2 * per, 1.0 / 2400);
    }
    // A frame: start bit, 8 data bits LSB first, a parity bit ('E', 'O') if asked, stop bits.
    Edges& frame(uint8_t byte, int baud = 1200, char parity = 'N', int stops = 1, int stopValue = 1) {
        bit(0, baud);
        int ones = 0;
        for (int k = 0; k < 8; ++k) {
            bit(byte >> k & 1, baud);
            ones += byte >> k & 1;
        }
        if (parity == 'E') bit(ones & 1, baud);
        if (parity == 'O') bit((ones & 1) ^ 1, baud);
        for (int k = 0; k < stops; ++k) bit(stopValue, baud);
        return *this;
    }
    Edges& frames(const Bytes& bytes, int baud = 1200, char parity = 'N', int stops = 1) {
        for (uint8_t byte : bytes) frame(byte, baud, parity, stops);
        return *this;
    }
    // The last half before a silence runs out into it: its end makes no edge; the next tone's
    // first half starts with one.
    Edges& silence(double seconds) {
        if (times_.size() > 1) times_.pop_back();
        now_ += seconds / speed_;
        times_.push_back(0.01 + now_);
        return *this;
    }
    // The edges as a comparator finds them: none at the end of the last half.
    std::vector<double> times() const { return {times_.begin(), times_.end() - (times_.size() > 1 ? 1 : 0)}; }
    double end() const { return 0.01 + now_ + 0.01; }

private:
    double speed_;
    double now_ = 0;
    std::vector<double> times_;
};

struct Chunk {
    uint16_t id;
    Bytes payload;
};

std::vector<Chunk> transcribe(const Edges& edges, uint64_t* badFrames = nullptr) {
    std::vector<Chunk> chunks;
    Transcriber transcriber([&](uint16_t id, const std::vector<uint8_t>& payload, const ChunkFacts&) {
        chunks.push_back({id, payload});
    });
    for (double t : edges.times()) transcriber.edge(t);
    transcriber.finish(edges.end());
    if (badFrames != nullptr) *badFrames = transcriber.badFrames();
    return chunks;
}

std::string describe(const std::vector<Chunk>& chunks) {
    std::string text;
    char id[16];
    for (const Chunk& c : chunks) {
        std::snprintf(id, sizeof id, "%04X:", c.id);
        text += id;
        for (size_t i = 0; i < c.payload.size() && i < 8; ++i) {
            std::snprintf(id, sizeof id, "%02X", c.payload[i]);
            text += id;
        }
        text += " ";
    }
    return text;
}

// The payloads of the chunks with this id.
std::vector<Bytes> payloadsOf(const std::vector<Chunk>& chunks, uint16_t id) {
    std::vector<Bytes> found;
    for (const Chunk& c : chunks)
        if (c.id == id) found.push_back(c.payload);
    return found;
}

unsigned le16(const Bytes& b) { return unsigned(b[0] | b[1] << 8); }

TEST(Transcriber, WritesEachSoundAsItsChunk) {
    const Bytes block = {0x2A, 0x55, 0x00, 0xFF, 0x80, 0x01};
    struct Case {
        const char* what;
        Edges edges;
        std::vector<uint16_t> ids;     // the tape chunks in order (0x0110 tones, data, gaps)
        std::vector<Bytes> data;       // payloads of the data chunks (0x0100, 0x0104), in order
    };
    const auto withSpeed = [&](double speed) {
        return Edges(speed).carrier(600).frames(block).carrier(300);
    };
    const Case cases[] = {
        {"tone, 8N1 bytes, tone", withSpeed(1), {0x0110, 0x0100, 0x0110}, {block}},
        {"the same 3 % fast", withSpeed(1.03), {0x0110, 0x0113, 0x0100, 0x0110}, {block}},
        {"the same 3 % slow", withSpeed(0.97), {0x0110, 0x0113, 0x0100, 0x0110}, {block}},
        {"a leader with the dummy byte", Edges().carrier(600).frame(0xAA).carrier(300).frames(block).carrier(100),
         {0x0111, 0x0100, 0x0110}, {block}},
        {"a lone byte that is not the dummy byte", Edges().carrier(600).frame(0xAB).carrier(300).frames(block).carrier(100),
         {0x0110, 0x0100, 0x0110, 0x0100, 0x0110}, {{0xAB}, block}},
        {"an odd half cycle at f between a block and a tone",
         Edges().carrier(600).frames(block).halves(1, 1.0 / 2400).carrier(300).frames(block).carrier(100),
         {0x0110, 0x0100, 0x0114, 0x0110, 0x0100, 0x0110}, {block, block}},
        {"tones with an odd half cycle next to a gap",
         Edges().carrier(600).frames(block).carrier(300).halves(1, 1.0 / 4800).silence(0.5).halves(1, 1.0 / 4800)
             .carrier(600).frames(block).carrier(100),
         {0x0110, 0x0100, 0x0110, 0x0114, 0x0116, 0x0114, 0x0110, 0x0100, 0x0110}, {block, block}},
        {"a gap between tones", Edges().carrier(600).silence(0.5).carrier(600).frames(block).carrier(100),
         {0x0110, 0x0116, 0x0110, 0x0100, 0x0110}, {block}},
        {"a byte at 300 baud between blocks",
         Edges().carrier(600).frames(block).carrier(500).frame(0x5A, 300).carrier(20).frames(block).carrier(100),
         {0x0110, 0x0100, 0x0110, 0x0117, 0x0100, 0x0110, 0x0117, 0x0100, 0x0110}, {block, {0x5A}, block}},
        {"8N2 frames", Edges().carrier(600).frames(block, 1200, 'N', 2).carrier(100), {0x0110, 0x0104, 0x0110},
         {[&] { Bytes b = {8, 'N', 2}; b.insert(b.end(), block.begin(), block.end()); return b; }()}},
        {"8O1 frames", Edges().carrier(600).frames(block, 1200, 'O').carrier(100), {0x0110, 0x0104, 0x0110},
         {[&] { Bytes b = {8, 'O', 1}; b.insert(b.end(), block.begin(), block.end()); return b; }()}},
        {"8E1 frames at 300 baud", Edges().carrier(600).frames(block, 300, 'E').carrier(100),
         {0x0110, 0x0117, 0x0104, 0x0110},
         {[&] { Bytes b = {8, 'E', 1}; b.insert(b.end(), block.begin(), block.end()); return b; }()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Chunk> chunks = transcribe(c.edges);
        std::vector<uint16_t> ids;
        for (const Chunk& chunk : chunks)
            if (chunk.id != 0x0116 || chunk.payload.size() != 4 || ids.size() > 0) ids.push_back(chunk.id);
        // The silence before the first edge and after the last may be written as gaps too.
        while (!ids.empty() && ids.back() == 0x0116) ids.pop_back();
        EXPECT_EQ(ids, c.ids) << describe(chunks);
        std::vector<Bytes> data;
        for (const Chunk& chunk : chunks)
            if (chunk.id == 0x0100 || chunk.id == 0x0104) data.push_back(chunk.payload);
        EXPECT_EQ(data, c.data) << describe(chunks);
        for (const Bytes& baud : payloadsOf(chunks, 0x0117)) {
            EXPECT_TRUE(le16(baud) == 300 || le16(baud) == 1200);
        }
    }
}

// The polarity of the runs' start bits: the default phase is not written, the inverted one is
// (0x0115 0) before the tone that leads into its run (after the tone's odd first half, written
// before the run was heard), and where it changes back, 180.
TEST(Transcriber, WritesThePhaseWhereThePolarityChanges) {
    const Bytes block = {0x2A, 0x55, 0x00, 0xFF, 0x80, 0x01};
    // The extra half before the second tone turns the polarity of everything after it.
    const Edges edges = Edges().carrier(600).frames(block).carrier(300).silence(0.5).halves(1, 1.0 / 4800)
                            .carrier(600).frames(block).carrier(100);
    struct Case {
        const char* what;
        bool firstRising;
        std::vector<unsigned> phases;
        uint16_t before;  // the chunk after the first 0x0115
    } cases[] = {
        {"default, then inverted", false, {0}, 0x0110},
        {"inverted, then default", true, {0, 180}, 0x0110},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Chunk> chunks;
        Transcriber transcriber([&](uint16_t id, const std::vector<uint8_t>& payload, const ChunkFacts&) {
            chunks.push_back({id, payload});
        });
        transcriber.firstEdgeRising(c.firstRising);
        for (double t : edges.times()) transcriber.edge(t);
        transcriber.finish(edges.end());
        std::vector<unsigned> phases;
        for (const Bytes& payload : payloadsOf(chunks, 0x0115)) phases.push_back(le16(payload));
        EXPECT_EQ(phases, c.phases) << describe(chunks);
        for (size_t i = 0; i + 1 < chunks.size(); ++i)
            if (chunks[i].id == 0x0115) {
                EXPECT_EQ(chunks[i + 1].id, c.before) << describe(chunks);
                break;
            }
        EXPECT_EQ(payloadsOf(chunks, 0x0100), (std::vector<Bytes>{block, block})) << describe(chunks);
    }
}

// Tones keep their length in cycles; gaps their length in seconds.
TEST(Transcriber, TonesAndGapsLastAsHeard) {
    const std::vector<Chunk> chunks =
        transcribe(Edges().carrier(2400).silence(1.25).carrier(150).frames({0x2A}).carrier(3000));
    const std::vector<Bytes> tones = payloadsOf(chunks, 0x0110);
    ASSERT_EQ(tones.size(), 3u) << describe(chunks);
    EXPECT_NEAR(le16(tones[0]), 2400, 2);
    EXPECT_NEAR(le16(tones[1]), 150, 2);
    EXPECT_NEAR(le16(tones[2]), 3000, 2);
    bool gap = false;
    for (const Bytes& payload : payloadsOf(chunks, 0x0116)) {
        float seconds;
        std::memcpy(&seconds, payload.data(), 4);
        gap |= std::fabs(seconds - 1.25) < 0.002;
    }
    EXPECT_TRUE(gap) << describe(chunks);

    const std::vector<Bytes> leader = payloadsOf(transcribe(Edges().carrier(4800).frame(0xAA).carrier(240).frames({0x2A})), 0x0111);
    ASSERT_EQ(leader.size(), 1u);
    ASSERT_EQ(leader[0].size(), 4u);
    EXPECT_NEAR(le16(leader[0]), 4800, 2);
    EXPECT_NEAR(le16(Bytes(leader[0].begin() + 2, leader[0].end())), 240, 2);
}

// A frame whose stop bit is 0 is no byte: its bits are written as heard (0x0102), the bytes
// around it stay as they were, and it is counted.
TEST(Transcriber, AFrameThatFramesAsNothingIsKeptAsBits) {
    uint64_t bad = 0;
    const std::vector<Chunk> chunks = transcribe(
        Edges().carrier(600).frames({0x2A, 0x11}).frame(0xC3, 1200, 'N', 1, 0).carrier(40).frames({0x2A, 0x22}).carrier(100),
        &bad);
    const std::vector<Bytes> data = payloadsOf(chunks, 0x0100);
    ASSERT_GE(data.size(), 2u) << describe(chunks);
    EXPECT_EQ(data.front(), (Bytes{0x2A, 0x11}));
    EXPECT_EQ(data.back(), (Bytes{0x2A, 0x22}));
    const std::vector<Bytes> bits = payloadsOf(chunks, 0x0102);
    ASSERT_FALSE(bits.empty()) << describe(chunks);
    // 10 bits: start 0, C3 LSB first, stop 0; the first byte counts the 14 bits unused.
    EXPECT_EQ(bits.front(), (Bytes{14, uint8_t(0xC3 << 1), uint8_t(0xC3 >> 7)}));
    EXPECT_GE(bad, 1u);
}

// The edge finder: a tone's zero crossings to a fraction of a sample, whatever the polarity, the
// DC offset or the rate; nothing in silence.
TEST(EdgeFinder, FindsTheCrossingsOfATone) {
    struct Case {
        const char* what;
        double rate, amplitude, offset, phase;
    } cases[] = {
        {"44100 Hz", 44100, 0.5, 0, 0.3},
        {"inverted", 44100, -0.5, 0, 0.3},
        {"22050 Hz, quiet", 22050, 0.05, 0, 1.1},
        {"96000 Hz, with a DC offset", 96000, 0.4, 0.3, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> samples(size_t(c.rate));  // a second: half silence, half 2400 Hz
        for (size_t i = samples.size() / 2; i < samples.size(); ++i)
            samples[i] = float(c.amplitude * std::sin(2 * M_PI * 2400 * double(i) / c.rate + c.phase));
        for (float& s : samples) s += float(c.offset);
        std::vector<double> edges;
        EdgeFinder finder(c.rate);
        finder.push(samples.data(), samples.size(), [&](double t, bool) { edges.push_back(t); });
        ASSERT_GT(edges.size(), 2000u);
        EXPECT_GT(edges.front(), 0.5) << "nothing in the silence";
        // After the filter settles, every half cycle is 1/4800 s to a tenth of a sample.
        size_t checked = 0;
        for (size_t i = 200; i + 1 < edges.size(); ++i, ++checked)
            ASSERT_NEAR(edges[i + 1] - edges[i], 1.0 / 4800, 0.1 / c.rate) << i;
        EXPECT_GT(checked, 1000u);
    }
}

}  // namespace
