// The tape signal: bit streams of each chunk kind, the waveform tables, the renderer's samples,
// and the end of a tape.
#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <string>

#include "signal/signal_state.h"
#include "signal/tape_edition.h"
#include "signal/tape_signal.h"
#include "signal/wave_shape.h"
#include "tape/uef_file.h"
#include "long_tape.h"
#include "signal_fixture.h"
#include "tape_builder.h"

namespace {

class TapeSignalTest : public SignalFixture {
protected:
    // Every bit of the tape up to its end, as '0' and '1'.
    std::string bitsOf(const TapeBuilder& tape, size_t cap = 100000) {
        EXPECT_FALSE(openTape(write(tape).c_str()));
        std::string bits;
        while (bits.size() < cap) {
            const int bit = nextBit();
            if (tapeSignal.tapeFile->hasWrapped()) break;
            bits += char('0' + bit);
        }
        return bits;
    }

    // Every sample of the tape, rendered in blocks as the player asks for them.
    std::vector<int16_t> samplesOf(const TapeBuilder& tape, bool gzip = false, int blockSamples = kBlockSamples) {
        tapeSignal.phase = kBitPeriod;  // a bit is fetched at the first sample
        EXPECT_FALSE(openTape(write(tape, gzip).c_str()));
        return renderAll(blockSamples);
    }
};

std::string ones(size_t n) { return std::string(n, '1'); }

TEST_F(TapeSignalTest, BitsOfEachChunkKind) {
    struct Case {
        const char* what;
        TapeBuilder tape;
        std::string bits;
    } cases[] = {
        {"data byte 0x41: start bit, LSB first, stop bit", TapeBuilder().origin().data({0x41}), "0100000101"},
        {"two data bytes", TapeBuilder().origin().data({0xFF, 0x00}), "0111111111" "0000000001"},
        {"explicit bits, 0.9: spare-bit count first", TapeBuilder(9).origin().explicitBits({0x04, 0xA0}), "1010"},
        {"explicit bits, 0.8: all bits, MSB first", TapeBuilder(8).origin().explicitBits({0x04, 0xA0}),
         "00000100" "10100000"},
        {"carrier 3 periods, 0.9", TapeBuilder(9).origin().carrier(3), ones(4)},
        {"carrier 100 ms at 1200, 0.8", TapeBuilder(8).origin().carrier(100), ones(121)},
        {"carrier and gap of 0 are skipped", TapeBuilder().origin().carrier(0).gap(0).data({0x41}), "0100000101"},
        {"marker lead 2 tail 3", TapeBuilder().origin().marker(2, 3), ones(12) + "0" + ones(3)},
        {"marker in ms, 0.8", TapeBuilder(8).origin().marker(9, 10), ones(21) + "0" + ones(12)},
        {"gap sends one bits (heard as silence)", TapeBuilder().origin().gap(2), ones(3)},
        {"base rate 600 halves a 0.8 tone", TapeBuilder(8).origin().chunk(uef::kBaseRateChunk, {0x58, 0x02}).carrier(100), ones(61)},
        {"other families and kinds are passed over",
         TapeBuilder().origin().chunk(0x0200, {1, 2}).chunk(0x0101, {0x41}).chunk(0x0104, {0x41}).chunk(uef::kOriginChunk, {}).data({0x41}),
         "0100000101"},
        {"no tape chunks at all", TapeBuilder().origin().chunk(0x0200, {1}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bitsOf(c.tape), c.bits);
    }
}

// Faults in damaged or unusual tapes that must not corrupt or stall the signal.
TEST_F(TapeSignalTest, DamagedAndUnusualChunks) {
    struct Case {
        const char* what;
        TapeBuilder tape;
        std::string bits;
    } cases[] = {
        {"a first chunk of family 1 is played", TapeBuilder().carrier(3).data({0x41}), ones(4) + "0100000101"},
        {"a first chunk of another family is not", TapeBuilder().chunk(0x0200, {}).carrier(3), ones(4)},
        {"data cut short by the end of the file", TapeBuilder().origin().chunkDeclaring(uef::kDataChunk, 100, {0x41, 0xFF}),
         "0100000101" "0111111111"},
        {"explicit bits cut short", TapeBuilder(9).origin().chunkDeclaring(uef::kExplicitBitsChunk, 100, {0, 0xF0}), "11110000"},
        {"explicit bits whose length in bits overflows 32 bits",
         TapeBuilder(9).origin().chunkDeclaring(uef::kExplicitBitsChunk, 0x20000001, {0, 0xAA}), "10101010"},
        {"explicit bits with more spare bits than the chunk has", TapeBuilder(9).origin().explicitBits({0xFF, 0xAA}).data({0x41}),
         "0100000101"},
        {"marker tail 0 ends after the marker", TapeBuilder().origin().marker(2, 0).data({0x41}),
         ones(12) + "0" + "0100000101"},
        {"short tone payload: missing byte counts as 0", TapeBuilder().origin().chunk(uef::kCarrierChunk, {3}), ones(4)},
        {"short marker payload: tail counts as 0", TapeBuilder().origin().chunk(uef::kMarkerToneChunk, {2, 0, 0}), ones(12) + "0"},
        {"base rate 0 is ignored", TapeBuilder(8).origin().baseRate(0).carrier(100), ones(121)},
        {"base rate 44151 is ignored", TapeBuilder(8).origin().baseRate(44151).carrier(100), ones(121)},
        {"base rate 65535 is ignored", TapeBuilder(8).origin().baseRate(65535).carrier(100), ones(121)},
        {"base rate 44150 is the highest taken", TapeBuilder(8).origin().baseRate(44150).carrier(100), ones(4416)},
        {"short base-rate payload", TapeBuilder(8).origin().chunk(uef::kBaseRateChunk, {100}).carrier(1000), ones(101)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bitsOf(c.tape), c.bits);
    }
}

TEST_F(TapeSignalTest, LongToneLengthsDoNotOverflow) {
    // 44150 periods/s * 65535 ms exceeds 32 bits before the division by 1000.
    const std::string bits = bitsOf(TapeBuilder(8).origin().baseRate(44150).carrier(65535), 3000000);
    EXPECT_EQ(bits.size(), 2893371u);
    EXPECT_EQ(bits.find('0'), std::string::npos);
}

TEST_F(TapeSignalTest, EachTapeStartsAtTheDefaultRate) {
    EXPECT_EQ(bitsOf(TapeBuilder(8).origin().baseRate(600).carrier(100)), ones(61));
    closeTape();
    EXPECT_EQ(bitsOf(TapeBuilder(8).origin().carrier(100)), ones(121));
}

TEST(WaveTables, MatchTheirReferenceValues) {
    int16_t one[64], zero[64];
    buildWaveTable(one, 2, 23220);
    buildWaveTable(zero, 1, 30960);
    EXPECT_EQ(std::vector<int16_t>(one, one + 5), (std::vector<int16_t>{0, -4529, -8885, -12900, -16419}));
    EXPECT_EQ(std::vector<int16_t>(zero, zero + 5), (std::vector<int16_t>{0, -3034, -6039, -8987, -11847}));
    EXPECT_EQ(one[8], -23219);
    EXPECT_EQ(one[40], -23219);
    EXPECT_EQ(one[24], 23219);
    EXPECT_EQ(one[56], 23219);
    EXPECT_EQ(zero[16], -30959);
    EXPECT_EQ(zero[48], 30959);
    EXPECT_EQ(*std::min_element(one, one + 64), -23219);
    EXPECT_EQ(*std::max_element(zero, zero + 64), 30959);
}

TEST_F(TapeSignalTest, CarrierOfThreeIs148SamplesOfTheOneTable) {
    const auto samples = samplesOf(TapeBuilder(9).origin().carrier(3));
    ASSERT_EQ(samples.size(), 148u);
    for (size_t i = 0; i < samples.size(); ++i) {
        // At 1200 periods/s the phase moves 114000 per sample; a period is 0x400000.
        const uint32_t phaseInPeriod = uint32_t(i * 114000 % 0x400000);
        ASSERT_EQ(samples[i], tapeSignal.tableOne[phaseInPeriod >> 16]) << "sample " << i;
    }
}

TEST_F(TapeSignalTest, SamplesStepThroughTheTableByTheRate) {
    const int at1200[] = {0, 1, 3, 5, 6, 8, 10, 12, 13, 15, 17, 19};
    const int at600[] = {0, 0, 1, 2, 3, 4, 5, 6, 6, 7, 8, 9};
    const auto fast = samplesOf(TapeBuilder().origin().carrier(3));
    const auto slow = samplesOf(TapeBuilder().origin().baseRate(600).carrier(3));
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fast[i], tapeSignal.tableOne[at1200[i]]);
        EXPECT_EQ(slow[i], tapeSignal.tableOne[at600[i]]);
    }
    EXPECT_EQ(slow.size(), 295u);  // four periods at half the rate
}

