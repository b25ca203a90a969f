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
#include "signal/tape_signal.h"
#include "tape_builder.h"

namespace {

using Samples = std::vector<int16_t>;

constexpr size_t kNoTape = SIZE_MAX;

// Every sample of the tape at path, rendered in blocks as the player asks for them; kNoTape
// (and no samples) when the tape is refused. Fails the test if the tape has not ended after cap
// samples, or if it does not stay ended.
Samples play(const std::string& path, size_t cap, bool* refused = nullptr) {
    tapeSignal.phase = kBitPeriod;  // the first sample fetches a bit, as on a fresh load
    Samples samples;
    int16_t block[kBlockSamples];
    const bool failed = openTape(path.c_str());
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
                                      ? play(referencePath(c.reference), 50'000'000)
                                      : Samples();
        const double expectedLength = c.outcome == Outcome::Lasts ? periodsInSamples(c.periods, c.rate) : 0;
        const size_t cap = size_t(expectedLength) + reference.size() * 2 + 1'000'000;

        bool refused = false;
        const Samples samples = play(path, cap, &refused);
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

    // A refused file leaves the reader ready for the next tape.
    void expectTheReaderStillWorks() {
        EXPECT_EQ(play(referencePath(TapeBuilder().origin().carrier(3)), 1000).size(), 148u);
    }

    TempDir dir_;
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

}  // namespace
