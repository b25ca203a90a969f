// The archive edition and its exact engine for UEF 0.10 tapes: the old tapes sound as they did,
// every 0.10 chunk kind lasts what the UEF format says to the sample, at 1200 Hz and at a
// measured tape speed, and the measuring pass counts exactly what render draws.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "long_tape.h"
#include "plugin_tapes.h"
#include "signal/exact_engine.h"
#include "signal/exact_timing.h"
#include "signal/signal_state.h"
#include "signal/tape_measure.h"
#include "signal/tape_signal.h"
#include "signal_fixture.h"
#include "tape_builder.h"

namespace {

using Samples = std::vector<int16_t>;

// At 1200 Hz a half cycle at 2f lasts 11025 / 1200 = 9.1875 samples and comes out whole every 16
// halves. Here it is about 8.963 samples, so fractions that 1200 Hz would soon cancel keep adding
// up.
constexpr float kMeasuredSpeed = 1230.07f;  // a base frequency as an hq tape measures it

// Gives the tests two views of one tape file, the samples render draws and the figures measureTape
// reports, so that each can be checked against the other.
class ExactEngineTest : public SignalFixture {
protected:
    // Every sample of the tape as the edition plays it, from a freshly loaded module's state.
    Samples samplesOf(const std::string& path, Edition edition, int blockSamples = kBlockSamples) {
        // tapeSignal is shared by every test in the process. Both fields are set before each open,
        // so that two runs of one tape start alike and can be compared sample by sample.
        tapeSignal.phase = kBitPeriod;
        tapeSignal.waveTable = tapeSignal.tableOne;
        // openTape returns true on failure. The function returns a value, so an ASSERT macro
        // cannot be used here: the failure is recorded and an empty result handed back, which
        // callers that only compare results must guard against.
        if (openTape(path.c_str(), edition)) {
            ADD_FAILURE() << "cannot open " << path;
            return {};
        }
        // Collected into a local first, because the tape has to stay open until the last sample is
        // drawn.
        const Samples samples = renderAll(blockSamples);
        closeTape();
        return samples;
    }
    Samples samplesOf(const TapeBuilder& tape, Edition edition = Edition::Archive) {
        return samplesOf(write(tape), edition);
    }

