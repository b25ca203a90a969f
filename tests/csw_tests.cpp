// CSW recordings as tapes: the reader (versions, compressions, damage), the resampling of the
// pulses by their edges, and the recording through the tape signal, the measuring pass and the
// tape report, on files built byte by byte here.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "deck/tape_report.h"
#include "signal/csw_signal.h"
#include "signal/tape_measure.h"
#include "signal/tape_signal.h"
#include "signal/wave_shape.h"
#include "tape/csw_file.h"
#include "tape_builder.h"

namespace {

// Full level of a square pulse. Expected samples below are written in terms of it, so they follow
// whatever peak the wave shape defines.
constexpr int16_t P = kSquarePeak;

// Pulse lengths as run-length bytes: 1..255 as one byte, others as 0 and 32 bits.
Bytes rle(const std::vector<uint32_t>& pulses) {
    Bytes bytes;
    for (uint32_t pulse : pulses) {
        if (pulse >= 1 && pulse <= 255) {
            bytes.push_back(uint8_t(pulse));
        } else {
            // A zero byte announces a four-byte little-endian length, so 1000 becomes 00 E8 03 00
            // 00. A pulse of length 0 must take this form too and becomes five zero bytes, since a
            // lone 0 would swallow the next four bytes as its length.
            bytes.push_back(0);
            const Bytes length = le32(pulse);
            bytes.insert(bytes.end(), length.begin(), length.end());
        }
    }
    return bytes;
}

Bytes zlibbed(const Bytes& bytes) {
    // compress2 reads size as the room available and writes back the bytes it used. The buffer
    // therefore starts at zlib's worst case and is cut to the real stream afterwards; leftover
    // bytes would read as stray data after the stream.
    uLongf size = compressBound(uLong(bytes.size()));
    Bytes packed(size);
    if (compress2(packed.data(), &size, bytes.data(), uLong(bytes.size()), 9) != Z_OK) throw std::runtime_error("compress");
    packed.resize(size);
    return packed;
}

Bytes magic() { return Bytes(csw::kMagic, csw::kMagic + csw::kMagicBytes); }

// Lays out a version 1 file: magic, major, minor, 16-bit rate, compression, flags, three zero
// bytes, data. The compression byte falls at 0x1B, which one case below patches by offset, so
// changing the order here breaks that case. There is no pulse count in this version.
Bytes version1(uint16_t rate, uint8_t flags, const Bytes& data, uint8_t minor = 1) {
    Bytes b = magic();
    b.push_back(1);
    b.push_back(minor);
    const Bytes r = le16(rate);
    b.insert(b.end(), r.begin(), r.end());
    b.push_back(csw::kRunLength);
    b.push_back(flags);
    b.insert(b.end(), {0, 0, 0});
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Lays out a version 2 file: after the magic come major (0x17), minor, 32-bit rate and pulse
// count, compression (0x21), flags, extension length (0x23), a 16-byte encoder name, the
// extension, then data. Cases below patch or cut at these offsets. The pulse count is written as
// given, so a test can declare a wrong one.
Bytes version2(uint32_t rate, uint32_t pulses, uint8_t compression, uint8_t flags, const Bytes& data,
               const std::string& extension = "", uint8_t minor = 0, const std::string& encoder = "tests") {
    Bytes b = magic();
    b.push_back(2);
    b.push_back(minor);
    for (const Bytes& field : {le32(rate), le32(pulses)}) b.insert(b.end(), field.begin(), field.end());
    b.push_back(compression);
    b.push_back(flags);
    b.push_back(uint8_t(extension.size()));
    // Zero-padded to a fixed 16 bytes. The encoder text must not be longer, because the copy
    // writes straight into this field.
    Bytes name(16, 0);
    std::copy(encoder.begin(), encoder.end(), name.begin());
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), extension.begin(), extension.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Drains the file from its current position. The loop ends alike at a clean end and at damage, so
// callers that care must ask file.damage() afterwards.
std::vector<uint32_t> readPulses(CswFile& file) {
    std::vector<uint32_t> pulses;
    for (uint32_t length; file.nextPulse(length);) pulses.push_back(length);
    return pulses;
}

// Many pulses that deflate to far less than half their size.
std::vector<uint32_t> manyPulses() {
    std::vector<uint32_t> pulses;
    // Every seventh pulse is 300 long and takes the five-byte form; the others cycle through 9, 10
    // and 11 in one byte each. That is 8572 * 5 + 51428 = 94288 run-length bytes in a pattern that
    // repeats every 21 pulses, hence the strong compression.
    for (int i = 0; i < 60000; ++i) pulses.push_back(i % 7 == 0 ? 300 : 9 + i % 3);
    return pulses;
}

Bytes damagedZrle() {
    Bytes packed = zlibbed(rle(manyPulses()));
    // Flips bits in 16 bytes from the middle of the compressed stream. XOR with a nonzero value
    // changes each of them, and the first half stays intact so that a good run of pulses can still
    // be inflated.
    for (size_t i = packed.size() / 2; i < packed.size() / 2 + 16; ++i) packed[i] ^= 0x5A;
    return version2(44100, 60000, csw::kZrle, 0, packed);
}

// Each case goes through the reader, then the measuring pass, then the edition that refuses
// recordings. The calls checked with ASSERT_FALSE return true on failure. A case with an error
// text stops after the failed open and the tape report; the others must also agree on header,
// pulses and warnings.
TEST(CswReader, ReadsEveryVersionAndCompressionAndNamesEveryFault) {
    const std::vector<uint32_t> many = manyPulses();
    const Bytes manyPacked = zlibbed(rle(many));
    ASSERT_GT(rle(many).size(), 2 * manyPacked.size()) << "the fixture inflates to more than twice its size";
    Bytes truncatedZrle = manyPacked;
    // Half the stream has no end marker, so the reader runs out of input before zlib reports the
    // end.
    truncatedZrle.resize(truncatedZrle.size() / 2);
    struct Case {
        const char* what;
        Bytes bytes;
        std::string error;                // non-empty: open fails with this in its text
        std::vector<uint32_t> pulses;     // read before the end (all of them when whole)
        // In cases that fail to open, these and the fields after them are placeholders: the loop
        // continues before comparing them.
        uint8_t major, minor, flags;
        uint32_t rate;
        std::string extension;
        std::string warning;              // the measuring pass warns with this in its text
        bool damaged;
    };
    const Case cases[] = {
        {"CSW 1.01", version1(22050, 1, rle({3, 5, 256, 1})), "", {3, 5, 256, 1}, 1, 1, 1, 22050, "", "", false},
        {"CSW 1.00", version1(44100, 0, rle({7}), 0), "", {7}, 1, 0, 0, 44100, "", "", false},
        {"CSW 2 run-length", version2(44100, 3, csw::kRunLength, 0, rle({2, 1000, 2})), "", {2, 1000, 2}, 2, 0, 0, 44100, "", "", false},
        {"Z-RLE inflating to more than twice its size", version2(96000, 60000, csw::kZrle, 1, manyPacked), "", many, 2, 0, 1, 96000, "", "", false},
        {"2.1 with an extension and flags 4", version2(44100, 2, csw::kRunLength, 4, rle({4, 4}), "ext\x01text", 1), "", {4, 4}, 2, 1, 4, 44100, "ext\x01text", "", false},
        {"a long pulse cut by the end", version2(44100, 2, csw::kRunLength, 0, {5, 0, 0x10, 0x00}), "", {5}, 2, 0, 0, 44100, "", "ends inside the length of a long pulse", false},
        {"a pulse count that disagrees", version2(44100, 7, csw::kRunLength, 0, rle({1, 2, 3})), "", {1, 2, 3}, 2, 0, 0, 44100, "", "declares 7 pulses and the file holds 3", false},
        {"a damaged Z-RLE stream", damagedZrle(), "", {}, 2, 0, 0, 44100, "", "Z-RLE data is damaged", true},
        {"a Z-RLE stream cut short", version2(44100, 60000, csw::kZrle, 0, truncatedZrle), "", {}, 2, 0, 0, 44100, "", "before its stream does", true},
        {"stray bytes after the Z-RLE stream", [&] { Bytes b = version2(44100, 1, csw::kZrle, 0, zlibbed(rle({9}))); b.insert(b.end(), {1, 2, 3}); return b; }(),
         "", {9}, 2, 0, 0, 44100, "", "3 stray bytes", false},
        {"rate 0, version 2", version2(0, 1, csw::kRunLength, 0, rle({1})), "sample rate 0", {}, 0, 0, 0, 0, "", "", false},
        {"rate 0, version 1", version1(0, 0, rle({1})), "sample rate 0", {}, 0, 0, 0, 0, "", "", false},
        {"Z-RLE in version 1", [] { Bytes b = version1(44100, 0, {}); b[0x1B] = csw::kZrle; return b; }(), "version 1 has run-length only", {}, 0, 0, 0, 0, "", "", false},
        {"an unknown compression", version2(44100, 1, 3, 0, rle({1})), "compression 3", {}, 0, 0, 0, 0, "", "", false},
        {"version 3", [] { Bytes b = version2(44100, 1, 1, 0, rle({1})); b[0x17] = 3; return b; }(), "CSW version 3.0 is not supported", {}, 0, 0, 0, 0, "", "", false},
        {"an extension cut by the end", [] { Bytes b = version2(44100, 0, 1, 0, {}); b[0x23] = 40; return b; }(), "extension is cut short", {}, 0, 0, 0, 0, "", "", false},
        {"the header cut short", [] { Bytes b = version2(44100, 1, 1, 0, {}); b.resize(0x21); return b; }(), "cut short", {}, 0, 0, 0, 0, "", "", false},
        {"another file's magic", TapeBuilder().carrier(10).bytes(), "not a CSW file", {}, 0, 0, 0, 0, "", "", false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("tape.csw");
        TapeBuilder::writeFile(path, c.bytes);
        CswFile file;
        std::string error;
        const bool failed = file.open(path.c_str(), error);
        if (!c.error.empty()) {
            EXPECT_TRUE(failed);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            // The tape report calls it no tape, naming the same reason.
            const TapeReport report = examineTape(path, Edition::Archive);
            // Just the files that carry the CSW magic are expected to fail with the reader's
            // reason. The case built as a UEF tape is not, so its report is left unchecked here.
            if (csw::hasMagic(c.bytes.data(), c.bytes.size())) {
                EXPECT_NE(report.failure.find(c.error), std::string::npos) << report.failure;
            }
            continue;
        }
        ASSERT_FALSE(failed) << error;
        EXPECT_EQ(file.header().major, c.major);
        EXPECT_EQ(file.header().minor, c.minor);
        EXPECT_EQ(file.header().flags, c.flags);
        EXPECT_EQ(file.header().rate, c.rate);
        EXPECT_EQ(std::string(file.header().extension.begin(), file.header().extension.end()), c.extension);
        const std::vector<uint32_t> pulses = readPulses(file);
        if (c.damaged) {
            EXPECT_FALSE(file.damage().empty());
            // Deflate data carries its check at the end: what was inflated before zlib saw the
            // damage is played, and the pulses of the undamaged first part are right.
            ASSERT_GE(pulses.size(), 1000u);
            // Both damaged cases are made from manyPulses, so its first 1000 entries are the
            // reference; their own pulses field stays empty. The size assertion above keeps
            // begin() + 1000 inside the vector.
            EXPECT_TRUE(std::equal(pulses.begin(), pulses.begin() + 1000, many.begin()));
        } else {
            EXPECT_TRUE(file.damage().empty()) << file.damage();
            EXPECT_TRUE(pulses == c.pulses) << pulses.size() << " pulses";
        }
        // Again from the start, the same pulses.
        ASSERT_FALSE(file.rewind());
        // Compared with the first reading and not with c.pulses, so the damaged cases are covered
        // too: a second pass must stop at the same pulse.
        EXPECT_TRUE(readPulses(file) == pulses);

        TapeMeasure measure;
        ASSERT_FALSE(measureTape(path.c_str(), Edition::Archive, measure));
        EXPECT_TRUE(measure.recording);
        EXPECT_TRUE(measure.refusal.empty()) << measure.refusal;
        EXPECT_EQ(measure.cswPulses, pulses.size());
        // The totals follow the pulses really read, not the declared count: the file that declares
        // 7 and holds 1, 2, 3 measures as 3 pulses and 6 samples. The uint64_t start value makes
        // the sum 64 bits wide.
        EXPECT_EQ(measure.cswPulseSamples, std::accumulate(pulses.begin(), pulses.end(), uint64_t(0)));
        if (c.warning.empty()) {
            EXPECT_TRUE(measure.warnings.empty()) << measure.warnings.front();
        } else {
            ASSERT_EQ(measure.warnings.size(), 1u);
            EXPECT_NE(measure.warnings[0].find(c.warning), std::string::npos) << measure.warnings[0];
        }
        // The design's edition plays UEF tapes only.
        ASSERT_FALSE(measureTape(path.c_str(), Edition::Design, measure));
        // Measuring a recording for this edition succeeds and fills in a refusal, whereas openTape
        // on the next line fails outright.
        EXPECT_FALSE(measure.refusal.empty());
        EXPECT_TRUE(openTape(path.c_str(), Edition::Design));
        closeTape();
    }
}

// Collects a signal from its current position to its end, where render returns 0. Just the n
// samples returned are taken, because the last block may be short and the rest of the buffer is
// stale.
std::vector<int16_t> renderAll(CswSignal& signal, int block) {
    std::vector<int16_t> all;
    std::vector<int16_t> buffer(static_cast<size_t>(block));
    while (int n = signal.render(buffer.data(), block)) all.insert(all.end(), buffer.begin(), buffer.begin() + n);
    return all;
}

// Each output sample is the time-weighted mean of the levels over it; at 44100 Hz a pulse of n
// samples is n samples of its level.
TEST(CswSignal, ResamplesByThePulseEdges) {
    // Adding 1 before the integer division rounds to nearest for any remainder: 3k gives k, 3k + 1
    // gives k, 3k + 2 gives k + 1.
    const int16_t third = int16_t((P + 1) / 3);  // P / 3 rounded to the nearest
    // Bit 0 of flags set means the first pulse is high, and each pulse turns the level. At 88200
    // Hz an output sample spans two pulse samples, so one high and one low average to 0. At 30000
    // Hz a single pulse sample lasts 1.47 output samples: the first is full, the second is covered
    // for 14100 / 30000 of its time.
    struct Case {
        const char* what;
        uint32_t rate;
        uint8_t flags;
        std::vector<uint32_t> pulses;
        std::vector<int16_t> samples;
    } cases[] = {
        {"44100 Hz: sample for sample", 44100, 1, {3, 2, 1}, {P, P, P, -P, -P, P}},
        {"first pulse low", 44100, 0, {1, 2}, {-P, P, P}},
        {"flags beyond bit 0 change no level", 44100, 0xFE, {1, 1}, {-P, P}},
        {"22050 Hz: each pulse sample twice", 22050, 1, {1, 2}, {P, P, -P, -P, -P, -P}},
        {"88200 Hz: two pulses in one sample", 88200, 1, {1, 1, 2}, {0, P}},
        {"132300 Hz: a third and two thirds", 132300, 1, {1, 2, 3}, {int16_t(-third), P}},
        {"30000 Hz: the end covers part of the last sample", 30000, 1, {1}, {P, int16_t((P * 14100 + 15000) / 30000)}},
        {"a pulse of no length turns the level", 44100, 1, {2, 0, 2}, {P, P, P, P}},
        {"a long pulse", 44100, 1, {1, 600, 1}, [] {
             std::vector<int16_t> s(602, -P);
             s.front() = s.back() = P;
             return s;
         }()},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("tape.csw");
        TapeBuilder::writeFile(path, version2(c.rate, uint32_t(c.pulses.size()), csw::kRunLength, c.flags, rle(c.pulses)));
        CswSignal signal;
        std::string error;
        ASSERT_FALSE(signal.open(path.c_str(), error)) << error;
        // With blocks of 288, the 602 samples of the long pulse case need three blocks, so a pulse
        // has to carry over from one render call to the next.
        const std::vector<int16_t> samples = renderAll(signal, 288);
        EXPECT_TRUE(samples == c.samples) << samples.size() << " samples, first " << (samples.empty() ? 0 : samples[0]);
        const uint64_t length = std::accumulate(c.pulses.begin(), c.pulses.end(), uint64_t(0));
        // The length computed up front must match what is rendered, with a partly covered last
        // sample counted whole: 1 pulse sample at 30000 Hz gives 2.
        EXPECT_EQ(cswOutputSamples(length, c.rate), samples.size());
    }
}

// Any block size, passing over samples and starting again give the very samples of one render;
// the plain tape API plays the recording in the archive edition and the measuring pass counts
// its samples.
TEST(CswSignal, BlocksSkipsRewindAndThePlainApiAgree) {
    TempDir dir;
    const std::string path = dir.file("tape.csw");
    // At 48000 Hz an output sample spans 48000 / 44100 pulse samples, so block ends mostly fall
    // inside a pulse sample. The signal has to keep that fraction between calls for the
    // comparisons below to hold.
    TapeBuilder::writeFile(path, version2(48000, 60000, csw::kZrle, 1, zlibbed(rle(manyPulses()))));
    CswSignal signal;
    std::string error;
    ASSERT_FALSE(signal.open(path.c_str(), error)) << error;
    const std::vector<int16_t> whole = renderAll(signal, 1 << 20);
    // Also guards the tests below, which skip 12345 samples, subtract 3 from the size and compare
    // from sample 1000.
    ASSERT_GT(whole.size(), 100000u);
    for (int block : {1, 7, 288, 4096}) {
        SCOPED_TRACE(block);
        ASSERT_FALSE(signal.rewind());
        EXPECT_TRUE(renderAll(signal, block) == whole);
    }
    for (uint64_t skip : {uint64_t(1), uint64_t(12345), uint64_t(whole.size() - 3), uint64_t(whole.size() + 10)}) {
        SCOPED_TRACE(skip);
        ASSERT_FALSE(signal.rewind());
        // skip returns how many samples it really passed: asked for 10 more than there are, it
        // returns the whole length and nothing is left to render.
        EXPECT_EQ(signal.skip(skip), std::min<uint64_t>(skip, whole.size()));
        const std::vector<int16_t> rest = renderAll(signal, 288);
        EXPECT_TRUE(std::equal(rest.begin(), rest.end(), whole.begin() + std::min<uint64_t>(skip, whole.size())));
        // Needed beside the comparison above, which covers just as many samples as rest holds and
        // would pass for an empty one.
        EXPECT_EQ(rest.size(), whole.size() - std::min<uint64_t>(skip, whole.size()));
    }

    ASSERT_FALSE(openTape(path.c_str(), Edition::Archive));
    // Called before anything is rendered. After the whole tape has played, rewindTape must bring
    // it back to sample 0, which the skip of 1000 and the comparison from whole's sample 1000
    // confirm.
    ASSERT_FALSE(keepTapeStart());
    std::vector<int16_t> played, buffer(288);
    while (int n = render(buffer.data(), 288)) played.insert(played.end(), buffer.begin(), buffer.begin() + n);
    EXPECT_TRUE(played == whole);
    ASSERT_FALSE(rewindTape());
    EXPECT_EQ(skipSamples(1000), 1000u);
    ASSERT_EQ(render(buffer.data(), 288), 288);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), whole.begin() + 1000));
    closeTape();
    EXPECT_EQ(render(buffer.data(), 288), 0) << "closed";

