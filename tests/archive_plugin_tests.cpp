// The archive edition's plug-in as the player sees it: true lengths from the measuring pass,
// titles from the tape, and seeking, driven through the fake player (fake_player.h). Also built
// with ThreadSanitizer by test.sh: the player's thread measures and seeks while the decode
// thread renders.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "deck/tape_report.h"
#include "fake_player.h"
#include "long_tape.h"
#include "plugin/module_record.h"
#include "plugin/playback.h"
#include "plugin_tapes.h"
#include "signal/tape_measure.h"

namespace {

// The length `cassabel info` gives the tape: floor(samples * 1000 / 44100).
int infoLengthMs(const std::string& path) {
    const TapeReport report = examineTape(path, Edition::Archive);
    EXPECT_TRUE(report.failure.empty() && report.refusal.empty()) << path;
    return int(report.totalSamples * 1000 / kSampleRate);
}

uint64_t sampleAt(int timeMs) { return uint64_t(timeMs) * kSampleRate / 1000; }

TapeBuilder titledTape(const std::string& title) {
    TapeBuilder tape(10);
    Bytes text(title.begin(), title.end());
    text.push_back(0);
    tape.origin("MakeUEF V2.4").chunk(uef::kShortTitleChunk, text).carrier(200).data({1, 2, 3});
    return tape;
}

class ArchivePlayerTest : public PlayerTest {
protected:
    // Waits until the decode thread has made `writes` writes and been refused room since.
    static bool writesReach(int writes) {
        player->blockLimit = writes;
        return player->waitFor([&] { return int(player->writeBytes.size()) == writes && player->refusalsSinceWrite > 0; });
    }
};

TEST(ArchiveRecord, IsSeekable) {
    In_Module* module = winampGetInModule2();
    EXPECT_STREQ(module->description, "Cassabel v0.9 archive edition (UEF 0.10)");
    EXPECT_EQ(module->is_seekable, 1);
    EXPECT_EQ(module->SetOutputTime, &SetOutputTime);
    EXPECT_EQ(module->GetLength, &GetLength);
    EXPECT_EQ(module->GetFileInfo, &GetFileInfo);
}

TEST_F(ArchivePlayerTest, FileInfoGivesInfosLengthAndTheTapesTitle) {
    TapeBuilder::writeFile(dir.file("text.uef"), {'h', 'e', 'l', 'l', 'o', '\n'});
    struct Case {
        const char* what;
        std::string file;
        const char* title;
        bool tape;  // the length is info's; otherwise -1000
    };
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
        std::memset(title, '#', sizeof title);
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
    GetFileInfo(write("long-title.uef", titledTape(longTitle)).c_str(), title, nullptr);
    const size_t shown = std::strlen(title);
    EXPECT_GE(shown, 256u) << "as much as info shows";
    EXPECT_LE(shown, 259u);
    EXPECT_EQ(std::string(title), longTitle.substr(0, shown));
    for (size_t i = shown + 1; i < sizeof title; ++i) ASSERT_EQ(title[i], '#') << "written at " << i;
}

// The player asks for other files' lengths while a tape plays: the measuring pass on its thread
// must not disturb the decode thread, whose samples stay those of a full play.
TEST_F(ArchivePlayerTest, LengthsWhilePlayingLeaveThePlayAlone) {
    const std::string path = write("Hq.uef", archiveTape(20), true);
    const std::string other = write("Files.uef", longTape(1, 2));
    const std::vector<int16_t> full = renderTape(path);
    const int otherMs = infoLengthMs(other);
    player->blockLimit = 0;
    ASSERT_EQ(Play(path.c_str()), 0);
    EXPECT_EQ(GetLength(), infoLengthMs(path));
    char title[300];
    int lengthMs = 0;
    GetFileInfo(nullptr, title, &lengthMs);
    EXPECT_STREQ(title, "Hq.uef");
    EXPECT_EQ(lengthMs, GetLength());

    player->blockLimit = 1 << 30;
    while (player->writes() * kBlockSamples < full.size()) {
        GetFileInfo(other.c_str(), nullptr, &lengthMs);
        ASSERT_EQ(lengthMs, otherMs);
        GetFileInfo(path.c_str(), nullptr, &lengthMs);
        ASSERT_EQ(lengthMs, GetLength());
    }
    Stop();
    std::lock_guard<std::mutex> lock(player->mutex);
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
    const Case cases[] = {
        {"UEF 0.9 tape by the design's interpreter", longTape(1, 3), true},
        {"UEF 0.10 tape by the exact engine", archiveTape(12), false},
    };
    constexpr int kBlocksAfter = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forgetCalls();
        const std::string path = write("tape.uef", c.tape, c.gzip);
        const std::vector<int16_t> full = renderTape(path);
        player->blockLimit = 0;
        ASSERT_EQ(Play(path.c_str()), 0);
        const int length = GetLength();
        ASSERT_GT(length, 5000);
        int writes = 10;
        ASSERT_TRUE(writesReach(writes));
        // Forward, back, back to the very start, forward again from there, and near the end.
        const int times[] = {4321, 1007, 0, 2, length - 30};
        for (int t : times) {
            SCOPED_TRACE("seek to " + std::to_string(t) + " ms");
            const size_t flushesBefore = player->flushes.size();
            SetOutputTime(t);
            EXPECT_EQ(GetOutputTime(), t) << "while the seek waits";
            ASSERT_TRUE(player->waitFor([&] { return player->flushes.size() > flushesBefore && player->refusalsSinceWrite > 1; }));
            writes += kBlocksAfter;
            if (t < length - 100) {
                ASSERT_TRUE(writesReach(writes));
            } else {
                player->blockLimit = 1 << 30;
                ASSERT_TRUE(player->waitFor([] { return player->isPlayingCalls > 2; }));
            }
            std::lock_guard<std::mutex> lock(player->mutex);
            ASSERT_EQ(player->flushes.size(), flushesBefore + 1);
            EXPECT_EQ(player->flushes.back().first, t);
            const size_t from = player->flushes.back().second;
            const std::vector<int16_t> after(player->written.begin() + std::ptrdiff_t(from), player->written.end());
            const uint64_t at = sampleAt(t);
            ASSERT_LE(at + after.size(), full.size());
            EXPECT_TRUE(std::equal(after.begin(), after.end(), full.begin() + std::ptrdiff_t(at)));
            if (t >= length - 100) {
                EXPECT_EQ(at + after.size(), full.size()) << "plays to the end";
            }
            // The block written first after the seek is stamped with its own time.
            const size_t block = player->saTimes.size() - (after.size() + kBlockSamples - 1) / kBlockSamples;
            EXPECT_EQ(player->saTimes[block], int(at * 1000 / kSampleRate));
            writes = int(player->writeBytes.size());
        }
        player->playing = 0;
        EXPECT_TRUE(player->waitFor([] { return player->endOfStreamPosts == 1; }));
        Stop();
        EXPECT_EQ(player->endOfStreamPosts, 1);
        player->playing = 1;
    }
}