    // A true result from measureTape is a failure of the pass itself. A version the edition does
    // not play is no such failure: the call still returns false and the reason is in
    // measure.refusal.
    TapeMeasure measureOf(const std::string& path, Edition edition) {
        TapeMeasure measure;
        EXPECT_FALSE(measureTape(path.c_str(), edition, measure));
        return measure;
    }
};

// --- The old tapes -------------------------------------------------------------------------

std::vector<TapeBuilder> oldTapes() {
    std::vector<TapeBuilder> tapes = {mixedTape(), shortTape(), longTape(2, 6)};
    // Minor versions below 10 only: from 0.10 on the design edition refuses the tape, and there
    // would be nothing to compare.
    for (uint8_t minor : {0, 5, 8, 9}) {
        TapeBuilder tape(minor);
        tape.origin().carrier(300).data({0x2A, 'O', 'L', 'D', 0}).gap(40).baseRate(600).marker(20, 5);
        // The last two chunks are given as raw bodies: 8N1 with the one byte 0x41, and a
        // little-endian float of 1.0 (0x3F800000). Whatever an edition makes of such chunks in a
        // tape marked older than 0.10, the other must do the same.
        tape.explicitBits({3, 0xDE, 0xAD}).carrier(10).chunk(0x0104, {8, 'N', 1, 0x41}).chunk(0x0116, {0, 0, 0x80, 0x3F});
        tapes.push_back(tape);
    }
    return tapes;
}

// Plays each old tape through both editions from the same starting state and asks for identical
// samples, not just equal lengths.
TEST_F(ExactEngineTest, BothEditionsPlayTapesUpToVersion09Alike) {
    for (const TapeBuilder& tape : oldTapes()) {
        SCOPED_TRACE(std::to_string(tape.bytes()[10]) + "." + std::to_string(tape.bytes()[11]));
        const std::string path = write(tape, true);
        const Samples design = samplesOf(path, Edition::Design);
        // Two failed opens would both give empty vectors and compare equal, so the design edition
        // must first have produced some sound.
        ASSERT_GT(design.size(), 100u);
        EXPECT_TRUE(samplesOf(path, Edition::Archive) == design);
    }
}

// The design edition plays major 0 up to minor 9, the archive edition any minor tried under major
// 0, and neither plays major 1. Opening and measuring must agree on that for each case.
TEST_F(ExactEngineTest, VersionsEachEditionPlays) {
    struct Case {
        uint8_t minor, major;
        bool design, archive;
    } cases[] = {{9, 0, true, true}, {10, 0, false, true}, {11, 0, false, true}, {0x7F, 0, false, true},
                 {0, 1, false, false}, {10, 1, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        const std::string path = write(TapeBuilder(c.minor, c.major).origin().carrier(3));
        EXPECT_EQ(!openTape(path.c_str(), Edition::Design), c.design);
        closeTape();
        EXPECT_EQ(!openTape(path.c_str(), Edition::Archive), c.archive);
        closeTape();
        for (Edition edition : {Edition::Design, Edition::Archive}) {
            const TapeMeasure measure = measureOf(path, edition);
            EXPECT_EQ(measure.refusal.empty(), edition == Edition::Design ? c.design : c.archive) << measure.refusal;
            // The chunks are listed even when the edition refuses the tape: here the origin and
            // the carrier.
            EXPECT_EQ(measure.chunks.size(), 2u);
        }
    }
    // A minor version above 10 is played, but with a single warning that names it, so a reader of
    // the measurement learns that the tape is newer than 0.10.
    const TapeMeasure newer = measureOf(write(TapeBuilder(11).origin().carrier(3)), Edition::Archive);
    ASSERT_EQ(newer.warnings.size(), 1u);
    EXPECT_NE(newer.warnings[0].find("0.11"), std::string::npos);
}

// --- Durations -------------------------------------------------------------------------------

struct Duration {
    const char* what;
    std::function<void(TapeBuilder&)> chunks;  // after the 0x0113 that sets f
    // Counting in periods of f lets one row serve every base frequency: 2150 cycles at 2f are 1075
    // periods, which is 1075 / 1200 s or 1075 / 1230.07 s.
    double periods;                            // length in units of 1/f
    // Kept apart because a 0x0116 gap does not scale with f. For the 0.0001 s row at 1200 Hz the
    // sum is 4.41 samples of gap plus 36.75 of tone, 41.16 in all, so 42 samples.
    double seconds = 0;                        // plus this many seconds (0x0116)
};

// The note's durations: n/(2f) for n cycles at 2f, 10/f per 8N1 byte at 1200 baud, 40/f at 300...
std::vector<Duration> durations() {
    // Bits at 1200 baud last one period each, so 8E1 is 1 + 8 + 1 + 1 = 11 and 7E2 is 1 + 7 + 1 +
    // 2 = 11. For 0x0102 the bit count is the chunk's length in bits, count byte included, less k:
    // 24 - 11 = 13. With k = 3 that would be 21, more than the 16 bits present, so k is read as
    // 11. In 0x0114 a P drops half a cycle at its end, but a single P,P cycle still keeps one
    // half.
    return {
        {"0x0110 2150 cycles at 2f", [](TapeBuilder& t) { t.carrier(2150); }, 2150 / 2.0},
        {"0x0110 odd 151 cycles", [](TapeBuilder& t) { t.carrier(151); }, 151 / 2.0},
        {"0x0110 0 cycles", [](TapeBuilder& t) { t.carrier(0).carrier(1); }, 0.5},
        {"0x0100 256 bytes 8N1 at 1200", [](TapeBuilder& t) { t.data(Bytes(256, 0x5A)); }, 2560},
        {"0x0100 3 bytes at 300", [](TapeBuilder& t) { t.encoding(300).data({1, 2, 3}); }, 3 * 40},
        {"0x0100 after 300 then 1200", [](TapeBuilder& t) { t.encoding(300).encoding(1200).data({1}); }, 10},
        {"0x0102 k = 11: 13 bits", [](TapeBuilder& t) { t.explicitBits({11, 0xFF, 0x0F}); }, 13},
        {"0x0102 k = 3 read as 11", [](TapeBuilder& t) { t.explicitBits({3, 0xFF, 0x0F}); }, 13},
        {"0x0102 at 300", [](TapeBuilder& t) { t.encoding(300).explicitBits({8, 0xAA}); }, 8 * 4},
        {"0x0104 8E1", [](TapeBuilder& t) { t.definedFormat(8, 'E', 1, Bytes(10, 0x33)); }, 10 * 11},
        {"0x0104 8O1", [](TapeBuilder& t) { t.definedFormat(8, 'O', 1, Bytes(10, 0x33)); }, 10 * 11},
        {"0x0104 7E2", [](TapeBuilder& t) { t.definedFormat(7, 'E', 2, Bytes(5, 0x7F)); }, 5 * 11},
        {"0x0104 8N-1: a short wave after each", [](TapeBuilder& t) { t.definedFormat(8, 'N', -1, Bytes(4, 0)); },
         4 * (10 + 0.5)},
        {"0x0104 8N-1 at 300: the short wave stays short", [](TapeBuilder& t) {
             // At 300 baud the ten bits of a packet take four periods each, 40 in all, while the
             // extra wave for the negative stop count remains one cycle at 2f, half a period.
             t.encoding(300).definedFormat(8, 'N', -1, Bytes(4, 0)); }, 4 * (40 + 0.5)},
        {"0x0111 before 220, after 20", [](TapeBuilder& t) { t.marker(220, 20); }, 240 / 2.0 + 10},
        {"0x0111 at 300: the byte stays at 1200", [](TapeBuilder& t) { t.encoding(300).marker(0, 0); }, 10},
        {"0x0112 300 half cycles of silence", [](TapeBuilder& t) { t.gap(300); }, 300 / 2.0},
        {"0x0114 26 cycles W..W, all 2f", [](TapeBuilder& t) { t.security(26, 'W', 'W', Bytes(4, 0xFF)); }, 26 / 2.0},
        {"0x0114 16 cycles W..W, all f", [](TapeBuilder& t) { t.security(16, 'W', 'W', {0x00, 0x00}); }, 16},
        {"0x0114 P..P: two halves less", [](TapeBuilder& t) { t.security(11, 'P', 'P', {0xFF, 0xE0}); }, 10 / 2.0},
        {"0x0114 n = 1, P,P: one high half at 2f", [](TapeBuilder& t) { t.security(1, 'P', 'P', {0x80}); }, 0.25},
        {"0x0114 n = 1, P,P: one high half at f", [](TapeBuilder& t) { t.security(1, 'P', 'P', {0x7F}); }, 0.5},
        {"0x0116 1.5 s, whatever f", [](TapeBuilder& t) { t.floatGap(1.5f); }, 0, double(1.5f)},
        {"0x0116 0.0001 s", [](TapeBuilder& t) { t.floatGap(0.0001f).carrier(2); }, 1, double(0.0001f)},
        {"0x0115 and 0x0117 take no time", [](TapeBuilder& t) { t.phase(0).encoding(300).carrier(4); }, 2},
        {"metadata takes no time", [](TapeBuilder& t) {
             // None of these four chunks makes sound. The carrier behind them gives the tape a
             // length to check: 4 cycles at 2f, 2 periods, and not a sample more.
             t.chunk(0x0120, {'x', 0}).chunk(0x0101, {1, 2}).chunk(0x0200, {3}).chunk(0x0001, {}).carrier(4); }, 2},
    };
}

// Each row is built, rendered and measured at both base frequencies, and the sample count must
// match the length worked out by hand from the row.
TEST_F(ExactEngineTest, EachChunkKindLastsWhatTheFormatSays) {
    for (float f : {1200.0f, kMeasuredSpeed}) {
        for (const Duration& d : durations()) {
            SCOPED_TRACE(std::string(d.what) + " at f = " + std::to_string(f));
            TapeBuilder tape(10);
            tape.origin().frequency(f);
            // The frequency chunk has to come first, since it sets the f that the row's chunks are
            // played at.
            d.chunks(tape);
            const double exact = (d.periods / double(f) + d.seconds) * kSampleRate;
            const std::string path = write(tape);
            const Samples samples = samplesOf(path, Edition::Archive);
            // A sample is drawn for every sampling instant before the end of the sound, so a
            // fraction counts as one more: 151 cycles at 1200 Hz are 2774.625 samples and give
            // 2775. The 1e-7 keeps rounding in the double from turning a whole result such as 588
            // into 589.
            EXPECT_EQ(double(samples.size()), std::ceil(exact - 1e-7)) << "exactly " << exact;
            EXPECT_EQ(measureOf(path, Edition::Archive).totalSamples, samples.size());
        }
    }
}

// Per-block frequencies, tones, bytes at both rates, security cycles and gaps: the tape's length
// is the sum of its parts to within one sample, with no drift however long.
TEST_F(ExactEngineTest, LongMixedTapeLastsTheSumOfItsParts) {
    TapeBuilder tape(10);
    tape.origin("MakeUEF V2.4.");
    double seconds = 0;
    uint32_t seed = 99;
    // A fixed seed makes the tape the same on each run. The low 8 bits are shifted out because in
    // a generator modulo a power of two they repeat after short cycles.
    auto next = [&](uint32_t below) { return ((seed = seed * 1103515245u + 12345u) >> 8) % below; };
    for (int block = 0; block < 400; ++block) {
        // Between 1100.00 and 1249.99 Hz, new for each block, so the length of a half cycle
        // changes 400 times and its fraction of a sample with it.
        const float f = 1100.0f + float(next(15000)) / 100.0f;
        const unsigned lead = 100 + next(2100);
        tape.frequency(f).security(11, 'P', 'W', {0xFF, 0xE0}).carrier(lead);
        // Eleven cycles at 2f whose first is a P make 10.5 cycles, or 5.25 periods. The sum
        // divides by the float f that went into the tape, widened to double, not by the decimal
        // value it was made from.
        seconds += (10.5 / 2 + lead / 2.0) / double(f);
        if (block % 5 == 0) {
            // The rate must go back to 1200 here, because it holds for the chunks that follow and
            // the sums below count one period a bit.
            tape.encoding(300).data({uint8_t(block)}).encoding(1200);
            seconds += 40 / double(f);
        }
        tape.data(Bytes(256, uint8_t(block))).definedFormat(7, 'O', -1, {1, 2, 3});
        // Each 7O-1 packet is 1 + 7 + 1 + 1 = 10 bits plus a half period for the short wave, hence
        // 10.5.
        seconds += (2560 + 3 * 10.5) / double(f);
        const float gap = 0.01f * float(1 + next(50));
        tape.floatGap(gap).gap(3);
        // The float gap adds plain seconds, while gap(3) is three half cycles of f, so it still
        // depends on this block's frequency.
        seconds += double(gap) + 1.5 / double(f);
    }
    const std::string path = write(tape, true);
    const TapeMeasure measure = measureOf(path, Edition::Archive);
    const double exact = seconds * kSampleRate;
    // Makes sure that the tape runs for over 15 minutes; a short one could hide a slow drift.
    EXPECT_GT(exact, 15 * 60 * 44100.0);
    // One sample of tolerance for the whole tape of some 3000 chunks. An engine that rounded each
    // chunk to whole samples would miss it by hundreds, so fractions have to be carried from chunk
    // to chunk.
    EXPECT_NEAR(double(measure.totalSamples), exact, 1.0);
    uint64_t parts = 0;
    for (const MeasuredChunk& chunk : measure.chunks) {
        // The chunks must lie end to end: each one starts at the sample where the lengths before
        // it add up, without gap or overlap.
        EXPECT_EQ(chunk.startSample, parts) << "chunk " << chunk.index;
        parts += chunk.samples;
    }
    EXPECT_EQ(parts, measure.totalSamples);

    // The tape is played here rather than through samplesOf because only the count matters, and
    // holding nearly 40 million samples or more would serve nothing.
    tapeSignal.phase = kBitPeriod;
    ASSERT_FALSE(openTape(path.c_str(), Edition::Archive));
    uint64_t rendered = 0;
    int16_t block[4096];
    while (int n = render(block, 4096)) rendered += uint64_t(n);
    EXPECT_EQ(rendered, measure.totalSamples);
}

// --- The MakeUEF parity slip ----------------------------------------------------------------

TEST(ParitySlip, OriginsThatNameMakeUefAndItsVersion) {
    // Versions are compared as two numbers, not as a decimal: 2.10 counts as later than 2.4 and is
    // not swapped. The slip covers what is below 2.4. A name without a full major.minor version,
    // such as "MakeUEF V2", does not count as naming it.
    struct Case {
        const char* origin;
        bool names;
        bool swapped;
    } cases[] = {
        {"MakeUEF V1.9.", true, true},         {"MakeUEF V2.3.", true, true},   {"MakeUEF V2.4.", true, false},
        {"MakeUEF 0.3b", true, true},          {"makeuef v2.10", true, false},  {"MAKEUEF V3.0", true, false},
        {"Tape by MakeUEF V2.0 (c)", true, true}, {"UEFwalk 1.0", false, false}, {"MakeUEF", false, false},
        {"MakeUEF V", false, false},           {"MakeUEF V2", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        // Starts as the opposite of the expected answer, so a call that never sets it cannot pass
        // by luck.
        bool swapped = !c.swapped;
        EXPECT_EQ(exact::originNamesMakeUef(c.origin, swapped), c.names);
        if (c.names) {
            EXPECT_EQ(swapped, c.swapped);
        }
    }
}

// parityIsSwapped reads the file itself. It passes over origins that do not name MakeUEF and stops
// at the first that does: with 2.4 ahead of 1.9 the parity stays as written.
TEST_F(ExactEngineTest, FirstOriginNamingMakeUefDecides) {
    struct Case {
        const char* what;
        TapeBuilder tape;
        bool swapped;
    } cases[] = {
        {"no origin", TapeBuilder(10).carrier(3), false},
        {"another writer first", TapeBuilder(10).origin("UEFwalk").carrier(3).origin("MakeUEF V1.9."), true},
        {"2.4 first", TapeBuilder(10).origin("MakeUEF V2.4.").origin("MakeUEF V1.9."), false},
        {"without its zero byte", TapeBuilder(10).chunk(0x0000, {'M', 'a', 'k', 'e', 'U', 'E', 'F', ' ', '1', '.', '9'}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string reason;
        EXPECT_EQ(exact::parityIsSwapped(write(c.tape).c_str(), reason), c.swapped);
        // The reason is filled in exactly when the parity is swapped, so an empty reason can be
        // read as no swap.
        EXPECT_EQ(reason.empty(), !c.swapped);
    }
}

// The origin that decides may come after a chunk that takes seconds to pass over. The file is
// read for it when the first 0x0104 chunk plays, by the thread that renders, and that read gives
// up once the stop flag is raised: opening the tape never waits for it.
TEST_F(ExactEngineTest, ParityScanGivesUpOnAStopRequest) {
    // One GiB of zeros, which gzip packs into a small file but which still takes long to unpack.
    constexpr uint32_t kHuge = 1u << 30;
    TapeBuilder before(10);
    // The 8E1 packet comes first, so playback needs to know the parity at once, while the origin
    // that decides it lies behind the huge chunk. chunkDeclaring writes only the header; the zeros
    // are added when the file is written.
    before.definedFormat(8, 'E', 1, {0x41}).chunkDeclaring(0x0200, kHuge, {});
    const std::string path = dir_.file("huge.uef");
    TapeBuilder::writeGzipFileWithZeros(path, before.bytes(), kHuge,
                                        TapeBuilder(10).origin("MakeUEF V1.9.").chunkBytes());
    // Raised before the tape is even opened, so the outcome does not depend on how fast the scan
    // runs.
    std::atomic<int32_t> stop{1};
    setTapeStopFlag(&stop);
    ASSERT_FALSE(openTape(path.c_str(), Edition::Archive));
    // Still unknown after opening: the scan has not been run, which is what keeps the open short.
    EXPECT_FALSE(exact::exactSignal.parityKnown);
    int16_t block[kBlockSamples];
    // A block that comes back short marks the end of the sound.
    while (render(block, kBlockSamples) == kBlockSamples) {}
    // Giving up also settles the question: the parity counts as known and unswapped. Had the scan
    // reached the origin it would have found version 1.9 and set swapParity.
    EXPECT_TRUE(exact::exactSignal.parityKnown);
    EXPECT_FALSE(exact::exactSignal.swapParity) << "the scan went on past the stop request";
    closeTape();
    // stop is a local variable, so the library must let go of its address before the test returns.
    setTapeStopFlag(nullptr);
}

// --- Measuring pass ------------------------------------------------------------------------

std::vector<TapeBuilder> newTapes() {
    std::vector<TapeBuilder> tapes;
    for (float f : {1200.0f, kMeasuredSpeed}) {
        // The order and number of these chunks matter: MeasuredChunksSayWhatTheyPlay looks them up
        // by index (10 is the 8E1 chunk, 13 and 14 the two gaps) and expects 22. Other tests take
        // element 1, the tape at the measured speed.
        TapeBuilder tape(10);
        tape.origin("MakeUEF V1.9.").phase(0).frequency(f).security(1, 'P', 'P', {0x80}).carrier(2149);
        tape.data({0x2A}).carrier(5).encoding(300).data({'A', 'B'}).encoding(1200).definedFormat(8, 'E', 1, {1, 2, 3});
        tape.definedFormat(7, 'O', -1, {4, 5}).marker(30, 4).gap(12).floatGap(0.25f).explicitBits({10, 0xAA, 0x55});
        tape.phase(180).security(26, 'W', 'P', {0xB7, 0xD3, 0x95, 0x7F}).chunk(0x0120, {'m', 'a', 'r', 'k', 0});
        tape.chunk(0x0101, {1}).floatGap(0.0001f).carrier(3);
        tapes.push_back(tape);
    }
    return tapes;
}

// The measuring pass runs each engine's own code: its total is what render writes, and each
// chunk's start is where its sound begins in that output.
TEST_F(ExactEngineTest, MeasuredTotalsEqualRenderedTotals) {
    struct Case {
        TapeBuilder tape;
        Edition edition;
    };
    // Old tapes are run through both editions, the 0.10 tapes through the archive edition alone,
    // because the design edition refuses them.
    std::vector<Case> cases;
    for (const TapeBuilder& tape : oldTapes())
        for (Edition edition : {Edition::Design, Edition::Archive}) cases.push_back({tape, edition});
    for (const TapeBuilder& tape : newTapes()) cases.push_back({tape, Edition::Archive});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.edition == Edition::Design ? "design" : "archive") + " edition, version 0." +
                     std::to_string(c.tape.bytes()[10]));
        const std::string path = write(c.tape, true);
        const Samples samples = samplesOf(path, c.edition, 1000);
        const TapeMeasure measure = measureOf(path, c.edition);
        EXPECT_TRUE(measure.refusal.empty());
        // The version in the file picks the engine, not the edition: byte 10 holds the minor
        // version, and the archive edition still plays a 0.9 tape with the old engine.
        EXPECT_EQ(measure.exactEngine, c.tape.bytes()[10] >= 10);
        EXPECT_EQ(measure.totalSamples, samples.size());
        uint64_t parts = 0;
        for (const MeasuredChunk& chunk : measure.chunks) {
            EXPECT_EQ(chunk.startSample, parts) << "chunk " << chunk.index;
            parts += chunk.samples;
            // A chunk may play without taking time, as a switch to 300 baud does. It must have a
            // description too, and a chunk that neither plays nor lasts must have none.
            EXPECT_EQ(chunk.samples > 0 || chunk.plays, !chunk.sound.empty()) << "chunk " << chunk.index;
        }
        EXPECT_EQ(parts, samples.size());
    }
}

// The measuring pass passes over the rest of a bit chunk at once: also where the file ends
// inside one, it must count what render draws.
TEST_F(ExactEngineTest, BitChunksCutShortMeasureAsTheyRender) {
    // Each chunk declares more bytes than follow it. The 0x0104 one declares 600, but after its
    // three format bytes (0xFF is a stop count of -1) only four packets are there, so both passes
    // must stop at the file's end and not at the declared one.
    const struct {
        const char* what;
        TapeBuilder tape;
    } cases[] = {
        {"0x0100", TapeBuilder(10).origin().carrier(5).chunkDeclaring(0x0100, 900, Bytes(300, 0x41))},
        {"0x0100 at 300", TapeBuilder(10).origin().encoding(300).chunkDeclaring(0x0100, 50, {1, 2, 3})},
        {"0x0102", TapeBuilder(10).origin().chunkDeclaring(0x0102, 700, Bytes(301, 0xA5))},
        {"0x0104 7O-1", TapeBuilder(10).origin().chunkDeclaring(0x0104, 600, {7, 'O', 0xFF, 1, 2, 3, 4})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Tried as a plain and as a gzip file, since the cut has to be counted the same way in
        // both.
        for (bool gzip : {false, true}) {
            const std::string path = write(c.tape, gzip);
            const Samples samples = samplesOf(path, Edition::Archive);
            ASSERT_FALSE(samples.empty());
            EXPECT_EQ(measureOf(path, Edition::Archive).totalSamples, samples.size());
        }
    }
}

TEST_F(ExactEngineTest, MeasuredChunksSayWhatTheyPlay) {
    const std::string path = write(newTapes()[1]);
    const TapeMeasure measure = measureOf(path, Edition::Archive);
    EXPECT_TRUE(measure.parityswapped);
    EXPECT_NE(measure.parityReason.find("MakeUEF V1.9"), std::string::npos);
    ASSERT_EQ(measure.chunks.size(), 22u);
    EXPECT_EQ(measure.chunks[0].text, "MakeUEF V1.9.");
    // rfind with position 0 is a test for a prefix, so the wording after it, such as the exact
    // duration, may change without breaking this.
    EXPECT_EQ(measure.chunks[3].sound.rfind("1 cycle, P to P", 0), 0u) << measure.chunks[3].sound;
    EXPECT_EQ(measure.chunks[2].sound, "f = 1230.07 Hz");
    // 2149 cycles at 2f last 2149 / 2460.14 = 0.8735 s.
    EXPECT_EQ(measure.chunks[4].sound.rfind("2149 cycles at 2f, 0.87", 0), 0u) << measure.chunks[4].sound;
    EXPECT_EQ(measure.chunks[7].sound, "300 baud");
    // The origin names version 1.9, so the E in the chunk is played as odd parity and the text
    // shows both forms.
    EXPECT_EQ(measure.chunks[10].sound.rfind("8E1 -> 8O1 (MakeUEF parity), 3 packets at 1200 baud", 0), 0u)
        << measure.chunks[10].sound;
    EXPECT_FALSE(measure.chunks[18].plays);  // 0x0120
    EXPECT_EQ(measure.chunks[18].text, "mark");
    EXPECT_FALSE(measure.chunks[19].plays);  // 0x0101
    // A silence starts where the tone before it ends, and the tone after it where it ends.
    const Samples samples = samplesOf(path, Edition::Archive);
    // The two gaps stand next to each other on the tape, so one stretch of silence runs from the
    // start of the first to the end of the second.
    const MeasuredChunk& gap = measure.chunks[13];
    const MeasuredChunk& floatGap = measure.chunks[14];
    ASSERT_EQ(gap.id, 0x0112);
    ASSERT_EQ(floatGap.id, 0x0116);
    EXPECT_EQ(floatGap.samples, 11025u);
    const uint64_t end = floatGap.startSample + floatGap.samples;
    for (uint64_t i = gap.startSample; i < end; ++i) ASSERT_EQ(samples[i], 0) << i;
    // The tones meet the silence at zero crossings, where a sample may itself be 0. One sample
    // further into each tone is looked at instead.
    EXPECT_NE(samples[gap.startSample - 2], 0);
    EXPECT_NE(samples[end + 1], 0);
}

// A pass asked for fewer words measures the very same: each chunk's times and verdict are those
// of a pass with every word; the words left out are empty, and warnings past the first ones
// asked for are still counted. Both engines, over tapes with warnings in many chunks.
TEST_F(ExactEngineTest, PassesWithFewerWordsMeasureTheSame) {
    // Holds several values out of the ordinary, among them frequency bits that are a NaN and a
    // phase of 400 degrees, spread over the tape so that a limit of two warnings runs out before
    // its end.
    TapeBuilder archive(10);
    archive.origin("MakeUEF V2.4").carrier(100).frequencyBits(0xFFFFFFFF).phase(400).encoding(1200).data({0x41});
    archive.chunk(0x01FF, {}).chunk(0x0120, {'m', 0}).frequency(1210.5f).carrier(50).encoding(7).floatGap(0.25f);
    TapeBuilder design(9);
    design.origin().carrier(100).baseRate(0).data({0x41}).baseRate(1300).chunk(0x0120, {'m', 0}).baseRate(0).gap(20).baseRate(0);
    const struct Case {
        const char* name;
        const TapeBuilder& tape;
        Edition edition;
    } cases[] = {{"0.10", archive, Edition::Archive}, {"0.9", design, Edition::Design}};
    const struct Asked {
        const char* name;
        // In order: whether to word the sounds, how many warnings to word, and whether to give the
        // text of text chunks.
        ChunkTexts texts;
    } asked[] = {{"none", kNoTexts}, {"two warnings", {false, 2, false}}, {"sounds", {true, 0, false}},
                 {"texts", {false, 0, true}}};
    for (const Case& c : cases) {
        const std::string path = write(c.tape);
        const TapeMeasure all = measureOf(path, c.edition);
        uint64_t warnings = 0;
        for (const MeasuredChunk& chunk : all.chunks) {
            // With every word asked for, the count and the list must agree; the passes below are
            // then checked against this count.
            EXPECT_EQ(chunk.warningCount, chunk.warnings.size());
            warnings += chunk.warningCount;
        }
        ASSERT_GE(warnings, 3u) << c.name << ": the tape warns in several chunks";
        for (const Asked& a : asked) {
            SCOPED_TRACE(std::string(c.name) + ", " + a.name);
            std::vector<MeasuredChunk> chunks;
            TapeMeasure measure;
            // The chunks arrive one by one through the callback here and are gathered to be
            // compared with the list from the full pass.
            ASSERT_FALSE(measureTape(
                path.c_str(), c.edition, measure, [&](const MeasuredChunk& chunk) { chunks.push_back(chunk); },
                ParityPlay::Origin, a.texts));
            EXPECT_EQ(measure.totalSamples, all.totalSamples);
            ASSERT_EQ(chunks.size(), all.chunks.size());
            uint64_t worded = 0;
            for (size_t i = 0; i < chunks.size(); ++i) {
                const MeasuredChunk& got = chunks[i];
                const MeasuredChunk& want = all.chunks[i];
                EXPECT_EQ(got.id, want.id) << i;
                EXPECT_EQ(got.plays, want.plays) << i;
                EXPECT_EQ(got.startSample, want.startSample) << i;
                EXPECT_EQ(got.samples, want.samples) << i;
                EXPECT_EQ(got.bits, want.bits) << i;
                EXPECT_EQ(got.sound, a.texts.sounds ? want.sound : "") << i;
                EXPECT_EQ(got.text, a.texts.textChunks ? want.text : "") << i;
                EXPECT_EQ(got.warningCount, want.warningCount) << i;
                // Only the warnings that were worded are compared, and they must be the first ones
                // of the chunk, in order.
                for (size_t w = 0; w < got.warnings.size(); ++w) EXPECT_EQ(got.warnings[w], want.warnings[w]) << i;
                worded += got.warnings.size();
            }
            // The limit holds for the whole tape, not for each chunk: with two asked for and at
            // least three present, exactly two are worded.
            EXPECT_EQ(worded, std::min<uint64_t>(a.texts.warnings, warnings));
        }
    }
}

// The pass runs on the library's own state and puts it back: a tape being played between two
// calls of render goes on exactly as it would have.
TEST_F(ExactEngineTest, MeasuringBetweenRendersChangesNothing) {
    const std::string oldPath = write(mixedTape());
    const std::string newPath = write(newTapes()[1]);
    for (const std::string& path : {oldPath, newPath}) {
        const Samples whole = samplesOf(path, Edition::Archive);
        tapeSignal.phase = kBitPeriod;
        ASSERT_FALSE(openTape(path.c_str(), Edition::Archive));
        // One sample more than the tape should give, so that a render which runs too long shows up
        // as a difference in length.
        Samples samples(whole.size() + 1);
        const int first = render(samples.data(), 5000);
        // Measures the playing tape itself as well as the other, in both editions. That includes
        // the design edition refusing the 0.10 tape, so a pass that ends in a refusal must restore
        // the state too.
        for (const std::string& other : {oldPath, newPath})
            for (Edition edition : {Edition::Design, Edition::Archive}) measureOf(other, edition);
        const int rest = render(samples.data() + first, int(samples.size()) - first);
        closeTape();
        samples.resize(size_t(first + rest));
        EXPECT_TRUE(samples == whole) << path;
    }
}

// --- Waveforms -------------------------------------------------------------------------------

TEST(SineTables, AreOneCycleAtTheirAmplitude) {
    int16_t table[exact::kTableEntries];
    exact::buildSineTable(table, 30960);
    EXPECT_EQ(table[0], 0);
    // A quarter of the way round is the peak, which has to reach the full amplitude exactly; the
    // loop below allows half a step of rounding everywhere.
    EXPECT_EQ(table[exact::kTableEntries / 4], 30960);
    EXPECT_EQ(table[exact::kTableEntries / 2], 0);
    EXPECT_EQ(table[3 * exact::kTableEntries / 4], -30960);
    for (int i = 0; i < exact::kTableEntries; ++i)
        ASSERT_NEAR(table[i], 30960 * std::sin(2 * M_PI * i / exact::kTableEntries), 0.5 + 1e-6) << i;
}

// 0x0114 between two gaps, at f = 1225 (a unit of exactly 9 samples): every half cycle of the
// sequence shows as a run of samples of one sign of its length, 9 at 2f and 18 at f. The bits
// are read most significant first, 1 = a cycle at 2f; bits past n are padding and never play.
TEST_F(ExactEngineTest, SecurityCyclesHalfByHalf) {
    struct Case {
        // A W cycle is the low half and then the high one. A P at the start leaves out the low
        // half, a P at the end the high half, except that a lone P,P cycle keeps its high half. So
        // 0x90, bits 1001, with W,W reads lh LH LH lh, and ten cycles from 0xFF 0x40 with P,P read
        // h, seven times lh, LH, l.
        const char* what;
        uint32_t cycles;
        char first, last;
        Bytes bits;
        std::string halves;  // 'h' high half, 'l' low half, upper case at f, lower at 2f
    } cases[] = {
        {"n = 1, P,P: the high half alone, at 2f", 1, 'P', 'P', {0x80}, "h"},
        {"n = 1, P,P at f", 1, 'P', 'P', {0x7F}, "H"},
        {"n = 1, W,W at 2f, padding bits at f", 1, 'W', 'W', {0x80}, "lh"},
        {"MSB first: 2f, f, f, 2f", 4, 'W', 'W', {0x90}, "lhLHLHlh"},
        {"P,W", 3, 'P', 'W', {0x7F}, "Hlhlh"},
        {"W,P", 3, 'W', 'P', {0xDF}, "lhlhL"},
        {"n = 14, W,W: two bytes, two padding bits", 14, 'W', 'W', {0xFF, 0xF3},
         "lhlhlhlhlhlhlhlhlhlhlhlhLHLH"},
        {"n = 14, W,W: the padding bits at 2f do not play", 14, 'W', 'W', {0xFF, 0xF0},
         "lhlhlhlhlhlhlhlhlhlhlhlhLHLH"},
        {"n = 22, W,P: f at both ends of a byte, two padding bits", 22, 'W', 'P', {0x7E, 0xFF, 0xE1},
         "LHlhlhlhlhlhlhLHlhlhlhlhlhlhlhlhlhlhlhLHLHL"},
        {"n = 22, P,W: the padding bits at f do not play", 22, 'P', 'W', {0xFF, 0xFF, 0xFC},
         "hlhlhlhlhlhlhlhlhlhlhlhlhlhlhlhlhlhlhlhlhlh"},
        {"P,P over a byte boundary", 10, 'P', 'P', {0xFF, 0x40}, "hlhlhlhlhlhlhlhLHl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TapeBuilder tape(10);
        // The gaps on both sides give the sequence a clear start and end, at sample 441 and 441
        // samples before the end.
        tape.frequency(1225).floatGap(0.01f).security(c.cycles, c.first, c.last, c.bits).floatGap(0.01f);
        const Samples samples = samplesOf(tape);
        const size_t gap = 441;  // 0.01 s
        // Each half starts at a zero crossing: its first sample is 0 (or next to it) and
        // belongs to it, so a zero sample counts with the sample after it.
        auto high = [&](size_t i) { return samples[i] != 0 ? samples[i] > 0 : samples[i + 1] > 0; };
        std::string halves;
        size_t i = gap;
        while (i < samples.size() - gap) {
            const bool isHigh = high(i);
            // Counts the samples up to the next change of sign. A run of neither 9 nor 18 samples
            // is written as a question mark and its length, so a failure shows what was drawn.
            size_t run = 0;
            while (i < samples.size() - gap && high(i) == isHigh) ++run, ++i;
            const char half = isHigh ? 'h' : 'l';
            if (run == 9) halves += half;
            else if (run == 18) halves += char(half - 'a' + 'A');
            else halves += "?" + std::to_string(run);
        }
        EXPECT_EQ(halves, c.halves);
    }
}

// Plays the same chunks at 180, 0 and 360 degrees. Tones, data at both rates, security cycles and
// packets are all there, so a kind of chunk that ignored the phase would break the sample by
// sample comparison.
TEST_F(ExactEngineTest, PhaseZeroIsTheInvertedSignal) {
    auto tape = [](unsigned degrees) {
        TapeBuilder t(10);
        t.frequency(kMeasuredSpeed).phase(degrees).carrier(40).data({0x2A, 0x55}).security(5, 'P', 'P', {0xAF});
        t.encoding(300).data({0xF0}).definedFormat(8, 'E', -2, {7});
        return t;
    };
    const Samples at180 = samplesOf(tape(180));
    const Samples at0 = samplesOf(tape(0));
    const Samples at360 = samplesOf(tape(360));
    ASSERT_EQ(at0.size(), at180.size());
    ASSERT_GT(at0.size(), 3000u);
    size_t loud = 0;
    for (size_t i = 0; i < at0.size(); ++i) {
        ASSERT_EQ(at0[i], -at180[i]) << i;
        // Silence is its own inverse, so the check above would pass on an empty sound. More than a
        // quarter of the samples must therefore be loud.
        loud += std::abs(at0[i]) > 20000;
    }
    EXPECT_GT(loud, at0.size() / 4);
    EXPECT_TRUE(at360 == at0);
    // The default phase is 180: a tape without 0x0115 starts with the low half.
    EXPECT_TRUE(samplesOf(TapeBuilder(10).carrier(3)) == samplesOf(TapeBuilder(10).phase(180).carrier(3)));
    const Samples low = samplesOf(TapeBuilder(10).carrier(3));
    // At the default 1200 Hz the first half cycle spans about 9.19 samples, so sample 3 lies well
    // inside it and its sign tells which half came first.
    EXPECT_LT(low[3], 0);
}

TEST_F(ExactEngineTest, SamplesDoNotDependOnTheBlockSize) {
    const std::string path = write(newTapes()[1], true);
    // Drawn one sample per call, so everything the engine needs must survive from each call to the
    // next. At the other extreme, 100000 is more than the whole tape and draws it in one call.
    const Samples reference = samplesOf(path, Edition::Archive, 1);
    ASSERT_GT(reference.size(), 50000u);
    for (int blockSamples : {2, 9, 288, 4096, 100000}) {
        SCOPED_TRACE(blockSamples);
        EXPECT_TRUE(samplesOf(path, Edition::Archive, blockSamples) == reference);
    }
}

// The float conversions are exact integer arithmetic: spot values against long-hand results.
TEST(ExactTiming, FloatConversions) {
    // 1230.07f is 1230.0699462890625: a unit of 11025 / f samples.
    uint32_t bits;
    const float f = kMeasuredSpeed;
    std::memcpy(&bits, &f, sizeof bits);
    // The unit is in samples with 32 fractional bits, hence the division by 2^32. 11025 is a
    // quarter of the sample rate, so a unit is a quarter period of f: half a cycle at 2f.
    EXPECT_NEAR(double(exact::frequencyUnit(bits)) / 4294967296.0, 11025.0 / 1230.0699462890625, 1e-9);
    EXPECT_TRUE(exact::frequencyAccepted(bits));
    // The last two are the floats right next to 100 and 10000, which pins the accepted range to
    // its very edges.
    const uint32_t rejected[] = {0x7FC00000 /* NaN */, 0xC4960000 /* -1200 */, 0x00000000, 0x7F800000 /* inf */,
                                 0x42C7FFFF /* just below 100 */, 0x461C4001 /* just above 10000 */};
    for (uint32_t value : rejected) EXPECT_FALSE(exact::frequencyAccepted(value)) << std::hex << value;
    EXPECT_TRUE(exact::gapAccepted(0));
    // The sign bit with the smallest magnitude: even the least negative gap is turned down, while
    // zero is accepted.
    EXPECT_FALSE(exact::gapAccepted(0x80000001));
    EXPECT_FALSE(exact::gapAccepted(0x45610001));  // just above an hour
    EXPECT_EQ(exact::gapLength(0x3F000000), uint64_t(22050) << 32);  // 0.5 s
    // About 1.4e-45 s, far less than 2^-32 of a sample, so it comes out as zero.
    EXPECT_EQ(exact::gapLength(0x00000001), 0u);                     // the least denormal
    // A full turn is 2^32, so 90 degrees, a quarter of it, is 2^30.
    EXPECT_EQ(exact::phaseOfDegrees(90), 1u << 30);
}

}  // namespace