TEST_F(TapeSignalTest, ZeroBitsUseTheZeroTableAndGapsAreSilent) {
    const auto samples = samplesOf(TapeBuilder().origin().gap(3).data({0x00}));
    ASSERT_GT(samples.size(), 148u + 37u);
    for (size_t i = 0; i < 148; ++i) ASSERT_EQ(samples[i], 0) << "gap sample " << i;
    // The start bit that follows the gap is drawn from the one-cycle table.
    EXPECT_EQ(samples[148 + 4], tapeSignal.tableZero[(uint32_t(148 + 4) * 114000 % 0x400000) >> 16]);
    EXPECT_NE(samples[148 + 4], 0);
}

TEST_F(TapeSignalTest, HighestRateStaysInsideTheTables) {
    const auto samples = samplesOf(TapeBuilder().origin().baseRate(44150).data({0x55, 0xAA}));
    ASSERT_FALSE(samples.empty());
    EXPECT_LE(samples.size(), 21u);  // about one sample per period
}

// No state the signal reaches has a phase below 0, but a look-up from one must stay inside the
// table all the same (ASan sees a read outside it). The stretches are long enough to need more
// than one turn of the widest drawing loop, and end inside one.
TEST_F(TapeSignalTest, APhaseOutsideThePeriodStillReadsInsideTheTable) {
    struct Case {
        int32_t phase;
        int samples;  // all of them before the phase reaches the end of the period
    };
    const Case cases[] = {{-3 * 65536 - 5, 8}, {-3 * 65536 - 5, 39}, {-(1 << 30) + 12345, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.phase) + ", " + std::to_string(c.samples) + " samples");
        ASSERT_FALSE(openTape(write(TapeBuilder().origin().carrier(2)).c_str()));
        tapeSignal.phase = c.phase;
        tapeSignal.waveTable = tapeSignal.tableOne;
        std::vector<int16_t> block(size_t(c.samples) + 1, 12345);
        ASSERT_EQ(render(block.data(), c.samples), c.samples);
        for (int i = 0; i < c.samples; ++i) {
            const int32_t phase = c.phase + i * 114000;
            EXPECT_EQ(block[size_t(i)], tapeSignal.tableOne[(phase >> 16) & (kTableEntries - 1)]) << i;
        }
        EXPECT_EQ(block.back(), 12345) << "nothing is written past the samples asked for";
        closeTape();
    }
}

