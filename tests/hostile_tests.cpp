// Hostile tapes: damaged, truncated, absurd or merely huge files, each built in the test. None
// may crash, read out of bounds or play for ever, and where a tape ends early or in silence,
// every sample before the damage is still delivered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "signal/signal_state.h"
#include "signal/tape_measure.h"
#include "signal/tape_signal.h"
#include "tape_builder.h"

namespace {

using Samples = std::vector<int16_t>;

constexpr size_t kNoTape = SIZE_MAX;

// Every sample of the tape at path, rendered in blocks as the player asks for them; kNoTape
// (and no samples) when the tape is refused. Fails the test if the tape has not ended after cap
// samples, or if it does not stay ended.
Samples play(const std::string& path, size_t cap, bool* refused = nullptr, Edition edition = Edition::Design) {
    tapeSignal.phase = kBitPeriod;  // the first sample fetches a bit, as on a fresh load
    Samples samples;
    int16_t block[kBlockSamples];
    const bool failed = openTape(path.c_str(), edition);
    if (refused != nullptr) *refused = failed;
    if (failed) {
        EXPECT_EQ(render(block, kBlockSamples), 0);
        closeTape();
        return samples;
    }
    for (;;) {
        const int n = render(block, kBlockSamples);
        EXPECT_GE(n, 0);
        samples.insert(samples.end(), block, block + n);
        if (n < kBlockSamples) break;
        if (samples.size() > cap) {
            ADD_FAILURE() << "still playing after " << samples.size() << " samples";
            break;
        }
    }
    EXPECT_EQ(render(block, kBlockSamples), 0) << "the tape must stay ended";
    closeTape();
    return samples;
}

// Length of n bit periods at a rate, in samples: the phase gains rate * 95 a sample.
double periodsInSamples(double periods, int rate) { return periods * kBitPeriod / (rate * kPhaseStepPerRate); }

Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A few blocks of a real-shaped tape, ahead of the damage in each case.
TapeBuilder goodStart(uint8_t minor = 9) {
    TapeBuilder tape(minor);
    tape.origin().carrier(30).data({0x2A, 'G', 'O', 'O', 'D', 0}).carrier(10).data({1, 2, 3, 4, 5, 6, 7, 8});
    return tape;
}

// What the case must give.
enum class Outcome {
    Refused,     // openTape fails; nothing is played
    PlaysAs,     // exactly the samples of the reference tape
    StartsWith,  // the reference tape's samples first, then possibly more, and it ends
    Lasts,       // plays for `periods` bit periods at `rate` (within a sample or two)
};

using Writer = std::function<void(const std::string& path, bool gzip)>;

struct Case {
    const char* what;
    Writer write;  // writes the hostile file, gzip-compressed when asked and it makes sense
    Outcome outcome;
    TapeBuilder reference = TapeBuilder();  // PlaysAs, StartsWith
    double periods = 0;                     // Lasts
    int rate = kDefaultBaseRate;            // Lasts
    const char* warning = nullptr;          // a chunk of the measuring pass warns so
};

// A tape file, plain or gzip-compressed: cases built from one are checked in both forms.
Writer tape(const TapeBuilder& tape) {
    return [tape](const std::string& path, bool gzip) { gzip ? tape.writeGzip(path) : tape.writePlain(path); };
}

// A file that is the same in both forms.
Writer file(std::function<void(const std::string& path)> write) {
    return [write](const std::string& path, bool) { write(path); };
}

Bytes noise(size_t size, uint32_t seed) {
    Bytes bytes(size);
    for (uint8_t& b : bytes) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
    return bytes;
}

// Blocks of incompressible data, so that the compressed file is about as long as the tape.
TapeBuilder noiseTape(int blocks) {
    TapeBuilder tape;
    tape.origin();
    for (int i = 0; i < blocks; ++i) tape.carrier(20).data(noise(256, uint32_t(i + 1)));
    return tape;
}

class HostileTapes : public ::testing::Test {
protected:
    void TearDown() override { closeTape(); }