    TapeMeasure measure;
    ASSERT_FALSE(measureTape(path.c_str(), Edition::Archive, measure));
    EXPECT_EQ(measure.totalSamples, whole.size());
    const TapeReport report = examineTape(path, Edition::Archive);
    EXPECT_TRUE(report.failure.empty()) << report.failure;
    EXPECT_TRUE(report.refusal.empty()) << report.refusal;
    EXPECT_TRUE(report.recording);
    EXPECT_EQ(report.totalSamples, whole.size());
    EXPECT_EQ(report.cswPulses, 60000u);
    // The name version2 writes by default, read back without the zero padding of its field.
    EXPECT_EQ(report.csw.encoder, "tests");
}

// A recording leaves the UEF engines' state alone: a UEF tape after it plays as it would have
// right after the tape before the recording.
TEST(CswSignal, AUefTapeAfterARecordingPlaysAsItself) {
    TempDir dir;
    const std::string recording = dir.file("tape.csw"), uefTape = dir.file("tape.uef");
    TapeBuilder::writeFile(recording, version2(44100, 3, csw::kRunLength, 1, rle({3, 4, 5})));
    TapeBuilder(10).carrier(100).data({1, 2, 3}).writePlain(uefTape);  // the exact engine starts afresh
    // Opens, plays to the end and closes, so each call is a complete play. The open is checked
    // with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    const auto playAll = [](const std::string& path) {
        std::vector<int16_t> all, buffer(288);
        EXPECT_FALSE(openTape(path.c_str(), Edition::Archive));
        while (int n = render(buffer.data(), 288)) all.insert(all.end(), buffer.begin(), buffer.begin() + n);
        closeTape();
        return all;
    };
    // This result is dropped: the play may start from state left by an earlier tape. The next one
    // follows a play of the same tape and serves as the reference.
    playAll(uefTape);
    const std::vector<int16_t> again = playAll(uefTape);
    // Shows that the tape repeats itself with no recording in between, so a difference in the last
    // check points to the recording.
    EXPECT_TRUE(playAll(uefTape) == again) << "control";
    // At 44100 Hz pulse samples map one to one: 3 + 4 + 5 = 12.
    EXPECT_EQ(playAll(recording).size(), 12u);
    EXPECT_TRUE(playAll(uefTape) == again);
}

}  // namespace