TEST_F(TapeSignalTest, PlainAndGzipGiveIdenticalSamples) {
    TapeBuilder tape(9);
    tape.origin().carrier(600).data({0x2A, 'H', 'E', 'L', 'L', 'O', 0}).gap(30).baseRate(300).marker(20, 5);
    tape.explicitBits({3, 0xDE, 0xAD}).carrier(10);
    const auto plain = samplesOf(tape);
    EXPECT_GT(plain.size(), 10000u);
    EXPECT_EQ(samplesOf(tape, true), plain);
}

// Blocks end anywhere in a bit period, at a fetch or on the sample where the tape ends; the
// samples must not depend on where.
TEST_F(TapeSignalTest, SamplesDoNotDependOnTheBlockSize) {
    TapeBuilder tape(9);
    tape.origin().carrier(40).data({0x00, 0xFF, 0x5A}).gap(7).baseRate(300).marker(5, 3).baseRate(44150);
    tape.data({0xA5, 0x0F}).baseRate(1).carrier(1).baseRate(1200).explicitBits({5, 0xC3, 0x81}).carrier(2);
    const auto reference = samplesOf(tape, false, 1);
    ASSERT_GT(reference.size(), 5000u);
    for (int blockSamples : {2, 7, 36, 37, 38, kBlockSamples, 4096, 100000}) {
        SCOPED_TRACE(blockSamples);
        EXPECT_EQ(samplesOf(tape, false, blockSamples), reference);
    }
}