    void check(const Case& c) {
        for (bool gzip : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (gzip ? ", gzip" : ""));
            checkOne(c, gzip);
        }
    }

    void checkOne(const Case& c, bool gzip) {
        const std::string path = dir_.file("hostile.uef");
        std::filesystem::remove_all(path);
        c.write(path, gzip);
        const Samples reference = c.outcome == Outcome::PlaysAs || c.outcome == Outcome::StartsWith
                                      ? play(referencePath(c.reference), 50'000'000, nullptr, edition_)
                                      : Samples();
        const double expectedLength = c.outcome == Outcome::Lasts ? periodsInSamples(c.periods, c.rate) : 0;
        const size_t cap = size_t(expectedLength) + reference.size() * 2 + 1'000'000;

        bool refused = false;
        const Samples samples = play(path, cap, &refused, edition_);
        checkMeasure(path, refused, samples.size(), c.warning);
        switch (c.outcome) {
        case Outcome::Refused:
            EXPECT_TRUE(refused);
            expectTheReaderStillWorks();
            break;
        case Outcome::PlaysAs:
            ASSERT_FALSE(refused);
            EXPECT_FALSE(reference.empty());
            EXPECT_EQ(samples.size(), reference.size());
            EXPECT_TRUE(samples == reference);
            break;
        case Outcome::StartsWith:
            ASSERT_FALSE(refused);
            ASSERT_GE(samples.size(), reference.size());
            EXPECT_TRUE(std::equal(reference.begin(), reference.end(), samples.begin()));
            break;
        case Outcome::Lasts:
            ASSERT_FALSE(refused);
            EXPECT_NEAR(double(samples.size()), expectedLength, 2.0);
            break;
        }
    }

    std::string referencePath(const TapeBuilder& tape) {
        const std::string path = dir_.file("reference.uef");
        tape.writePlain(path);
        return path;
    }

    // The measuring pass takes the tape as the engine does: the same total, and the warning.
    void checkMeasure(const std::string& path, bool refused, size_t samples, const char* warning) {
        TapeMeasure measure;
        if (measureTape(path.c_str(), edition_, measure)) {
            EXPECT_TRUE(refused);
            return;
        }
        EXPECT_EQ(!measure.refusal.empty(), refused) << measure.refusal;
        if (refused) return;
        EXPECT_EQ(measure.totalSamples, samples);
        if (warning == nullptr) return;
        bool warned = false;
        for (const MeasuredChunk& chunk : measure.chunks)
            for (const std::string& text : chunk.warnings) warned |= text.find(warning) != std::string::npos;
        EXPECT_TRUE(warned) << "no chunk warns: " << warning;
    }

    // A refused file leaves the reader ready for the next tape.
    void expectTheReaderStillWorks() {
        EXPECT_EQ(play(referencePath(TapeBuilder().origin().carrier(3)), 1000).size(), 148u);
    }

    TempDir dir_;
    Edition edition_ = Edition::Design;
};

