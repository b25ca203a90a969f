// The archive edition's plug-in as the player sees it: true lengths from the measuring pass,
// titles from the tape, and seeking, driven through the fake player (fake_player.h). Also built
// with ThreadSanitizer by test.sh: the player's thread measures and seeks while the decode
// thread renders.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "deck/aided_changes.h"
#include "deck/catalogue.h"
#include "deck/loading_aids.h"
#include "deck/tape_report.h"
#include "deck/text.h"
#include "fake_player.h"
#include "long_tape.h"
#include "platform/settings_file.h"
#include "plugin/archive_boxes.h"
#include "plugin/archive_settings.h"
#include "plugin/module_record.h"
#include "plugin/playback.h"
#include "plugin_tapes.h"
#include "run_program.h"
#include "signal/tape_measure.h"
#include "signal/wave_shape.h"

namespace {

// The length `cassabel info` gives the tape: floor(samples * 1000 / 44100).
int infoLengthMs(const std::string& path) {
    // A failed examination only records a test failure here and the function goes on, so the path
    // printed with it tells which tape was at fault.
    const TapeReport report = examineTape(path, Edition::Archive);
    EXPECT_TRUE(report.failure.empty() && report.refusal.empty()) << path;
    // Multiplying before dividing keeps the milliseconds, and the division cuts down: 44144
    // samples are 1000.998 ms and give 1000. Every expected length in these tests goes through
    // this cut, so a rounded length would differ by one now and then.
    return int(report.totalSamples * 1000 / kSampleRate);
}

// The sample a seek to timeMs must land on, cut down like the lengths: 4321 ms is sample 190556
// (190556.1), 2 ms is sample 88. The time is widened first, because a 32-bit int product would
// overflow beyond about 48 seconds.
uint64_t sampleAt(int timeMs) { return uint64_t(timeMs) * kSampleRate / 1000; }

// Builds a short playable tape around the title chunk; the carrier and the three data bytes give
// it a length above zero, which the file information test asks of every real tape.
TapeBuilder titledTape(const std::string& title) {
    TapeBuilder tape(10);
    Bytes text(title.begin(), title.end());
    // The closing zero belongs to the chunk's payload: text is read up to the first zero byte.
    text.push_back(0);
    tape.origin("MakeUEF V2.4").chunk(uef::kShortTitleChunk, text).carrier(200).data({1, 2, 3});
    return tape;
}

// Adds to the common player fixture a way to park the decode thread at a known block, which is
// what makes the seek tests repeatable.
class ArchivePlayerTest : public PlayerTest {
protected:
    // Waits until the decode thread has made `writes` writes and been refused room since.
    static bool writesReach(int writes) {
        // The limit is a total of writes, not a number of further ones, so callers that want 30
        // more blocks pass the old total plus 30. It must not lie below what was already written,
        // since the wait below asks for an equal count.
        player->blockLimit = writes;
        // The count alone could be seen just before another write. A refusal after the last write
        // shows that the thread has run into the limit, so the written samples stay put until the
        // test raises the limit or seeks.
        return player->waitFor([&] { return int(player->writeBytes.size()) == writes && player->refusalsSinceWrite > 0; });
    }
};

// Checks the record through which a player finds the plug-in. The function pointers are compared
// with the very functions the other tests call directly, so those tests exercise what a player
// would reach through the record.
TEST(ArchiveRecord, IsSeekable) {
    In_Module* module = winampGetInModule2();
    EXPECT_STREQ(module->description, "Cassabel v0.9 archive edition (UEF 0.10)");
    EXPECT_EQ(module->is_seekable, 1);
    // The list is pairs of extension and description, each ended by a zero, and an empty entry
    // ends it. A string comparison would stop after the first "UEF", so the whole array is
    // compared, its sizeof taking in the literal's own closing zero.
    const char extensions[] = "UEF\0UEF Tape Image (*.UEF)\0CSW\0CSW Recording (*.CSW)\0";  // and the literal's zero
    EXPECT_EQ(std::memcmp(module->FileExtensions, extensions, sizeof extensions), 0);
    EXPECT_EQ(module->SetOutputTime, &SetOutputTime);
    EXPECT_EQ(module->GetLength, &GetLength);
    EXPECT_EQ(module->GetFileInfo, &GetFileInfo);
}

// Asks for files that are not being played: the title is the tape's short title when that has
// something to show and the file's name otherwise, and a file that cannot be played reports -1000
// instead of a length.
TEST_F(ArchivePlayerTest, FileInfoGivesInfosLengthAndTheTapesTitle) {
    TapeBuilder::writeFile(dir.file("text.uef"), {'h', 'e', 'l', 'l', 'o', '\n'});
    struct Case {
        const char* what;
        std::string file;
        const char* title;
        bool tape;  // the length is info's; otherwise -1000
    };
    // The files are written while this array is built. In the control byte case the escape and the
    // 0x01 each become a question mark while the printable "[2J" between them stays, hence
    // "A?[2JB?". A title of spaces counts as none and falls back to the file name.
    const Case cases[] = {
        {"UEF 0.9 tape of files", write("Files.uef", longTape(1, 3)), "Files.uef", true},
        {"UEF 0.10 tape, compressed", write("Hq.uef", archiveTape(6), true), "Hq.uef", true},
        {"short title chunk", write("titled.uef", titledTape("Kingdom of Klein")), "Kingdom of Klein", true},
        {"short title of spaces", write("blank.uef", titledTape("   ")), "blank.uef", true},
        {"short title with control bytes", write("odd.uef", titledTape("A\x1b[2JB\x01")), "A?[2JB?", true},
        {"a major version the edition refuses", write("major.uef", TapeBuilder(0, 1).origin().carrier(30)),
         "major.uef", false},
        {"not a UEF file", dir.file("text.uef"), "text.uef", false},
        {"missing file", dir.file("missing.uef"), "missing.uef", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char title[400];
        // The filler makes a title left unwritten, or written without its closing zero, differ
        // from the expected text.
        std::memset(title, '#', sizeof title);
        // A start value that is neither -1000 nor a length these tapes are expected to have, so a
        // length that was never stored fails the comparison below.
        int lengthMs = 12345;
        GetFileInfo(c.file.c_str(), title, &lengthMs);
        EXPECT_STREQ(title, c.title);
        EXPECT_EQ(lengthMs, c.tape ? infoLengthMs(c.file) : -1000);
        if (c.tape) {
            EXPECT_GT(lengthMs, 0);
        }
    }
    const std::string longTitle(300, 't');
    char title[400];
    std::memset(title, '#', sizeof title);
    // Also covers a caller that wants the title alone: the length pointer is null.
    GetFileInfo(write("long-title.uef", titledTape(longTitle)).c_str(), title, nullptr);
    // The buffer's size is not passed to GetFileInfo, so the plug-in has to bound what it writes
    // by itself. Of the 300 letters it may show 256 to 259, and they must be the first ones,
    // unaltered.
    const size_t shown = std::strlen(title);
    EXPECT_GE(shown, 256u) << "as much as info shows";
    EXPECT_LE(shown, 259u);
    EXPECT_EQ(std::string(title), longTitle.substr(0, shown));
    // The zero sits at index shown, so the untouched filler has to begin one byte later and reach
    // the end of the buffer.
    for (size_t i = shown + 1; i < sizeof title; ++i) ASSERT_EQ(title[i], '#') << "written at " << i;
}

// A CSW recording plays as the tape signal renders it, with info's length, and seeks.
TEST_F(ArchivePlayerTest, PlaysACswRecordingWithItsLengthAndSeeks) {
    Bytes recording(reinterpret_cast<const uint8_t*>("Compressed Square Wave\x1a"),
                    reinterpret_cast<const uint8_t*>("Compressed Square Wave\x1a") + 23);
    // From here the version 2 header is put together field by field: 23 bytes of magic, 2 of
    // version, 8 of rate and pulse count, 3 of compression, flags and extension length, and 16 of
    // encoder make 52, which is 0x34, where the pulses start when there is no extension.
    recording.insert(recording.end(), {2, 0});
    Bytes pulses;
    // Two pulses make a cycle, so 9 samples at 48 kHz sound at about 2667 Hz and 18 at about 1333
    // Hz. Each group of 600 pulses lasts 400 * 9 + 200 * 18 = 7200 samples, or 0.15 s; 66 groups
    // and a last 400 short pulses come to 478800 samples, about 9.98 s.
    for (int i = 0; i < 40000; ++i) pulses.push_back(i % 600 < 400 ? 9 : 18);  // 48 kHz: 2f and f tones
    // All lengths are below 256, so each pulse takes one byte and the number of bytes is also the
    // pulse count the header declares.
    for (const Bytes& field : {le32(48000), le32(uint32_t(pulses.size()))}) recording.insert(recording.end(), field.begin(), field.end());
    // Run-length compression, flags with bit 0 set so that the first pulse is high, and an
    // extension of length zero.
    recording.insert(recording.end(), {1, 1, 0});
    // Sixteen zero bytes fill the encoder field; without them the first pulses would be taken for
    // its text.
    recording.resize(recording.size() + 16, 0);
    recording.insert(recording.end(), pulses.begin(), pulses.end());
    const std::string path = dir.file("Rec.csw");
    TapeBuilder::writeFile(path, recording);
    const std::vector<int16_t> full = renderTape(path);
    // At 44100 samples a second the recording renders to about 439900 samples. More than five
    // seconds are needed for the seek to 3000 ms to land well inside it.
    ASSERT_GT(full.size(), 44100u * 5);

    char title[300];
    int lengthMs = 0;
    GetFileInfo(path.c_str(), title, &lengthMs);
    EXPECT_STREQ(title, "Rec.csw");
    EXPECT_EQ(lengthMs, infoLengthMs(path));
    // With no room for a single block the decode thread cannot run ahead while the length is
    // checked; writesReach then lets exactly ten blocks through.
    player->blockLimit = 0;
    ASSERT_EQ(Play(path.c_str()), 0);
    EXPECT_EQ(GetLength(), lengthMs);
    ASSERT_TRUE(writesReach(10));
    // Taken before the seek, so that the wait recognises the flush this seek causes and not an
    // earlier one.
    const size_t flushesBefore = player->flushes.size();
    SetOutputTime(3000);
    // Waiting for the flush before the limit is lifted keeps blocks from the old position out of
    // the samples compared below.
    ASSERT_TRUE(player->waitFor([&] { return player->flushes.size() > flushesBefore && player->refusalsSinceWrite > 1; }));
    player->blockLimit = 1 << 30;
    // Tells the plug-in that the output has played everything. Once the last block is written the
    // decode thread can then see the output as drained and post the end of the stream.
    player->playing = 0;
    EXPECT_TRUE(player->waitFor([] { return player->endOfStreamPosts == 1; }));
    Stop();
    player->playing = 1;
    std::lock_guard<std::mutex> lock(player->mutex);
    // Each flush is kept as a pair: the time asked for, and how many samples had been written by
    // then. The second is therefore the index of the first sample after the seek.
    const size_t from = player->flushes.back().second;
    const std::vector<int16_t> after(player->written.begin() + std::ptrdiff_t(from), player->written.end());
    // The seek skips 132300 samples (3000 ms), so exactly the rest must follow. Checking the count
    // as well as the values catches a play that stops early, which a comparison of the shorter run
    // alone would pass.
    EXPECT_EQ(after.size(), full.size() - sampleAt(3000)) << "from the seek to the end";
    EXPECT_TRUE(std::equal(after.begin(), after.end(), full.begin() + std::ptrdiff_t(sampleAt(3000))));
}

// The player asks for other files' lengths while a tape plays: the measuring pass on its thread
// must not disturb the decode thread, whose samples stay those of a full play.
TEST_F(ArchivePlayerTest, LengthsWhilePlayingLeaveThePlayAlone) {
    const std::string path = write("Hq.uef", archiveTape(20), true);
    const std::string other = write("Files.uef", longTape(1, 2));
    const std::vector<int16_t> full = renderTape(path);
    const int otherMs = infoLengthMs(other);
    // Holds the play before its first block, so the lengths are compared while the decode thread
    // is surely still at work.
    player->blockLimit = 0;
    ASSERT_EQ(Play(path.c_str()), 0);
    EXPECT_EQ(GetLength(), infoLengthMs(path));
    char title[300];
    int lengthMs = 0;
    // A null path asks about the tape being played.
    GetFileInfo(nullptr, title, &lengthMs);
    EXPECT_STREQ(title, "Hq.uef");
    EXPECT_EQ(lengthMs, GetLength());

    player->blockLimit = 1 << 30;
    // Keeps measuring for as long as samples are being written. The product reaches the full size
    // with the last block even when that one is partly filled, so the loop ends only when the play
    // is complete.
    while (player->writes() * kBlockSamples < full.size()) {
        GetFileInfo(other.c_str(), nullptr, &lengthMs);
        ASSERT_EQ(lengthMs, otherMs);
        // Measures the very file the decode thread is reading, the case in which a reader shared
        // by the two threads would show.
        GetFileInfo(path.c_str(), nullptr, &lengthMs);
        ASSERT_EQ(lengthMs, GetLength());
    }
    Stop();
    std::lock_guard<std::mutex> lock(player->mutex);
    // Compares the whole play, so samples lost, repeated or altered by a measuring pass anywhere
    // in it would show.
    EXPECT_TRUE(player->written == full);
}

// After SetOutputTime(t) the output is flushed to t and the samples from there are those of a
// full play from sample floor(t * 44100 / 1000); the time stamps follow.
TEST_F(ArchivePlayerTest, SeekPlaysTheSamplesOfAFullPlayFromThatTime) {
    struct Case {
        const char* what;
        TapeBuilder tape;
        bool gzip;
    };
    // Two ways of producing the sound are covered, one tape for each, and with them one compressed
    // and one plain file.
    const Case cases[] = {
        {"UEF 0.9 tape by the design's interpreter", longTape(1, 3), true},
        {"UEF 0.10 tape by the exact engine", archiveTape(12), false},
    };
    constexpr int kBlocksAfter = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The player is shared by all cases; its recorded writes and flushes must start empty
        // because the counts below are totals.
        forgetCalls();
        const std::string path = write("tape.uef", c.tape, c.gzip);
        const std::vector<int16_t> full = renderTape(path);
        player->blockLimit = 0;
        ASSERT_EQ(Play(path.c_str()), 0);
        const int length = GetLength();
        // The longest fixed seek goes to 4321 ms and 30 blocks are expected after it, so a shorter
        // tape would run out before the limit is reached.
        ASSERT_GT(length, 5000);
        int writes = 10;
        // Starts the seeks from a position other than zero, with the decode thread parked at its
        // limit.
        ASSERT_TRUE(writesReach(writes));
        // Forward, back, back to the very start, forward again from there, and near the end.
        const int times[] = {4321, 1007, 0, 2, length - 30};
        for (int t : times) {
            SCOPED_TRACE("seek to " + std::to_string(t) + " ms");
            const size_t flushesBefore = player->flushes.size();
            SetOutputTime(t);
            // The answer has to be the requested time at once, whether or not the decode thread
            // has taken up the seek; otherwise a player's position display would jump back for a
            // moment.
            EXPECT_EQ(GetOutputTime(), t) << "while the seek waits";
            ASSERT_TRUE(player->waitFor([&] { return player->flushes.size() > flushesBefore && player->refusalsSinceWrite > 1; }));
            // Raises the total by the blocks wanted after this seek; what was written before it
            // stays counted.
            writes += kBlocksAfter;
            // The last seek leaves 30 ms, about 1323 samples, too few for another 30 blocks, so
            // waiting for a write count would never succeed. There the limit is lifted and the
            // wait is for the thread to begin asking whether the output still plays, which it does
            // once the tape has run out.
            if (t < length - 100) {
                ASSERT_TRUE(writesReach(writes));
            } else {
                player->blockLimit = 1 << 30;
                ASSERT_TRUE(player->waitFor([] { return player->isPlayingCalls > 2; }));
            }
            // The decode thread is still alive here, merely parked or draining, so its records are
            // read under the lock.
            std::lock_guard<std::mutex> lock(player->mutex);
            // One seek makes exactly one flush; a second would cut off samples already handed to
            // the output.
            ASSERT_EQ(player->flushes.size(), flushesBefore + 1);
            EXPECT_EQ(player->flushes.back().first, t);
            const size_t from = player->flushes.back().second;
            const std::vector<int16_t> after(player->written.begin() + std::ptrdiff_t(from), player->written.end());
            const uint64_t at = sampleAt(t);
            // An assertion that ends the test, because the comparison below would otherwise read
            // beyond the end of the full play.
            ASSERT_LE(at + after.size(), full.size());
            EXPECT_TRUE(std::equal(after.begin(), after.end(), full.begin() + std::ptrdiff_t(at)));
            if (t >= length - 100) {
                EXPECT_EQ(at + after.size(), full.size()) << "plays to the end";
            }
            // The block written first after the seek is stamped with its own time.
            const size_t block = player->saTimes.size() - (after.size() + kBlockSamples - 1) / kBlockSamples;
            // The stamp comes from the sample, so it is cut down twice: a seek to 4321 ms starts
            // at sample 190556, which is 4320.998 ms and is stamped 4320, although the flush was
            // given 4321. The block is found by counting back the blocks written since the flush,
            // a partly filled last one counting as a whole.
            EXPECT_EQ(player->saTimes[block], int(at * 1000 / kSampleRate));
            writes = int(player->writeBytes.size());
        }
        // Until now the output claimed to be still playing, which kept the thread alive after the
        // last block; this lets it finish.
        player->playing = 0;
        EXPECT_TRUE(player->waitFor([] { return player->endOfStreamPosts == 1; }));
        Stop();
        // Checked again after Stop, which must not post a second end.
        EXPECT_EQ(player->endOfStreamPosts, 1);
        player->playing = 1;
    }
}

// A time beyond the tape is a valid request that leaves nothing to play. It is tried on a thread
// in the middle of the tape and on one that has written everything and waits for the output to
// drain.
TEST_F(ArchivePlayerTest, SeekPastTheEndEndsThePlay) {
    for (bool whileDraining : {false, true}) {
        SCOPED_TRACE(whileDraining ? "after the tape has ended" : "in the middle");
        forgetCalls();
        const std::string path = write("tape.uef", archiveTape(3));
        // The round before left this at 0; the output has to count as playing again, or the
        // draining case could end before the seek arrives.
        player->playing = 1;
        // Either stops the thread after five blocks, in the middle of the tape, or gives it room
        // to run to the end.
        player->blockLimit = whileDraining ? 1 << 30 : 5;
        ASSERT_EQ(Play(path.c_str()), 0);
        const int length = GetLength();
        if (whileDraining)
            ASSERT_TRUE(player->waitFor([] { return player->isPlayingCalls > 2; }));
        else
            ASSERT_TRUE(writesReach(5));
        const size_t writes = player->writes();
        SetOutputTime(length + 5000);
        // The flush shows that the seek has been taken up, so blocks that were refused earlier can
        // no longer slip through.
        ASSERT_TRUE(player->waitFor([] { return !player->flushes.empty(); }));
        // Room is given only now: if the thread still had samples to play after the seek it would
        // write them, and the unchanged count of writes below would fail.
        player->blockLimit = 1 << 30;
        player->playing = 0;
        ASSERT_TRUE(player->waitFor([] { return player->endOfStreamPosts > 0; }));
        Stop();
        EXPECT_EQ(player->writes(), writes) << "nothing after the end";
        EXPECT_EQ(player->endOfStreamPosts, 1);
        // The flush gets the requested time as it is, not cut to the tape's length.
        EXPECT_EQ(player->flushes[0].first, length + 5000);
    }
}

// A seek that arrives while a tape has played out and its end was posted back to the start:
// the same thread plays again from there.
TEST_F(ArchivePlayerTest, SeekBackWhileTheOutputDrainsPlaysOnFromThere) {
    const std::string path = write("tape.uef", longTape(1, 1));
    const std::vector<int16_t> full = renderTape(path);
    // Keeps the thread in its wait for the output to drain; with 0 it would post the end and leave
    // nothing to seek.
    player->playing = 1;
    ASSERT_EQ(Play(path.c_str()), 0);
    // All samples written and the output asked more than twice whether it plays: the thread has
    // reached the drain wait.
    ASSERT_TRUE(player->waitFor([&] { return player->written.size() == full.size() && player->isPlayingCalls > 2; }));
    SetOutputTime(1000);
    // The flush does not remove earlier samples from the record, so it holds one full play and
    // then a second one without its first 44100 samples.
    ASSERT_TRUE(player->waitFor([&] { return player->written.size() == 2 * full.size() - sampleAt(1000); }));
    Stop();
    std::lock_guard<std::mutex> lock(player->mutex);
    EXPECT_TRUE(std::equal(full.begin() + std::ptrdiff_t(sampleAt(1000)), full.end(), player->written.begin() + std::ptrdiff_t(full.size())));
}

// The player's thread seeks, pauses and stops while the decode thread renders and seeks: every
// call returns, nothing is written after Stop, and the next play starts from its start.
TEST_F(ArchivePlayerTest, SeeksPausesAndStopsRacingEachOther) {
    const std::string path = write("tape.uef", archiveTape(8), true);
    const std::vector<int16_t> full = renderTape(path);
    const int length = infoLengthMs(path);
    // A fixed seed gives the same choices on every run; only the timing between the threads
    // varies.
    uint32_t seed = 99;
    // A linear congruential generator in unsigned arithmetic, which wraps by definition. Its
    // lowest bits repeat after very few steps, so eight are dropped; what remains is below 2^24,
    // fits an int without a sign, and gives 0 to below - 1. The argument must be greater than
    // zero.
    const auto next = [&](int below) { return int((seed = seed * 1103515245u + 12345u) >> 8) % below; };
    for (int round = 0; round < 40; ++round) {
        forgetCalls();
        // Half of the rounds run without a limit (-1, with which the last play below reaches its
        // end); the others stop at 0 to 39 blocks, so that Stop also meets a thread waiting for
        // room.
        player->blockLimit = next(2) ? -1 : next(40);
        ASSERT_EQ(Play(path.c_str()), 0);
        for (int call = next(6); call > 0; --call) {
            switch (next(4)) {
            // Up to two seconds past the end, so seeks that leave nothing to play are part of the
            // mix.
            case 0: SetOutputTime(next(length + 2000)); break;
            case 1: Pause(); break;
            case 2: UnPause(); break;
            default: std::this_thread::sleep_for(std::chrono::microseconds(next(3000))); break;
            }
        }
        // May come while paused, with a seek pending, or before the first block; it must return in
        // each of these states.
        Stop();
        const size_t written = player->writes();
        // Gives a thread that outlived Stop the time to write once more, which the comparison then
        // shows.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(player->writes(), written) << "written after Stop";
    }
    // A last undisturbed play: a seek or a pause left over from the rounds would make it differ
    // from the full rendering.
    forgetCalls();
    player->blockLimit = -1;
    player->playing = 0;
    ASSERT_EQ(Play(path.c_str()), 0);
    ASSERT_TRUE(player->waitFor([] { return player->endOfStreamPosts > 0; }));
    Stop();
    EXPECT_TRUE(player->written == full);
}

// --- Loading aids and the information box ---------------------------------------------------

// The samples the command line plays for the tape with aids: the copy it writes (as prepareTape
// writes it, from info's measuring pass), played by this edition.
std::vector<int16_t> renderAided(const std::string& path, const LoadingAids& aids, uint64_t& total) {
    const TapeReport report = examineTape(path, Edition::Archive);
    EXPECT_TRUE(report.times.has_value());
    AidedTape copy;
    std::string error;
    // make returns true on failure, like the other operations here, hence the negative expectation
    // with the error text.
    EXPECT_FALSE(copy.make(path, *report.times, aids, true, error)) << error;
    // The aided tape's length goes out through the parameter, so callers can check the reported
    // length apart from the number of samples rendered.
    total = copy.times().totalSamples;
    return renderTape(copy.path());
}

// Sets three of the fields; the pause between files keeps its default.
LoadingAids aidsOf(ParityRule parity, double carrierMin, unsigned stretch) {
    LoadingAids aids;
    aids.parity = parity;
    aids.carrierMin = carrierMin;
    aids.carrierStretch = stretch;
    return aids;
}

// The seconds are compared exactly, without a tolerance, so the round trip below has to give back
// the same double to the last bit.
bool sameAids(const LoadingAids& a, const LoadingAids& b) {
    return a.parity == b.parity && a.carrierMin == b.carrierMin && a.carrierStretch == b.carrierStretch &&
           a.pauseBetweenFiles == b.pauseBetweenFiles;
}

// Each value of the settings file that is not one of its own is its default; what the box
// writes reads back as the same aids.
TEST(ArchiveSettings, ValuesOutsideTheirOwnAreTheDefaults) {
    using Values = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        Values values;
        LoadingAids aids;
    };
    const LoadingAids none;
    // Each setting is judged alone: in the last case the unreadable minimum becomes 0 while parity
    // and stretch hold. The limits are tried from both sides, 60 accepted and 60.5 refused. The
    // parity with a zero byte inside is built with its length, since a plain literal would end at
    // that zero, and "\x02" is the byte 2, not the digit.
    const Case cases[] = {
        {"no file", {}, none},
        {"every value", {{"parity", "swap"}, {"carrier_min", "0.3"}, {"carrier_stretch", "4"}}, aidsOf(ParityRule::Swap, 0.3, 4)},
        {"keep, whole seconds", {{"parity", "keep"}, {"carrier_min", "2"}}, aidsOf(ParityRule::Keep, 2, 1)},
        {"the longest minimum", {{"carrier_min", "60"}}, aidsOf(ParityRule::Auto, 60, 1)},
        {"words it does not know", {{"parity", "Swap"}, {"carrier_min", "much"}, {"carrier_stretch", "two"}}, none},
        {"out of range", {{"carrier_min", "60.5"}, {"carrier_stretch", "9"}}, none},
        {"stretch 0", {{"carrier_stretch", "0"}}, none},
        {"signs and exponents", {{"carrier_min", "-1"}, {"carrier_stretch", "+2"}}, none},
        {"an exponent", {{"carrier_min", "1e1"}}, none},
        {"not a number", {{"carrier_min", "nan"}}, none},
        {"infinite", {{"carrier_min", "inf"}}, none},
        {"two points", {{"carrier_min", "0.3.1"}}, none},
        {"a point alone", {{"carrier_min", "."}}, none},
        {"binary bytes", {{"parity", std::string("sw\0ap", 5)}, {"carrier_stretch", "\x02"}}, none},
        {"one bad value among good ones", {{"parity", "keep"}, {"carrier_min", "x"}, {"carrier_stretch", "3"}},
         aidsOf(ParityRule::Keep, 0, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stands in for the settings file; a key the case does not name is answered with an empty
        // string.
        const LoadingAids aids = aidsFromSettings([&](const char* key) {
            const auto it = c.values.find(key);
            return it == c.values.end() ? std::string() : it->second;
        });
        EXPECT_TRUE(sameAids(aids, c.aids)) << aids.summary();
    }
    // Values that are hard to write as text: 0.1 + 0.2 is 0.30000000000000004 and needs 17
    // significant digits, and 1e-5 must come out as plain digits because the reader refuses
    // exponents, as the cases above show.
    for (const LoadingAids& aids : {none, aidsOf(ParityRule::Swap, 0.1234567891, 8), aidsOf(ParityRule::Keep, 1e-5, 2),
                                    aidsOf(ParityRule::Auto, 59.999999, 1), aidsOf(ParityRule::Auto, 0.1 + 0.2, 3)}) {
        Values written;
        for (const auto& [key, text] : settingsOf(aids)) written[key] = text;
        const LoadingAids read = aidsFromSettings([&](const char* key) { return written[key]; });
        EXPECT_TRUE(sameAids(read, aids)) << aids.summary() << " read back as " << read.summary();
    }
    struct Wave {
        const char* text;
        bool square;
    };
    // The word has to match as a whole and in its case: "squares" would catch a comparison of the
    // beginning only, "Square" one that ignores case. The lookup answers the key "wave" and no
    // other.
    for (const Wave& w : {Wave{"square", true}, Wave{"sine", false}, Wave{"", false}, Wave{"Square", false},
                          Wave{"squares", false}, Wave{"1", false}})
        EXPECT_EQ(squareFromSettings([&](const char* key) { return std::string(key) == "wave" ? w.text : ""; }), w.square)
            << w.text;
}

// The module on POSIX systems is the command line's: no file beside it changes what it plays,
// and Init leaves it playing tapes as written.
TEST(ArchiveSettings, InitReadsNoFileOnPosixSystems) {
    EXPECT_EQ(platform::settingsPath(), "");
    // Values other than the defaults are set first, so that the checks after Init show it really
    // put the defaults back.
    setPlayAids(aidsOf(ParityRule::Swap, 1, 2));
    setPlaySquareWave(true);
    Init();
    EXPECT_TRUE(sameAids(playAids(), LoadingAids()));
    EXPECT_FALSE(playSquareWave());
}

// A play with the aids of the settings plays the samples the command line plays with the same
// options; its length is the aided tape's. No aids: the tape as written.
TEST_F(ArchivePlayerTest, AidsPlayTheCommandLinesSamples) {
    const std::string path = write("boxes.uef", boxesTape(), true);
    const std::vector<int16_t> plain = renderTape(path);
    struct Case {
        const char* what;
        LoadingAids aids;
        bool square;  // --wave square
    };
    const Case cases[] = {
        {"carrier stretch", aidsOf(ParityRule::Auto, 0, 2), false},
        {"carrier minimum", aidsOf(ParityRule::Auto, 1.5, 1), false},
        {"parity kept as written", aidsOf(ParityRule::Keep, 0, 1), false},
        {"all of them", aidsOf(ParityRule::Swap, 0.5, 3), false},
        {"all of them, square wave", aidsOf(ParityRule::Swap, 0.5, 3), true},
        {"square wave alone", LoadingAids(), true},
        {"none", LoadingAids(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forgetCalls();
        uint64_t total = 0;
        // The expected samples come from rendering the rewritten copy, independently of the play
        // under test; without aids that rewrite the tape they are those of the tape itself.
        std::vector<int16_t> expected = c.aids.rewritesTape() ? renderAided(path, c.aids, total) : plain;
        if (!c.aids.rewritesTape()) total = plain.size();
        // The square wave is applied in place to the rendered samples, after the aids, and leaves
        // their number unchanged.
        if (c.square) squareWave(expected.data(), expected.size());
        // Guards the test itself: if the options left the sound as it was, the comparison with the
        // play would pass even when the plug-in ignored them.
        EXPECT_EQ(expected == plain, !c.aids.rewritesTape() && !c.square) << "the aids change the sound";
        setPlayAids(c.aids);
        setPlaySquareWave(c.square);
        // The output counts as drained from the start, so the end is posted soon after the last
        // block.
        player->playing = 0;
        ASSERT_EQ(Play(path.c_str()), 0);
        EXPECT_EQ(GetLength(), int(total * 1000 / kSampleRate));
        char title[300];
        int lengthMs = 0;
        GetFileInfo(nullptr, title, &lengthMs);
        EXPECT_EQ(lengthMs, GetLength());
        ASSERT_TRUE(player->waitFor([] { return player->endOfStreamPosts > 0; }));
        Stop();
        std::lock_guard<std::mutex> lock(player->mutex);
        EXPECT_EQ(player->written.size(), total);
        EXPECT_TRUE(player->written == expected);
    }
    // The aids and the wave shape are set through free functions and outlive this test's player,
    // so later plays need them back at their defaults.
    setPlayAids(LoadingAids());
    setPlaySquareWave(false);
}

// What the information box shows: the catalogue's files with info's times (the aided tape's
// with aids, the total too), the metadata texts safe to show and cut, and why a file is no tape.
TEST(ArchiveInfoBox, ShowsTheCatalogueAndSafeTexts) {
    TempDir dir;
    const std::string path = dir.file("boxes.uef");
    boxesTape().writeGzip(path);
    // Once for the tape as written and once with aids that move the times; the stretch of 2 makes
    // the total and the starts differ from info's plain ones.
    for (const LoadingAids& aids : {LoadingAids(), aidsOf(ParityRule::Keep, 0, 2)}) {
        SCOPED_TRACE(aids.summary());
        const TapeReport report = examineTape(path, Edition::Archive);
        ASSERT_TRUE(report.times.has_value());
        AidedTape copy;
        std::string error;
        if (aids.rewritesTape()) {
            ASSERT_FALSE(copy.make(path, *report.times, aids, true, error)) << error;
        }
        // The expected times are read from the aided copy where there is one; its numbering goes
        // along with it, as the copy stands for the chunks of the original tape.
        const Catalogue catalogue = aids.rewritesTape() ? readCatalogue(copy.path(), Edition::Archive, copy.numbering())
                                                        : readCatalogue(path, Edition::Archive);
        ASSERT_EQ(catalogue.files.size(), 2u);

        const InfoBoxContent content = infoBoxContent(path, path, aids, nullptr);
        EXPECT_EQ(content.caption, "Cassabel: boxes.uef");
        EXPECT_NE(content.summary.find("Cassabel v0.9 archive edition (UEF 0.10)\n"), std::string::npos);
        EXPECT_NE(content.summary.find(path + ": UEF tape image, version 0.10, gzip-compressed (archive edition, UEF 0.10 engine)\n"),
                  std::string::npos);
        const uint64_t total = aids.rewritesTape() ? copy.times().totalSamples : report.totalSamples;
        EXPECT_NE(content.summary.find("total playing time " + clockText(total) + " ("), std::string::npos);
        EXPECT_NE(content.summary.find("origin: MakeUEF V1.9.\n"), std::string::npos);
        EXPECT_NE(content.summary.find("short title: Caf\xC3\xA9  [31mred\n"), std::string::npos) << content.summary;
        // The cut text has exactly kMostTextPoints characters, the three dots included.
        EXPECT_NE(content.summary.find("instructions: " + std::string(kMostTextPoints - 3, 'L') + "...\n"),
                  std::string::npos);
        EXPECT_EQ(content.summary.find("parity of 0x0104 blocks: " + parityText(aids.parity, *report.times)) == std::string::npos,
                  false);
        EXPECT_EQ(content.summary.find("loading aids: ") != std::string::npos, aids.rewritesTape());
        // The cast matters where char is signed: the bytes of the accented letter are above 0x7F
        // and would count as negative, hence as control bytes.
        for (char c : content.summary) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);

        ASSERT_EQ(content.rows.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            const CatalogueFile& file = catalogue.files[i];
            char plays[32];
            std::snprintf(plays, sizeof plays, "%.3f", seconds(file.endSample - file.startSample));
            const std::string& row = content.rows[i];
            // The playing time is searched from the right because it stands after the start, and
            // the same digits may also occur earlier in the row.
            const size_t name = row.find(file.name), start = row.find(startText(file.startSample)),
                         time = row.rfind(plays);
            // A text not found gives npos, the largest size_t, which would pass the "greater than"
            // tests; so each position is also compared with npos.
            EXPECT_TRUE(name != std::string::npos && start > name && time > start && start != std::string::npos &&
                        time != std::string::npos)
                << row;
            EXPECT_NE(row.find("good"), std::string::npos) << row;
            // The time a row seeks to is cut down to whole milliseconds, in the same way as the
            // lengths.
            EXPECT_EQ(content.rowStartMs[i], int(file.startSample * 1000 / kSampleRate));
        }
        EXPECT_NE(content.rows[0].find("00001900  00008023      300       2"), std::string::npos) << content.rows[0];
        EXPECT_FALSE(content.seeks);
    }
    const InfoBoxContent missing = infoBoxContent(dir.file("missing.uef"), dir.file("missing.uef"), LoadingAids(), nullptr);
    EXPECT_NE(missing.summary.find(dir.file("missing.uef") + ": no such file\n"), std::string::npos);
    EXPECT_TRUE(missing.rows.empty());
    // The second argument is the name shown, here 400 letters. A run of kMostPathPoints of them
    // must not occur, while kMostPathPoints - 3 followed by the dots must: the cut is exact from
    // both sides.
    const InfoBoxContent longPath = infoBoxContent(dir.file(std::string(400, 'p')), std::string(400, 'p'), LoadingAids(), nullptr);
    EXPECT_EQ(longPath.summary.find(std::string(kMostPathPoints, 'p')), std::string::npos) << "the path is cut";
    EXPECT_NE(longPath.summary.find(std::string(kMostPathPoints - 3, 'p') + "...: "), std::string::npos);
}

// The box tells the timeline `cassabel info` tells of the same tape with the same aids: the
// total (the aided tape's, said to be), each file's start as info cuts it down and its playing
// time, and info's line of what the aids change, with its chunks, word for word; never a second
// time for the tape as written.
TEST(ArchiveInfoBox, TellsTheTimelineInfoTellsWithTheSameAids) {
    TempDir dir;
    const std::string path = dir.file("boxes.uef");
    boxesTape().writeGzip(path);
    struct Case {
        LoadingAids aids;
        std::vector<std::string> options;  // the same aids for info
        const char* changes;               // what the aids' line says they change
        bool startRounds;                  // a file starts where rounding would show it later
    };
    // The minimum of 0.1 s and the swapped parity alter no chunk of this tape but are still aids
    // that were asked for, so they need their line with "nothing"; a null text means that no such
    // line may appear. In the two cases with a minimum of 0.3 s a file starts where cutting and
    // rounding give different digits.
    const Case cases[] = {
        {LoadingAids(), {}, nullptr, false},
        {aidsOf(ParityRule::Auto, 0, 2), {"--carrier-stretch", "2"}, "they change 5 chunks, +3.250 s", false},
        {aidsOf(ParityRule::Keep, 0, 1), {"--parity", "keep"}, "they change 1 chunk (the parity of 1 block), +0.000 s", false},
        {aidsOf(ParityRule::Auto, 0.3, 1), {"--carrier-min", "0.3"}, "they change 1 chunk, +0.051 s", true},
        {aidsOf(ParityRule::Swap, 0, 1), {"--parity", "swap"}, "they change nothing, +0.000 s", false},
        {aidsOf(ParityRule::Auto, 0.1, 1), {"--carrier-min", "0.1"}, "they change nothing, +0.000 s", false},
        {aidsOf(ParityRule::Keep, 0.3, 3), {"--parity", "keep", "--carrier-min", "0.3", "--carrier-stretch", "3"},
         "they change 6 chunks (the parity of 1 block), +6.653 s", true},
    };
    const auto lines = [](const std::string& text) {
        std::vector<std::string> all;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) all.push_back(line);
        return all;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aids.summary());
        std::vector<std::string> args = {"info", path};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // Runs the command line program itself, so the box is compared with what a user reads
        // there and not with a shared helper.
        const RunResult info = cassabel(args);
        ASSERT_EQ(info.exitCode, 0) << info.err;
        const std::vector<std::string> said = lines(info.out);
        ASSERT_FALSE(said.empty());
        const InfoBoxContent content = infoBoxContent(path, path, c.aids, nullptr);
        AidedTape copy;
        std::string error;
        if (c.aids.rewritesTape()) {
            ASSERT_FALSE(copy.make(path, *examineTape(path, Edition::Archive).times, c.aids, true, error)) << error;
        }
        const Catalogue catalogue = c.aids.rewritesTape()
                                        ? readCatalogue(copy.path(), Edition::Archive, copy.numbering())
                                        : readCatalogue(path, Edition::Archive);

        // The total: info's first line has it as "plays T (N samples)[ with the loading aids]".
        const size_t plays = said[0].find(", plays "), samples = said[0].find(" (", plays);
        ASSERT_TRUE(plays != std::string::npos && samples != std::string::npos) << said[0];
        // The searched text ", plays " has 8 characters, so the total starts 8 after its position
        // and ends before the opening bracket.
        const std::string total = said[0].substr(plays + 8, samples - plays - 8);
        const bool aided = c.aids.rewritesTape();
        EXPECT_EQ(said[0].find(") with the loading aids, ") != std::string::npos, aided) << said[0];
        const size_t at = content.summary.find("total playing time " + total + " (");
        ASSERT_NE(at, std::string::npos) << content.summary;
        const std::string boxTotal = content.summary.substr(at, content.summary.find('\n', at) - at);
        // The ending has 22 characters. The size is tested first, because for a shorter text the
        // subtraction would wrap around to a huge position.
        EXPECT_EQ(boxTotal.size() > std::strlen(" with the loading aids") &&
                      boxTotal.compare(boxTotal.size() - 22, 22, " with the loading aids") == 0,
                  aided)
            << boxTotal;
        EXPECT_EQ(content.summary.find("then plays"), std::string::npos) << content.summary;

        // The aids' line and the chunks it lists, as info says them.
        size_t aidsLines = 0;
        // Takes the aids' line and then the lines indented by two spaces directly below it, which
        // are the chunks it lists; the first line without the indent ends the block.
        for (size_t i = 0; i < said.size(); ++i) {
            if (said[i].rfind("loading aids: ", 0) != 0) continue;
            for (size_t j = i; j < said.size() && (j == i || said[j].rfind("  ", 0) == 0); ++j, ++aidsLines)
                EXPECT_NE(content.summary.find(said[j] + "\n"), std::string::npos) << said[j] << "\n" << content.summary;
        }
        // Without this count the loop above would pass unnoticed if info printed no aids' line at
        // all.
        EXPECT_EQ(aidsLines > 0, c.changes != nullptr);
        if (c.changes != nullptr)
            EXPECT_NE(content.summary.find("; " + std::string(c.changes) + " in all"), std::string::npos)
                << content.summary;
        else
            EXPECT_EQ(content.summary.find("loading aids"), std::string::npos) << content.summary;

        // The files: info's start and playing time on the box's row of each.
        size_t row = 0;
        bool rounds = false;
        for (const std::string& line : said) {
            std::istringstream words(line);
            std::string number, name, load, exec, length, blocks, crcs, start, time;
            // Picks out the catalogue's lines from everything info prints: nine words, the first
            // being the next row's number and the seventh "good". Headings and other texts fail
            // one of these and are passed over.
            if (!(words >> number >> name >> load >> exec >> length >> blocks >> crcs >> start >> time) ||
                number != std::to_string(row + 1) || crcs != "good")
                continue;
            ASSERT_LT(row, content.rows.size());
            const std::string& shown = content.rows[row];
            // The spaces around name and start keep them from matching inside a longer word or
            // number; the playing time is searched from the right, with a space in front only, as
            // it may end the row.
            const size_t named = shown.find(" " + name + " "), started = shown.find(" " + start + " "),
                         timed = shown.rfind(" " + time);
            EXPECT_TRUE(named != std::string::npos && started != std::string::npos && timed != std::string::npos &&
                        named < started && started < timed)
                << shown << "\n" << line;
            // The start cut down, not rounded; a double-click seeks to the same ms.
            ASSERT_LT(row, catalogue.files.size());
            const uint64_t sample = catalogue.files[row].startSample;
            EXPECT_EQ(start, startText(sample));
            EXPECT_EQ(content.rowStartMs[row], int(sample * 1000 / kSampleRate));
            // Notes whether some file starts where the rounded and the cut-down text differ.
            // Elsewhere both read the same, and the check of the start could not tell which of the
            // two the box uses.
            rounds |= clockText(sample) != startText(sample);
            ++row;
        }
        // Info's lines and the box's rows must match one to one; a row the loop never reached
        // shows here.
        EXPECT_EQ(row, content.rows.size());
        EXPECT_EQ(rounds, c.startRounds);
    }
}

// Without a thread for the tape as written, the aids' changes are found a window of chunks at a
// time; any window finds what one window over the whole tape finds.
TEST(ArchiveInfoBox, AidedChangesAreTheSameInEveryWindow) {
    TempDir dir;
    const std::string path = dir.file("boxes.uef");
    boxesTape().writeGzip(path);
    const TapeReport report = examineTape(path, Edition::Archive);
    ASSERT_TRUE(report.times.has_value());
    for (const LoadingAids& aids : {aidsOf(ParityRule::Keep, 0.3, 3), aidsOf(ParityRule::Keep, 0, 1),
                                    aidsOf(ParityRule::Auto, 0, 2), aidsOf(ParityRule::Swap, 0, 1)}) {
        SCOPED_TRACE(aids.summary());
        AidedTape copy;
        std::string error;
        ASSERT_FALSE(copy.make(path, *report.times, aids, true, error)) << error;
        // Without a window argument: the result the others are measured against.
        const AidedChanges whole = aidedChanges(path, copy.path(), copy.numbering(), true);
        // A window of one chunk puts a boundary between every two neighbours; the larger ones move
        // the boundaries to other places, where a chunk missed or counted twice would change the
        // numbers.
        for (size_t window : {size_t(1), size_t(2), size_t(5), size_t(11), size_t(12)}) {
            SCOPED_TRACE(window);
            const AidedChanges part = aidedChanges(path, copy.path(), copy.numbering(), true, window);
            EXPECT_EQ(part.count, whole.count);
            EXPECT_EQ(part.parities, whole.parities);
            // Ends the test on different sizes, because the loop uses one index for both lists.
            ASSERT_EQ(part.listed.size(), whole.listed.size());
            for (size_t i = 0; i < part.listed.size(); ++i)
                EXPECT_EQ(aidedChunkLine(part.listed[i], aids.parity), aidedChunkLine(whole.listed[i], aids.parity));
        }
    }
}

// Texts that come from the tape reach the box only in their safe form: a file name with a
// carriage return or a terminal escape in it, and an origin whose escapes would otherwise come
// back in the parity rule's reason.
TEST(ArchiveInfoBox, TapeTextsInRowsAndSummaryAreSafe) {
    TempDir dir;
    const std::string path = dir.file("hostile.uef");
    const uint8_t data[] = {1, 2, 3};
    TapeBuilder tape(10);
    tape.origin("\x1B[2J\x1B]0;X\x07MakeUEF V1.9");
    // One name is a single carriage return, the other an escape sequence and a bell, each in a
    // valid cassette block so that the catalogue lists it as a file.
    for (const std::string& name : {std::string("\r"), std::string("\x1B[2J\x07")})
        tape.carrier(2400).data(acorn::cassetteBlock(name, 0x1900, 0x8023, 0, data, sizeof data, true));
    // Three bytes precede the block in this chunk: 8 data bits, parity E and 1 stop bit. Their
    // presence gives the parity rule something to decide and so a reason to print.
    Bytes payload = {8, 'E', 1};
    const std::vector<uint8_t> block = acorn::cassetteBlock("PART2", 0x0E00, 0x0E00, 0, data, sizeof data, true);
    payload.insert(payload.end(), block.begin(), block.end());
    tape.carrier(2400).chunk(0x0104, payload).carrier(1200).writePlain(path);

    const InfoBoxContent content = infoBoxContent(path, path, LoadingAids(), nullptr);
    // Accepts line breaks, which the summary uses itself, and refuses any other byte below 0x20;
    // the cast keeps bytes above 0x7F from counting as negative.
    const auto safe = [](const std::string& text) {
        for (char c : text)
            if (c != '\n' && static_cast<unsigned char>(c) < 0x20) return false;
        return true;
    };
    EXPECT_TRUE(safe(content.summary)) << content.summary;
    EXPECT_NE(content.summary.find("parity of 0x0104 blocks: auto: "), std::string::npos) << content.summary;
    // The reason names the origin, but only from "MakeUEF" on, without the sequences in front of
    // it.
    EXPECT_NE(content.summary.find("MakeUEF V1.9 origin: E and O swapped"), std::string::npos) << content.summary;
    ASSERT_EQ(content.rows.size(), 3u);
    // The carriage return shows as one question mark. In the next row the escape and the bell do,
    // and the harmless "[2J" between them stays.
    EXPECT_NE(content.rows[0].find("   1  ?     "), std::string::npos) << content.rows[0];
    EXPECT_NE(content.rows[1].find("   2  ?[2J?  "), std::string::npos) << content.rows[1];
    for (const std::string& row : content.rows) EXPECT_TRUE(safe(row)) << row;
}

// A tape of more files than the catalogue keeps: the box's last row says how many are left out.
TEST(ArchiveInfoBox, SaysHowManyFilesTheCatalogueLeavesOut) {
    TempDir dir;
    const std::string path = dir.file("many.uef");
    const uint8_t data[] = {1};
    TapeBuilder tape(10);
    // Each file is a single block with a name of its own, so none can be taken for the
    // continuation of the one before.
    for (size_t f = 0; f < kCatalogueFiles + 2; ++f)
        tape.carrier(20).data(acorn::cassetteBlock("F" + std::to_string(f), 0, 0, 0, data, sizeof data, true));
    tape.carrier(20).writeGzip(path);
    const InfoBoxContent content = infoBoxContent(path, path, LoadingAids(), nullptr);
    // The kept files and one row for the note: two files are left out, but only one row is added.
    ASSERT_EQ(content.rows.size(), kCatalogueFiles + 1);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // row begins with the text.
    EXPECT_EQ(content.rows.back().rfind("(and 2 more files from ", 0), 0u) << content.rows.back();
    // The note stands for no single file, so it has no start to seek to.
    EXPECT_EQ(content.rowStartMs.back(), -1);
}

// Texts are cut between whole code points, within the count.
TEST(ArchiveInfoBox, CutTextsKeepWholeCodePoints) {
    struct Case {
        std::string text;
        size_t most;
        std::string cut;
    };
    // The count is of code points and includes the dots. "eleven char" has 11, so 7 stay and 3
    // dots make 10; five two-byte letters cut to 4 leave one; the four-byte note counts as one, so
    // it and the "a" fit into 5. A limit of 2 leaves room for dots alone. The literal after the
    // note is split because "abcdef" would be read as further hex digits of the escape.
    const Case cases[] = {
        {"short", 10, "short"},
        {"exactly10!", 10, "exactly10!"},
        {"eleven char", 10, "eleven ..."},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4, "\xC3\xA9..."},
        {"\xF0\x9F\x8E\xB5" "abcdef", 5, "\xF0\x9F\x8E\xB5" "a..."},
        {"abcdef", 2, ".."},
    };
    for (const Case& c : cases) EXPECT_EQ(cutText(c.text, c.most), c.cut) << c.text;
}

}  // namespace