TEST_F(ArchivePlayerTest, SeekPastTheEndEndsThePlay) {
    for (bool whileDraining : {false, true}) {
        SCOPED_TRACE(whileDraining ? "after the tape has ended" : "in the middle");
        forgetCalls();
        const std::string path = write("tape.uef", archiveTape(3));
        player->playing = 1;
        player->blockLimit = whileDraining ? 1 << 30 : 5;
        ASSERT_EQ(Play(path.c_str()), 0);
        const int length = GetLength();
        if (whileDraining)
            ASSERT_TRUE(player->waitFor([] { return player->isPlayingCalls > 2; }));
        else
            ASSERT_TRUE(writesReach(5));
        const size_t writes = player->writes();
        SetOutputTime(length + 5000);
        ASSERT_TRUE(player->waitFor([] { return !player->flushes.empty(); }));
        player->blockLimit = 1 << 30;
        player->playing = 0;
        ASSERT_TRUE(player->waitFor([] { return player->endOfStreamPosts > 0; }));
        Stop();
        EXPECT_EQ(player->writes(), writes) << "nothing after the end";
        EXPECT_EQ(player->endOfStreamPosts, 1);
        EXPECT_EQ(player->flushes[0].first, length + 5000);
    }
}

// A seek that arrives while a tape has played out and its end was posted back to the start:
// the same thread plays again from there.
TEST_F(ArchivePlayerTest, SeekBackWhileTheOutputDrainsPlaysOnFromThere) {
    const std::string path = write("tape.uef", longTape(1, 1));
    const std::vector<int16_t> full = renderTape(path);
    player->playing = 1;
    ASSERT_EQ(Play(path.c_str()), 0);
    ASSERT_TRUE(player->waitFor([&] { return player->written.size() == full.size() && player->isPlayingCalls > 2; }));
    SetOutputTime(1000);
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
    uint32_t seed = 99;
    const auto next = [&](int below) { return int((seed = seed * 1103515245u + 12345u) >> 8) % below; };
    for (int round = 0; round < 40; ++round) {
        forgetCalls();
        player->blockLimit = next(2) ? -1 : next(40);
        ASSERT_EQ(Play(path.c_str()), 0);
        for (int call = next(6); call > 0; --call) {
            switch (next(4)) {
            case 0: SetOutputTime(next(length + 2000)); break;
            case 1: Pause(); break;
            case 2: UnPause(); break;
            default: std::this_thread::sleep_for(std::chrono::microseconds(next(3000))); break;
            }
        }
        Stop();
        const size_t written = player->writes();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(player->writes(), written) << "written after Stop";
    }
    forgetCalls();
    player->blockLimit = -1;
    player->playing = 0;
    ASSERT_EQ(Play(path.c_str()), 0);
    ASSERT_TRUE(player->waitFor([] { return player->endOfStreamPosts > 0; }));
    Stop();
    EXPECT_TRUE(player->written == full);
}

}  // namespace