TEST_F(HostileTapes, DamagedFiles) {
    const TapeBuilder start = goodStart();
    const Case cases[] = {
        {"header only", tape(TapeBuilder()), Outcome::Refused},
        {"zero-length file", file([](const std::string& p) { TapeBuilder::writeFile(p, {}); }), Outcome::Refused},
        {"a folder", file([](const std::string& p) { std::filesystem::create_directory(p); }), Outcome::Refused},
        {"a file that cannot be read",
         file([](const std::string& p) {
             // Root reads any file whatever its mode; /proc/self/mem opens but fails to read.
             if (geteuid() == 0) {
                 std::filesystem::create_symlink("/proc/self/mem", p);
             } else {
                 goodStart().writePlain(p);
                 std::filesystem::permissions(p, std::filesystem::perms::none);
             }
         }),
         Outcome::Refused},
        {"truncated in a chunk header", tape(TapeBuilder(start).raw({0x00, 0x01, 4, 0})), Outcome::PlaysAs, start},
        {"truncated inside a payload", tape(TapeBuilder(start).chunkDeclaring(uef::kDataChunk, 10, {0x41, 0x42, 0x43})),
         Outcome::PlaysAs, TapeBuilder(start).data({0x41, 0x42, 0x43})},
        {"declared length past the end of the file", tape(TapeBuilder(start).chunkDeclaring(uef::kDataChunk, 1000, {0x41, 0x42})),
         Outcome::PlaysAs, TapeBuilder(start).data({0x41, 0x42})},
        {"declared length 0xFFFFFFFF", tape(TapeBuilder(start).chunkDeclaring(uef::kDataChunk, 0xFFFFFFFF, {0x41, 0x42})),
         Outcome::PlaysAs, TapeBuilder(start).data({0x41, 0x42})},
        {"explicit bits declaring 0xFFFFFFFF bytes",
         tape(TapeBuilder(start).chunkDeclaring(uef::kExplicitBitsChunk, 0xFFFFFFFF, {0, 0xA5, 0x5A})), Outcome::PlaysAs,
         TapeBuilder(start).explicitBits({0, 0xA5, 0x5A})},
        {"tone declaring 0xFFFFFFFF bytes", tape(TapeBuilder(start).chunkDeclaring(uef::kCarrierChunk, 0xFFFFFFFF, {5, 0})),
         Outcome::PlaysAs, TapeBuilder(start).carrier(5)},
        {"gzip file of a plain non-UEF file",
         file([](const std::string& p) { TapeBuilder::writeGzipFile(p, Bytes(300, 'x')); }), Outcome::Refused},
        {"gzip stream cut in the middle",
         file([](const std::string& p) {
             noiseTape(16).writeGzip(p);
             Bytes bytes = fileBytes(p);
             bytes.resize(bytes.size() / 2);
             TapeBuilder::writeFile(p, bytes);
         }),
         Outcome::StartsWith, noiseTape(6)},
        {"gzip stream with garbage after a valid member",
         file([&](const std::string& p) {
             start.writeGzip(p);
             Bytes bytes = fileBytes(p);
             for (int i = 0; i < 100; ++i) bytes.push_back(uint8_t(i * 37));
             TapeBuilder::writeFile(p, bytes);
         }),
         Outcome::PlaysAs, start},
    };
    for (const Case& c : cases) check(c);
}

// zlib checks the CRC only at the end of the stream, after it has inflated everything; the
// tape up to there must still play.
TEST_F(HostileTapes, CompressedStreamWithABadCrcPlaysUpToTheEnd) {
    for (int blocks : {2, 8, 80}) {
        SCOPED_TRACE(std::to_string(blocks) + " blocks");
        const std::string path = dir_.file("crc.uef");
        noiseTape(blocks).writeGzip(path);
        Bytes bytes = fileBytes(path);
        bytes[bytes.size() - 8] ^= 0x01;  // the trailer: CRC-32, then the length
        TapeBuilder::writeFile(path, bytes);

        const Samples whole = play(referencePath(noiseTape(blocks)), 100'000'000);
        const Samples allButLast = play(referencePath(noiseTape(blocks - 1)), 100'000'000);
        const Samples samples = play(path, whole.size() * 2);
        EXPECT_GE(samples.size(), allButLast.size());
        EXPECT_LE(samples.size(), whole.size());
        EXPECT_TRUE(std::equal(samples.begin(), samples.end(), whole.begin()));
    }
}