// A design tape walked by designStretch a bit period at a time, on a state of its own.
struct PeriodWalk {
    UefFile file;
    TapeSignalState s;
    uint64_t samples = 0;
    explicit PeriodWalk(const std::string& path) {
        EXPECT_FALSE(file.open(path.c_str(), "r", highestMinor(Edition::Design), kHighestMajor));
        s.tapeFile = &file;
        startDesignTape(s);
    }
    ~PeriodWalk() { s.tapeFile = nullptr; }
    // One stretch to the end of the period; false once the tape has ended.
    bool period() {
        bool ended = false;
        const int run = designStretch(s, INT_MAX, ended);
        s.phase += run * (s.baseRate * kPhaseStepPerRate);
        if (!ended) samples += uint64_t(run);
        return !ended;
    }
};

// Periods passed over at once leave the state exactly as passing them one by one: phase,
// waveform, the source's counters, the byte being sent and the place in the file.
TEST_F(TapeSignalTest, WholePeriodsPassedAtOnceAreThoseOfOneByOne) {
    const struct {
        const char* what;
        TapeBuilder tape;
    } cases[] = {
        {"data, tones and markers", TapeBuilder().origin().carrier(700).data({0x00, 0xFF, 0x5A, 0x81}).gap(9).marker(30, 7).marker(4, 0)},
        {"rates 300, 44150 and 1", TapeBuilder().origin().baseRate(300).data({0xA5, 0x3C}).baseRate(44150).carrier(500).baseRate(1).carrier(2)},
        {"lengths in milliseconds, 0.8", TapeBuilder(8).origin().carrier(250).marker(9, 10).baseRate(600).gap(40)},
        {"data cut short by the end of the file", TapeBuilder().origin().carrier(3).chunkDeclaring(uef::kDataChunk, 100, {0x41, 0xFF, 0x12})},
        {"short tone and marker payloads", TapeBuilder().origin().chunk(uef::kCarrierChunk, {3}).chunk(uef::kMarkerToneChunk, {2, 0, 0})},
        {"explicit bits between", TapeBuilder(9).origin().carrier(5).explicitBits({3, 0xDE, 0xAD}).data({0x7E})},
        {"a long data chunk", TapeBuilder().origin().data(Bytes(3000, 0xC9)).carrier(1)},
    };
    for (const auto& c : cases) {
        const std::string path = write(c.tape, true);
        for (uint64_t most : {uint64_t(1), uint64_t(2), uint64_t(9), uint64_t(10), uint64_t(11), uint64_t(123), UINT64_MAX}) {
            SCOPED_TRACE(std::string(c.what) + ", at most " + std::to_string(most));
            PeriodWalk atOnce(path), oneByOne(path);
            uint64_t passedAtOnce = 0;
            for (int turn = 0; turn < 1000000; ++turn) {
                const uint64_t periods = skipDesignPeriods(atOnce.s, most, atOnce.samples);
                ASSERT_LE(periods, most);
                passedAtOnce += periods > 1 ? periods : 0;
                for (uint64_t i = 0; i < periods; ++i) ASSERT_TRUE(oneByOne.period());
                if (periods == 0) {
                    const bool more = atOnce.period();
                    ASSERT_EQ(oneByOne.period(), more);
                    if (!more) break;
                }
                const TapeSignalState& a = atOnce.s;
                const TapeSignalState& b = oneByOne.s;
                ASSERT_EQ(atOnce.samples, oneByOne.samples);
                ASSERT_EQ(a.phase, b.phase);
                ASSERT_EQ(a.waveTable == a.tableOne, b.waveTable == b.tableOne);
                ASSERT_EQ(a.counter1, b.counter1);
                ASSERT_EQ(a.counter2, b.counter2);
                ASSERT_EQ(a.currentByte, b.currentByte);
                ASSERT_EQ(a.chunkDone, b.chunkDone);
                ASSERT_EQ(a.baseRate, b.baseRate);
                ASSERT_EQ(atOnce.file.chunkId(), oneByOne.file.chunkId());
                ASSERT_EQ(atOnce.file.chunkExhausted(), oneByOne.file.chunkExhausted());
            }
            // The whole tape was walked, and where more than one period could go at once, it did.
            EXPECT_TRUE(atOnce.file.hasWrapped());
            if (most > 1) {
                EXPECT_GT(passedAtOnce, 0u);
            }
        }
    }
}

