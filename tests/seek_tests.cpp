// Moving about a tape: samples passed over without drawing them, the tape played again from its
// start, and the measuring pass run while another thread plays. Each must leave the samples
// exactly those of a full play.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "long_tape.h"
#include "plugin_tapes.h"
#include "signal/signal_state.h"
#include "signal/tape_measure.h"
#include "signal/tape_signal.h"
#include "signal_fixture.h"
#include "tape_builder.h"

namespace {

using Samples = std::vector<int16_t>;

struct Tape {
    const char* what;
    TapeBuilder tape;
    bool gzip;
    Edition edition;
};

// Both engines, every kind of chunk, rate changes, compressed and plain.
std::vector<Tape> tapes() {
    TapeBuilder exactTape(10);
    exactTape.origin("MakeUEF V2.4").frequency(1230.07f).phase(90).carrier(40).encoding(300).data({0x2A, 0x55});
    exactTape.encoding(1200).floatGap(0.0123f).security(13, 'P', 'W', {0x5A, 0x0F}).definedFormat(7, 'E', -1, {1, 2, 3});
    exactTape.gap(3).marker(5, 2).explicitBits({13, 0xAA, 0x55, 0x0F}).carrier(7);
    return {
        {"UEF 0.5-style tape of every chunk kind, compressed", mixedTape(), true, Edition::Design},
        {"the same, as the archive edition plays it", mixedTape(), false, Edition::Archive},
        {"files of blocks at changing rates", longTape(2, 3), false, Edition::Design},
        {"UEF 0.10 tape of every chunk kind", std::move(exactTape), false, Edition::Archive},
        {"UEF 0.10 archive tape, compressed", archiveTape(5), true, Edition::Archive},
        {"less than a block", shortTape(), false, Edition::Design},
    };
}

class SeekTest : public SignalFixture {
protected:
    // Every sample of the tape as a freshly loaded module plays it.
    Samples fullPlay(const std::string& path, Edition edition) {
        freshLoad();
        EXPECT_FALSE(openTape(path.c_str(), edition));
        const Samples samples = renderAll(kBlockSamples);
        closeTape();
        return samples;
    }
    static void freshLoad() {
        tapeSignal.phase = kBitPeriod;
        tapeSignal.waveTable = tapeSignal.tableOne;
    }
    static Samples tail(const Samples& samples, uint64_t from) {
        return Samples(samples.begin() + std::ptrdiff_t(std::min<uint64_t>(from, samples.size())), samples.end());
    }
};

TEST_F(SeekTest, SamplesAfterASkipAreThoseOfAFullPlay) {
    for (const Tape& t : tapes()) {
        SCOPED_TRACE(t.what);
        const std::string path = write(t.tape, t.gzip);
        const Samples full = fullPlay(path, t.edition);
        ASSERT_GT(full.size(), 100u);
        const uint64_t n = full.size();
        // Inside a bit period or a pulse, on a block's edge, the last sample, the end and past it.
        for (uint64_t skip : {uint64_t(0), uint64_t(1), uint64_t(37), uint64_t(kBlockSamples), n / 3, n / 2 + 1,
                              n - 1, n, n + 1000}) {
            SCOPED_TRACE("skip " + std::to_string(skip));
            freshLoad();
            ASSERT_FALSE(openTape(path.c_str(), t.edition));
            EXPECT_EQ(skipSamples(skip), std::min(skip, n));
            // An odd block size, so that no edge of the play's own blocks is met.
            EXPECT_TRUE(renderAll(101) == tail(full, skip));
            closeTape();
        }

        // Skips and renders taking turns.
        freshLoad();
        ASSERT_FALSE(openTape(path.c_str(), t.edition));
        Samples pieces;
        int16_t block[53];
        for (uint64_t step = 0; pieces.size() < n; ++step) {
            const uint64_t at = pieces.size();
            const uint64_t skip = std::min<uint64_t>(step * 31 % 97, n - at);
            ASSERT_EQ(skipSamples(skip), skip);
            pieces.insert(pieces.end(), full.begin() + std::ptrdiff_t(at), full.begin() + std::ptrdiff_t(at + skip));
            const int got = render(block, 53);
            pieces.insert(pieces.end(), block, block + got);
            if (got == 0) break;
        }
        EXPECT_TRUE(pieces == full);
        closeTape();
    }
}

// The design's renderer carries its phase and wave from one tape to the next, so the first
// samples of a tape depend on the tape before it: played again, the tape starts from what
// keepTapeStart kept, not from where it was left.
TEST_F(SeekTest, RewoundTapePlaysTheSameSamplesAgain) {
    const std::string before = write(mixedTape());
    for (const Tape& t : tapes()) {
        SCOPED_TRACE(t.what);
        const std::string path = write(t.tape, t.gzip);
        freshLoad();
        ASSERT_FALSE(openTape(before.c_str()));
        int16_t block[kBlockSamples];
        for (int i = 0; i < 3; ++i) render(block, 77);  // leaves the phase inside a bit period
        ASSERT_FALSE(openTape(path.c_str(), t.edition));
        ASSERT_FALSE(keepTapeStart());
        const Samples first = renderAll(kBlockSamples);

        ASSERT_FALSE(rewindTape());
        EXPECT_TRUE(renderAll(kBlockSamples) == first) << "played to the end and again";
        for (uint64_t at : {uint64_t(0), uint64_t(5), uint64_t(first.size() / 2), uint64_t(first.size() + 1)}) {
            SCOPED_TRACE("back to " + std::to_string(at));
            render(block, kBlockSamples);
            ASSERT_FALSE(rewindTape());
            skipSamples(at);
            EXPECT_TRUE(renderAll(kBlockSamples) == tail(first, at));
        }
        closeTape();
    }
    closeTape();
    EXPECT_TRUE(rewindTape()) << "no tape is open";
}

TEST_F(SeekTest, RewindOfATapeThatIsGoneEndsIt) {
    const std::string path = write(mixedTape());
    ASSERT_FALSE(openTape(path.c_str()));
    ASSERT_FALSE(keepTapeStart());
    int16_t block[kBlockSamples];
    ASSERT_EQ(render(block, kBlockSamples), kBlockSamples);
    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_TRUE(rewindTape());
    EXPECT_EQ(render(block, kBlockSamples), 0);
    EXPECT_EQ(skipSamples(100), 0u);
}

// The player asks for other files' lengths while a tape plays: the measuring pass runs on the
// player's thread while the decode thread renders. Neither may change the other's results.
TEST_F(SeekTest, MeasuringBesidePlayLeavesBothAlone) {
    struct Case {
        const char* what;
        TapeBuilder played;
        Edition edition;
    };
    const Case cases[] = {
        {"design's engine plays, both are measured", longTape(2, 6), Edition::Archive},
        {"exact engine plays, both are measured", archiveTape(8), Edition::Archive},
    };
    const std::string others[] = {write(mixedTape(), true), write(archiveTape(3))};
    std::vector<TapeMeasure> alone;
    for (const std::string& other : others) {
        alone.emplace_back();
        ASSERT_FALSE(measureTape(other.c_str(), Edition::Archive, alone.back()));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write(c.played);
        const Samples full = fullPlay(path, c.edition);

        freshLoad();
        ASSERT_FALSE(openTape(path.c_str(), c.edition));
        std::atomic<bool> playing{true};
        Samples played;
        std::thread decoder([&] {
            int16_t block[kBlockSamples];
            while (int n = render(block, kBlockSamples)) played.insert(played.end(), block, block + n);
            playing = false;
        });
        int measured = 0;
        bool same = true;
        do {
            for (size_t i = 0; i < 2; ++i) {
                TapeMeasure measure;
                measureTape(others[i].c_str(), Edition::Archive, measure);
                same = same && measure.totalSamples == alone[i].totalSamples &&
                       measure.chunks.size() == alone[i].chunks.size();
                ++measured;
            }
        } while (playing || measured < 4);
        decoder.join();
        closeTape();
        EXPECT_TRUE(same) << "a measure changed while a tape played";
        EXPECT_EQ(played.size(), full.size());
        EXPECT_TRUE(played == full) << "the play changed under the measuring pass";
    }
}

}  // namespace