TEST_F(HostileTapes, AbsurdNumbers) {
    auto withRate = [](unsigned rate) { return TapeBuilder().origin().baseRate(rate).carrier(3).data({0x41}); };
    const TapeBuilder atDefaultRate = TapeBuilder().origin().carrier(3).data({0x41});
    auto at44150 = [](uint8_t minor) { return std::move(TapeBuilder(minor).origin().baseRate(44150)); };
    const Case cases[] = {
        {"base rate 0 is ignored", tape(withRate(0)), Outcome::PlaysAs, atDefaultRate},
        {"base rate 1", tape(withRate(1)), Outcome::Lasts, TapeBuilder(), 14, 1},
        {"base rate 44150", tape(withRate(44150)), Outcome::Lasts, TapeBuilder(), 14, 44150},
        {"base rate 44151 is ignored", tape(withRate(44151)), Outcome::PlaysAs, atDefaultRate},
        {"base rate 65535 is ignored", tape(withRate(65535)), Outcome::PlaysAs, atDefaultRate},
        {"marker tone, lead 0xFFFF, tail 0", tape(TapeBuilder().origin().marker(0xFFFF, 0).data({0x41})),
         Outcome::Lasts, TapeBuilder(), 65536 + 10 + 10},
        {"marker tone, lead 0xFFFF ms, tail 0, in 0.5 at 44150", tape(at44150(5).marker(0xFFFF, 0).data({0x41})),
         Outcome::Lasts, TapeBuilder(), 2893414 + 10 + 10, 44150},
        {"explicit bits, more spare bits than the chunk has",
         tape(TapeBuilder().origin().explicitBits({0xFF, 0xAA}).explicitBits({9, 0xAA}).data({0x41})),
         Outcome::PlaysAs, TapeBuilder().origin().data({0x41})},
        {"tone 0 in 0.9 at 44150", tape(at44150(9).carrier(0).gap(0).data({0x41})), Outcome::Lasts, TapeBuilder(), 10, 44150},
        {"tone 0 in 0.5 at 44150", tape(at44150(5).carrier(0).gap(0).data({0x41})), Outcome::Lasts, TapeBuilder(), 10, 44150},
        {"tone 0xFFFF in 0.9 at 44150", tape(at44150(9).carrier(0xFFFF).data({0x41})), Outcome::Lasts, TapeBuilder(),
         65536 + 10, 44150},
        {"tone 0xFFFF ms in 0.5 at 44150", tape(at44150(5).carrier(0xFFFF).data({0x41})), Outcome::Lasts, TapeBuilder(),
         2893371 + 10, 44150},
        {"gap 0xFFFF ms in 0.5 at 44150", tape(at44150(5).gap(0xFFFF).data({0x41})), Outcome::Lasts, TapeBuilder(),
         2893371 + 10, 44150},
    };
    for (const Case& c : cases) check(c);
}

TEST_F(HostileTapes, TensOfThousandsOfTinyChunks) {
    TapeBuilder dataBytes, nothingToPlay, emptyTones, otherFamilies;
    dataBytes.origin();
    nothingToPlay.origin();
    emptyTones.origin();
    otherFamilies.origin();
    for (int i = 0; i < 20000; ++i) {
        dataBytes.data({uint8_t(i)});
        nothingToPlay.chunk(0x0104, {}).chunk(uef::kOriginChunk, {}).chunk(uef::kBaseRateChunk, {});
        emptyTones.carrier(0).gap(0);
        otherFamilies.chunk(uint16_t(0x0200 + (i % 0xFD) * 0x100), {uint8_t(i)});
    }
    nothingToPlay.data({0x41});
    emptyTones.data({0x41});
    const Case cases[] = {
        {"20000 one-byte data chunks", tape(dataBytes), Outcome::Lasts, TapeBuilder(), 20000 * 10},
        {"60000 chunks without bits, then a byte", tape(nothingToPlay), Outcome::Lasts, TapeBuilder(), 10},
        {"40000 empty tones, then a byte", tape(emptyTones), Outcome::Lasts, TapeBuilder(), 10},
        {"unknown families only", tape(otherFamilies), Outcome::Lasts, TapeBuilder(), 0},
    };
    for (const Case& c : cases) check(c);
}