// The benchmark tape (ten minutes of cassette blocks, carriers, gaps and rate changes): its
// samples, as the straightforward one-sample-at-a-time renderer drew them, must stay exactly
// the same whatever is done to make rendering faster.
TEST_F(TapeSignalTest, LongTapeSamplesArePinned) {
    tapeSignal.phase = kBitPeriod;
    TapeBuilder tape = longTape();
    ASSERT_FALSE(openTape(write(tape, true).c_str()));
    uint32_t crc = 0;
    int64_t total = 0;
    int16_t block[kBlockSamples];
    while (int n = render(block, kBlockSamples)) {
        crc = samplesCrc(crc, block, n);
        total += n;
    }
    EXPECT_EQ(total, 28131993);
    EXPECT_EQ(crc, 0x9741698du);
}

// The square wave keeps each sample's sign at one peak: silence stays silent, the smallest
// sample of either sign becomes the whole peak.
TEST(WaveShape, SquareWaveIsTheSignTimesThePeak) {
    struct Case {
        int16_t sample, peak, square;
    } cases[] = {
        {0, kSquarePeak, 0},         {1, kSquarePeak, 30960},      {-1, kSquarePeak, -30960},
        {23220, kSquarePeak, 30960}, {-30960, kSquarePeak, -30960}, {32767, kSquarePeak, 30960},
        {-32768, kSquarePeak, -30960}, {-5, 20000, -20000},       {12, 32767, 32767},
    };
    int16_t block[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(squareWave(cases[i].sample, cases[i].peak), cases[i].square) << cases[i].sample;
        block[i] = cases[i].sample;
    }
    squareWave(block, 7);  // the block form, at the tones' peak
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(block[i], cases[i].square) << i;
    EXPECT_EQ(block[7], -5) << "past the count: untouched";
}

TEST_F(TapeSignalTest, FailedOpenKeepsTheReaderForTheNextTape) {
    TapeBuilder::writeFile(dir_.file("not.uef"), {'n', 'o', 't', ' ', 'a', ' ', 't', 'a', 'p', 'e', 0, 0, 0, 0});
    EXPECT_TRUE(openTape(dir_.file("not.uef").c_str()));
    ASSERT_NE(tapeSignal.tapeFile, nullptr);
    UefFile* reader = tapeSignal.tapeFile;
    EXPECT_FALSE(reader->isOpen());
    int16_t block[kBlockSamples];
    EXPECT_EQ(render(block, kBlockSamples), 0);

    EXPECT_TRUE(openTape(write(TapeBuilder(10).origin().carrier(3)).c_str()));  // 0.10
    tapeSignal.phase = kBitPeriod;
    EXPECT_FALSE(openTape(write(TapeBuilder(9).origin().carrier(3)).c_str()));
    EXPECT_EQ(tapeSignal.tapeFile, reader);
    EXPECT_EQ(render(block, kBlockSamples), 148);
    closeTape();
    EXPECT_EQ(tapeSignal.tapeFile, nullptr);
    EXPECT_EQ(render(block, kBlockSamples), 0);
}