// UEF 0.10 tapes with bad values, cut short or damaged, through the archive edition: every bad
// value is ignored (and the measuring pass says so), the rest of the tape plays as if it were
// not there, and nothing before damage is lost.
TEST_F(HostileTapes, UefTenTapesInTheArchiveEdition) {
    edition_ = Edition::Archive;
    auto start = [](uint8_t minor = 10) {
        TapeBuilder tape(minor);
        tape.origin("MakeUEF V2.4.").frequency(1212.5f).security(1, 'P', 'P', {0}).carrier(200).data({0x2A, 'G', 'O'});
        return tape;
    };
    const TapeBuilder good = start().carrier(50).data({1, 2, 3});
    auto around = [&](const Bytes& chunk) {  // the bad chunk between two blocks
        return start().raw(chunk).carrier(50).data({1, 2, 3});
    };
    auto chunk = [](uint16_t id, const Bytes& payload) {
        Bytes bytes = le16(id);
        const Bytes length = le32(uint32_t(payload.size()));
        bytes.insert(bytes.end(), length.begin(), length.end());
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return bytes;
    };
    const Case cases[] = {
        {"0x0113 NaN", tape(around(chunk(0x0113, le32(0x7FC00000)))), Outcome::PlaysAs, good, 0, 0, "0x0113 value nan ignored"},
        {"0x0113 negative", tape(around(chunk(0x0113, floatBytes(-1200)))), Outcome::PlaysAs, good, 0, 0, "ignored"},
        {"0x0113 huge", tape(around(chunk(0x0113, floatBytes(3e38f)))), Outcome::PlaysAs, good, 0, 0, "ignored"},
        {"0x0113 infinite", tape(around(chunk(0x0113, le32(0x7F800000)))), Outcome::PlaysAs, good, 0, 0, "ignored"},
        {"0x0113 zero", tape(around(chunk(0x0113, floatBytes(0)))), Outcome::PlaysAs, good, 0, 0, "ignored"},
        {"0x0113 cut to 2 bytes", tape(around(chunk(0x0113, {0x00, 0x96}))), Outcome::PlaysAs, good, 0, 0,
         "holds 2 bytes, not 4"},
        {"0x0116 NaN", tape(around(chunk(0x0116, le32(0xFFC00000)))), Outcome::PlaysAs, good, 0, 0, "ignored"},
        {"0x0116 negative", tape(around(chunk(0x0116, floatBytes(-2)))), Outcome::PlaysAs, good, 0, 0, "ignored"},
        {"0x0116 ten hours", tape(around(chunk(0x0116, floatBytes(36000)))), Outcome::PlaysAs, good, 0, 0, "ignored"},
        {"0x0117 = 1234", tape(around(chunk(0x0117, le16(1234)))), Outcome::PlaysAs, good, 0, 0,
         "0x0117 value 1234 ignored"},
        {"0x0115 = 400", tape(around(chunk(0x0115, le16(400)))), Outcome::PlaysAs, good, 0, 0, "0x0115 value 400 ignored"},
        {"0x0104 with 0 data bits", tape(around(chunk(0x0104, {0, 'N', 1, 0x41, 0x42}))), Outcome::PlaysAs, good, 0, 0,
         "0 data bits"},
        {"0x0104 with 200 data bits", tape(around(chunk(0x0104, {200, 'E', 1, 0x41}))), Outcome::PlaysAs, good, 0, 0,
         "200 data bits"},
        {"0x0104 with parity letter X", tape(around(chunk(0x0104, {8, 'X', 1, 0x41}))), Outcome::PlaysAs, good, 0, 0,
         "parity letter 'X'"},
        {"0x0104 header cut short", tape(around(chunk(0x0104, {8, 'E'}))), Outcome::PlaysAs, good, 0, 0, "ignored"},
        {"0x0114 whose n exceeds its bytes", tape(start().security(0xFFFFFF, 'W', 'W', {0xAA, 0x55}).carrier(50)),
         Outcome::PlaysAs, start().security(16, 'W', 'W', {0xAA, 0x55}).carrier(50), 0, 0, "declares 16777215 cycles"},
        {"0x0114 with letters other than P and W", tape(start().security(4, 'x', 0, {0x05}).carrier(5)), Outcome::PlaysAs,
         start().security(4, 'W', 'W', {0x05}).carrier(5), 0, 0, "not P or W"},
        {"0x0102 with more unused bits than bits", tape(around(chunk(0x0102, {200, 0xFF}))), Outcome::PlaysAs, good, 0, 0,
         "above 15"},
        {"minor 0x7F plays as 0.10", tape(TapeBuilder(start(0x7F)).chunk(0x0199, {1, 2}).carrier(50).data({1, 2, 3})),
         Outcome::PlaysAs, good, 0, 0, "unknown tape chunk 0x0199"},
        {"major 1", tape(TapeBuilder(10, 1).origin().carrier(50)), Outcome::Refused},
        {"cut inside 0x0104", tape(start().chunkDeclaring(0x0104, 100, {8, 'O', 1, 1, 2, 3})), Outcome::PlaysAs,
         start().definedFormat(8, 'O', 1, {1, 2, 3})},
        {"cut inside 0x0114", tape(start().chunkDeclaring(0x0114, 50, {0xFF, 0, 0, 'P', 'P', 0x0F})), Outcome::PlaysAs,
         start().security(8, 'P', 'W', {0x0F})},
        {"cut inside a float", tape(start().chunkDeclaring(0x0116, 4, {0, 0})), Outcome::PlaysAs, start()},
        {"cut in a chunk header", tape(TapeBuilder(start()).raw({0x16, 0x01, 4})), Outcome::PlaysAs, start()},
        {"gzip stream cut in the middle",
         file([&](const std::string& p) {
             TapeBuilder tape = start();
             for (int i = 0; i < 16; ++i) tape.frequency(1190.0f + float(i)).carrier(20).data(noise(256, uint32_t(i + 1)));
             tape.writeGzip(p);
             Bytes bytes = fileBytes(p);
             bytes.resize(bytes.size() / 2);
             TapeBuilder::writeFile(p, bytes);
         }),
         Outcome::StartsWith, [&] {
             TapeBuilder tape = start();
             for (int i = 0; i < 6; ++i) tape.frequency(1190.0f + float(i)).carrier(20).data(noise(256, uint32_t(i + 1)));
             return tape;
         }()},
    };
    for (const Case& c : cases) check(c);
}