// A failed open leaves the reader closed: asking for bits or chunks then must give up at once
// (a closed file never wraps, so the chunk search must not wait for a wrap).
TEST_F(TapeSignalTest, AClosedTapeHasNoBitsAndEndsAtOnce) {
    EXPECT_EQ(bitsOf(TapeBuilder().origin().data({0x41})), "0100000101");
    TapeBuilder::writeFile(dir_.file("not.uef"), {'n', 'o', 't', ' ', 'a', ' ', 't', 'a', 'p', 'e', 0, 0, 0, 0});
    ASSERT_TRUE(openTape(dir_.file("not.uef").c_str()));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(nextBit(), 1);
    advanceChunk();
    EXPECT_TRUE(tapeSignal.silent);
    EXPECT_TRUE(tapeSignal.chunkDone);
    int16_t block[kBlockSamples];
    EXPECT_EQ(render(block, kBlockSamples), 0);
}

// Where a tape ends, the bit fetched still comes from a bit source, and it picks the waveform
// the next tape starts with (the phase and the table carry over). The search past the end lands
// on the tape's first tape chunk again and prepares it; a carrier there gives a 1, a data chunk
// its start bit 0. A chunk without bits there (a rate change) leaves the source of the tape's last
// chunk in place: after its last stop bit a data source gives a start bit, 0, a tone source a 1.
TEST_F(TapeSignalTest, TheBitFetchedAtTheEndPicksTheNextTapesFirstWaveform) {
    struct Case {
        const char* what;
        TapeBuilder first;
        bool zeroTable;
        std::vector<int16_t> firstSamples = {};  // of the next tape, where pinned
    } cases[] = {
        {"rate change first, data last", TapeBuilder().origin().baseRate(1200).carrier(4).data({0x41}), true,
         {-8987, -14594, -19640}},
        {"rate change first, carrier last", TapeBuilder().origin().baseRate(1200).data({0x41}).carrier(4), false},
        {"carrier first", TapeBuilder().origin().carrier(4).data({0x41}), false},
        {"data first", TapeBuilder().origin().data({0x41}).carrier(4), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first tape, rendered in blocks until render gives nothing, as the player asks.
        tapeSignal.phase = kBitPeriod;
        ASSERT_FALSE(openTape(write(c.first).c_str()));
        int16_t block[kBlockSamples];
        while (render(block, kBlockSamples) != 0) {
        }
        closeTape();
        const int32_t phase = tapeSignal.phase;
        ASSERT_LT(phase, kBitPeriod) << "the next tape must not fetch a bit at its first sample";

        ASSERT_FALSE(openTape(write(TapeBuilder().origin().carrier(30)).c_str()));
        ASSERT_EQ(render(block, kBlockSamples), kBlockSamples);
        const int16_t* table = c.zeroTable ? tapeSignal.tableZero : tapeSignal.tableOne;
        const int32_t step = kDefaultBaseRate * kPhaseStepPerRate;
        int carried = 0;
        for (int32_t p = phase; p < kBitPeriod; p += step, ++carried) {
            SCOPED_TRACE("sample " + std::to_string(carried));
            EXPECT_EQ(block[carried], table[p >> 16]);
        }
        EXPECT_GT(carried, 0);
        if (!c.firstSamples.empty()) {
            EXPECT_EQ(std::vector<int16_t>(block, block + c.firstSamples.size()), c.firstSamples);
        }
        closeTape();
    }
}

}  // namespace