// Many tiny chunks that change state or play nothing: each is stepped over without a stall.
TEST_F(HostileTapes, TensOfThousandsOfTinyUefTenChunks) {
    edition_ = Edition::Archive;
    TapeBuilder states(10), silences(10);
    states.origin();
    silences.origin();
    for (int i = 0; i < 20000; ++i) {
        states.frequency(1100.0f + float(i % 300)).encoding(i % 2 ? 300 : 1200).phase(unsigned(i % 361)).chunk(0x0104, {});
        silences.floatGap(1e-6f).gap(0).carrier(0).security(0, 'P', 'P', {});
    }
    states.frequency(1200).encoding(1200).data({0x41});
    silences.data({0x41});
    // A byte at 1200 baud is 367.5 samples; each tiny gap 0.044 of a sample.
    const struct {
        const char* what;
        const TapeBuilder& tape;
        double samples;
    } cases[] = {
        {"80000 changes of state, then a byte", states, 367.5},
        {"80000 chunks of (almost) no sound, then a byte", silences, 367.5 + 20000 * double(1e-6f) * kSampleRate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool gzip : {false, true}) {
            const std::string path = dir_.file("tiny.uef");
            gzip ? c.tape.writeGzip(path) : c.tape.writePlain(path);
            const Samples samples = play(path, 10000, nullptr, Edition::Archive);
            EXPECT_NEAR(double(samples.size()), c.samples, 1.0);
            checkMeasure(path, false, samples.size(), nullptr);
        }
    }
}

}  // namespace
