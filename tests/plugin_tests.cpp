// The plug-in as the player sees it: the module record, file information, and playback driven
// through a fake player (fake_player.h).
#include <dlfcn.h>
#include <pthread.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_player.h"
#include "plugin/module_record.h"
#include "plugin/playback.h"
#include "plugin_tapes.h"
#include "signal/signal_state.h"
#include "signal/tape_signal.h"
#include "tape/uef_file.h"

namespace {

// --- The module record --------------------------------------------------------------------

TEST(ModuleRecord, ExportHandsOverOneRecordFilledForThePlayer) {
    In_Module* module = winampGetInModule2();
    ASSERT_EQ(module, winampGetInModule2());
    EXPECT_EQ(module->version, 0x100);
    EXPECT_STREQ(module->description, "Cassabel v0.9 (29/10/2006)");
    const char extensions[] = "UEF\0UEF Tape Image (*.UEF)\0";  // and the literal's own zero byte
    EXPECT_EQ(std::memcmp(module->FileExtensions, extensions, sizeof extensions), 0);
    EXPECT_EQ(module->is_seekable, 0);
    EXPECT_EQ(module->UsesOutputPlug, 1);

    // Slots of the same type are easily swapped in the record's initialiser.
    EXPECT_EQ(module->Config, &Config);
    EXPECT_EQ(module->About, &About);
    EXPECT_EQ(module->Init, &Init);
    EXPECT_EQ(module->Quit, &Quit);
    EXPECT_EQ(module->GetFileInfo, &GetFileInfo);
    EXPECT_EQ(module->InfoBox, &InfoBox);
    EXPECT_EQ(module->IsOurFile, &IsOurFile);
    EXPECT_EQ(module->Play, &Play);
    EXPECT_EQ(module->Pause, &Pause);
    EXPECT_EQ(module->UnPause, &UnPause);
    EXPECT_EQ(module->IsPaused, &IsPaused);
    EXPECT_EQ(module->Stop, &Stop);
    EXPECT_EQ(module->GetLength, &GetLength);
    EXPECT_EQ(module->GetOutputTime, &GetOutputTime);
    EXPECT_EQ(module->SetOutputTime, &SetOutputTime);
    EXPECT_EQ(module->SetVolume, &SetVolume);
    EXPECT_EQ(module->SetPan, &SetPan);

    // The player's own fields are left for the player.
    EXPECT_EQ(module->hMainWindow, nullptr);
    EXPECT_EQ(module->hDllInstance, nullptr);
    EXPECT_EQ(module->outMod, nullptr);
    EXPECT_EQ(module->SAVSAInit, nullptr);
    EXPECT_EQ(module->SAVSADeInit, nullptr);
    EXPECT_EQ(module->SAAddPCMData, nullptr);
    EXPECT_EQ(module->SAGetMode, nullptr);
    EXPECT_EQ(module->SAAdd, nullptr);
    EXPECT_EQ(module->VSAAddPCMData, nullptr);
    EXPECT_EQ(module->VSAGetMode, nullptr);
    EXPECT_EQ(module->VSAAdd, nullptr);
    EXPECT_EQ(module->VSASetInfo, nullptr);
    EXPECT_EQ(module->dsp_isactive, nullptr);
    EXPECT_EQ(module->dsp_dosamples, nullptr);
    EXPECT_EQ(module->EQSet, nullptr);
    EXPECT_EQ(module->SetInfo, nullptr);
}

TEST(ModuleRecord, BuiltModuleLoadsAndExportsItsRecord) {
    void* library = dlopen(CASSABEL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto getModule = reinterpret_cast<GetInModuleFunction>(dlsym(library, kGetInModuleName));
    ASSERT_NE(getModule, nullptr);
    In_Module* module = getModule();
    EXPECT_EQ(module, getModule());
    EXPECT_NE(module, &inModule);  // the module's own copy of the state
    EXPECT_EQ(module->version, 0x100);
    EXPECT_STREQ(module->FileExtensions, "UEF");
    EXPECT_EQ(module->GetLength(), 0);
    // Nothing but the export is visible.
    EXPECT_EQ(dlsym(library, "openTape"), nullptr);
    EXPECT_EQ(dlsym(library, "_Z4Playv"), nullptr);
    EXPECT_EQ(dlsym(library, "_Z4PlayPKc"), nullptr);
    dlclose(library);
}

TEST_F(PlayerTest, ConfigurationAndAboutBoxesGoToTheOwnerWindow) {
    Config(&fakeWindow);
    About(&fakeWindow);
    ASSERT_EQ(player->boxes.size(), 2u);
    EXPECT_EQ(player->boxes[0].first, "No configuration");
    EXPECT_EQ(player->boxes[0].second, "Configuration");
    const std::string about = player->boxes[1].first;
    EXPECT_EQ(player->boxes[1].second, "About Cassabel");
    const size_t newline = about.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_GT(newline, 0u);
    EXPECT_EQ(about.find('\n', newline + 1), std::string::npos) << "two lines";
    EXPECT_LT(newline + 1, about.size());

    // Without a window that shows boxes the text goes to standard error.
    ::testing::internal::CaptureStderr();
    Config(nullptr);
    const std::string shown = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(shown.find("No configuration"), std::string::npos);
    EXPECT_EQ(player->boxes.size(), 2u);
}

TEST_F(PlayerTest, SlotsThatDoNothingTouchNothing) {
    Init();
    Quit();
    SetOutputTime(5000);
    EXPECT_EQ(InfoBox(dir.file("a.uef").c_str(), &fakeWindow), 0);
    EXPECT_EQ(IsOurFile(dir.file("a.uef").c_str()), 0);
    EXPECT_EQ(GetLength(), 0);
    EXPECT_TRUE(player->calls.empty());
    EXPECT_TRUE(player->boxes.empty());
}

// --- File information ---------------------------------------------------------------------

TEST_F(PlayerTest, FileInfoGivesNamePartAndLengthFromSize) {
    TapeBuilder::writeFile(dir.file("Game.uef"), Bytes(17640, 0));
    TapeBuilder::writeFile(dir.file("empty.uef"), {});
    // A sparse file whose size times 10 does not fit 32 bits: 5000000000 mod 2^32 = 705032704.
    TapeBuilder::writeFile(dir.file("huge.uef"), {});
    std::filesystem::resize_file(dir.file("huge.uef"), 500000000);
    std::filesystem::create_directory(dir.file("folder.uef"));

    struct Case {
        const char* what;
        std::string file;
        const char* title;
        int lengthMs;
    };
    const Case cases[] = {
        {"17640 bytes of 16-bit samples last 200 ms", dir.file("Game.uef"), "Game.uef", 200},
        {"empty file", dir.file("empty.uef"), "empty.uef", 0},
        {"size times ten wraps at 32 bits", dir.file("huge.uef"), "huge.uef", 705032704 / 882},
        {"missing file", "/no/such/folder/Lost.uef", "Lost.uef", -1000},
        {"no separator", "NoSeparator.uef", "NoSeparator.uef", -1000},
        {"a folder is not a file", dir.file("folder.uef"), "folder.uef", -1000},
        {"ends with a separator", dir.path().string() + "/", "", -1000},
        {"backslashes are part of a name here", "C:\\tapes\\Game.uef", "C:\\tapes\\Game.uef", -1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char title[400];
        std::memset(title, '#', sizeof title);
        int lengthMs = 12345;
        GetFileInfo(c.file.c_str(), title, &lengthMs);
        EXPECT_STREQ(title, c.title);
        EXPECT_EQ(lengthMs, c.lengthMs);

        // Either answer alone.
        lengthMs = 12345;
        GetFileInfo(c.file.c_str(), nullptr, &lengthMs);
        EXPECT_EQ(lengthMs, c.lengthMs);
        std::memset(title, '#', sizeof title);
        GetFileInfo(c.file.c_str(), title, nullptr);
        EXPECT_STREQ(title, c.title);
    }
}

TEST_F(PlayerTest, FileInfoTitleNeverExceedsAFileName) {
    const std::string name(300, 'n');
    char title[400];
    std::memset(title, '#', sizeof title);
    GetFileInfo(("/tapes/" + name).c_str(), title, nullptr);
    EXPECT_EQ(std::string(title), name.substr(0, 259));
    for (size_t i = 260; i < sizeof title; ++i) ASSERT_EQ(title[i], '#') << "written at " << i;
}

TEST_F(PlayerTest, FileInfoWithoutFileDescribesTheTapeBeingPlayed) {
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        char title[300] = "untouched";
        int lengthMs = 12345;
        GetFileInfo(none, title, &lengthMs);
        EXPECT_STREQ(title, "") << "nothing played yet";
        EXPECT_EQ(lengthMs, 0);
    }

    player->playing = 1;
    ASSERT_EQ(Play(write("Playing.uef", longCarrierTape()).c_str()), 0);
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        char title[300] = "";
        int lengthMs = 12345;
        GetFileInfo(none, title, &lengthMs);
        EXPECT_STREQ(title, "Playing.uef");
        EXPECT_EQ(lengthMs, 0);
    }
    EXPECT_EQ(GetLength(), 0);
}

// --- Starting a play ----------------------------------------------------------------------

TEST_F(PlayerTest, PlayOpensOutputAndVisualisationInOrder) {
    const std::string path = write("short.uef", shortTape());
    ASSERT_EQ(Play(path.c_str()), 0);
    ASSERT_TRUE(player->waitFor([] { return player->calls.size() >= 5; }));
    const std::vector<std::string> expected = {openCall(), call("SetInfo", 1200, kSampleRate / 1000, kChannels, 1),
                                               call("SAVSAInit", kLatencyMs, kSampleRate),
                                               call("VSASetInfo", kSampleRate, kChannels), "SetVolume 255"};
    std::lock_guard<std::mutex> lock(player->mutex);
    EXPECT_EQ(player->calls, expected);
}

TEST_F(PlayerTest, TapesThatCannotBePlayedLeaveEverythingIdle) {
    // Paths of 259 and 260 characters to real, playable files.
    const std::string folder = dir.file(std::string(100, 'f'));
    std::filesystem::create_directory(folder);
    const size_t nameChars = 259 - folder.size() - 1;
    ASSERT_GT(nameChars, 10u);
    const std::string longest = write(std::string(100, 'f') + "/" + std::string(nameChars, 'a'), shortTape());
    const std::string tooLong = write(std::string(100, 'f') + "/" + std::string(nameChars + 1, 'a'), shortTape());
    ASSERT_EQ(longest.size(), 259u);
    ASSERT_EQ(tooLong.size(), 260u);

    struct Case {
        const char* what;
        std::string path;
    };
    const Case cases[] = {
        {"missing file", dir.file("missing.uef")},
        {"not a UEF file", dir.file("text.uef")},
        {"version 0.10", write("v010.uef", TapeBuilder(10, 0).origin().carrier(3))},
        {"path longer than 259 characters", tooLong},
    };
    TapeBuilder::writeFile(dir.file("text.uef"), {'h', 'e', 'l', 'l', 'o', '\n'});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forgetCalls();
        EXPECT_EQ(Play(c.path.c_str()), 1);
        EXPECT_FALSE(tapeIsOpen());
        EXPECT_EQ(playback.decodeThread, platform::kNoThread);
        EXPECT_TRUE(player->calls.empty()) << "the output and visualisation stay untouched";

        Stop();
        const std::vector<std::string> expected = {"Close", "SAVSADeInit"};
        EXPECT_EQ(player->calls, expected);
    }

    forgetCalls();
    EXPECT_EQ(Play(longest.c_str()), 0) << "259 characters are accepted";
    Stop();
}

TEST_F(PlayerTest, OutputThatCannotOpenClosesTheTapeAgain) {
    player->openResult = -1;
    EXPECT_EQ(Play(write("short.uef", shortTape()).c_str()), 1);
    EXPECT_EQ(tapeSignal.tapeFile, nullptr);
    EXPECT_EQ(playback.decodeThread, platform::kNoThread);
    const std::vector<std::string> expected = {openCall()};
    EXPECT_EQ(player->calls, expected);
}

// A decode thread that cannot be made: the play did not start, so Play says so and gives back
// the output, the visualisation and the tape. Thread creation is made to fail by asking for a
// default stack larger than any address space.
TEST_F(PlayerTest, PlayWithoutADecodeThreadReleasesEverything) {
    pthread_attr_t saved, huge;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    ASSERT_EQ(pthread_attr_init(&huge), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t(1) << 62), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    const int result = Play(write("short.uef", shortTape()).c_str());
    ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);

    EXPECT_EQ(result, 1);
    EXPECT_EQ(playback.decodeThread, platform::kNoThread);
    EXPECT_EQ(tapeSignal.tapeFile, nullptr);
    EXPECT_EQ(player->count("Close"), 1);
    EXPECT_EQ(player->count("SAVSADeInit"), 1);
    EXPECT_EQ(player->writes(), 0u);

    // Nothing is left half-open: the next play starts and plays.
    forgetCalls();
    ASSERT_EQ(Play(write("short.uef", shortTape()).c_str()), 0);
    EXPECT_TRUE(player->waitFor([] { return !player->writeBytes.empty(); }));
}

// --- Playing a tape to its end ------------------------------------------------------------

TEST_F(PlayerTest, TapePlaysOutThenEndOfStreamOnceOutputHasPlayedAll) {
    struct Case {
        const char* what;
        TapeBuilder tape;
        bool gzip;
    };
    const Case cases[] = {
        {"less than one block", shortTape(), false},
        {"every kind of chunk, compressed", mixedTape(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forgetCalls();
        const std::string path = write("tape.uef", c.tape, c.gzip);
        const std::vector<int16_t> expected = renderTape(path);
        ASSERT_FALSE(expected.empty());
        player->playing = 1;
        ASSERT_EQ(Play(path.c_str()), 0);

        // The output still plays: the thread has written everything and keeps polling.
        ASSERT_TRUE(player->waitFor([] { return player->isPlayingCalls >= 3; }));
        {
            std::lock_guard<std::mutex> lock(player->mutex);
            EXPECT_EQ(player->written, expected);
            const size_t blocks = (expected.size() + kBlockSamples - 1) / kBlockSamples;
            ASSERT_EQ(player->writeBytes.size(), blocks);
            for (size_t i = 0; i + 1 < blocks; ++i) EXPECT_EQ(player->writeBytes[i], kBlockBytes) << i;
            EXPECT_EQ(player->writeBytes.back(), int(expected.size() - (blocks - 1) * kBlockSamples) * 2);
            ASSERT_EQ(player->saTimes.size(), blocks);
            for (size_t i = 0; i < blocks; ++i) EXPECT_EQ(player->saTimes[i], blockTimeMs(int(i))) << i;
            EXPECT_EQ(player->vsaTimes, player->saTimes);
            EXPECT_EQ(player->endOfStreamPosts, 0);
        }

        player->playing = 0;
        ASSERT_TRUE(player->waitFor([] { return player->endOfStreamPosts > 0; }));
        // The play stays open until the player stops it.
        EXPECT_TRUE(tapeIsOpen());
        EXPECT_EQ(player->count("Close"), 0);

        Stop();
        EXPECT_EQ(player->endOfStreamPosts, 1);
        EXPECT_EQ(player->otherPosts, 0);
        EXPECT_EQ(player->count("Close"), 1);
        EXPECT_EQ(player->count("SAVSADeInit"), 1);
        EXPECT_EQ(player->count("dsp_dosamples"), 0);
        EXPECT_FALSE(tapeIsOpen());
        EXPECT_EQ(player->written.size(), expected.size());
    }
}

// Both built modules, loaded as the player loads them: the same record and playback, each with
// its own edition's description, versions and engine.
TEST_F(PlayerTest, EachBuiltEditionPlaysItsTapes) {
    struct Edition {
        const char* path;
        const char* description;
        bool playsNewTapes;
        ::Edition rules;
    } editions[] = {
        {CASSABEL_MODULE_PATH, "Cassabel v0.9 (29/10/2006)", false, ::Edition::Design},
        {CASSABEL_ARCHIVE_MODULE_PATH, "Cassabel v0.9 archive edition (UEF 0.10)", true, ::Edition::Archive},
    };
    TapeBuilder newTape(10);
    newTape.origin("MakeUEF V2.3.").frequency(1230.07f).phase(0).security(1, 'P', 'P', {0x80}).carrier(300);
    newTape.definedFormat(8, 'E', 1, {1, 2, 3}).encoding(300).data({0x2A, 0x55}).floatGap(0.05f);
    const std::string oldPath = write("old.uef", mixedTape(), true);
    const std::string newPath = write("new.uef", newTape);
    for (const Edition& edition : editions) {
        SCOPED_TRACE(edition.path);
        void* library = dlopen(edition.path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto getModule = reinterpret_cast<GetInModuleFunction>(dlsym(library, kGetInModuleName));
        ASSERT_NE(getModule, nullptr);
        In_Module& module = *getModule();
        EXPECT_STREQ(module.description, edition.description);
        fillHostFields(module);
        module.Config(&fakeWindow);
        EXPECT_EQ(player->boxes.back().first, "No configuration");

        for (const std::string& path : {oldPath, newPath}) {
            const bool plays = path == oldPath || edition.playsNewTapes;
            forgetCalls();
            player->playing = 0;
            ASSERT_EQ(module.Play(path.c_str()), plays ? 0 : 1);
            if (plays) {
                ASSERT_TRUE(player->waitFor([] { return player->endOfStreamPosts > 0; }));
            }
            module.Stop();
            if (!plays) {
                EXPECT_EQ(player->count("Open 44100 1 16 -1 -1"), 0);
                continue;
            }
            // A freshly loaded module starts from the same state as this process did.
            const int32_t phase = tapeSignal.phase;
            tapeSignal.phase = kBitPeriod;
            std::vector<int16_t> expected;
            EXPECT_FALSE(openTape(path.c_str(), edition.rules));
            int16_t block[kBlockSamples];
            while (int n = render(block, kBlockSamples)) expected.insert(expected.end(), block, block + n);
            closeTape();
            tapeSignal.phase = phase;
            std::lock_guard<std::mutex> lock(player->mutex);
            EXPECT_GT(expected.size(), 1000u);
            EXPECT_TRUE(player->written == expected);
            player->endOfStreamPosts = 0;
        }
        clearHostFields(module);
        dlclose(library);
    }
}

// --- Stopping -----------------------------------------------------------------------------

TEST_F(PlayerTest, StopEndsAPlayMidwayAndTheNextPlayStartsAfresh) {
    struct Case {
        const char* what;
        int blockLimit;
    };
    const Case cases[] = {
        {"while the thread writes freely", -1},
        {"while the thread waits for room", 5},
    };
    const std::string path = write("long.uef", longCarrierTape());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forgetCalls();
        player->blockLimit = c.blockLimit;
        ASSERT_EQ(Play(path.c_str()), 0);
        ASSERT_TRUE(player->waitFor([] {
            return player->writeBytes.size() >= 5 && (player->blockLimit < 0 || player->refusalsSinceWrite >= 2);
        }));
        Stop();
        EXPECT_EQ(playback.decodeThread, platform::kNoThread);
        EXPECT_FALSE(tapeIsOpen());
        EXPECT_EQ(player->count("Close"), 1);
        EXPECT_EQ(player->count("SAVSADeInit"), 1);
        EXPECT_EQ(player->endOfStreamPosts, 0);
        EXPECT_TRUE(player->boxes.empty());

        // Nothing is written after Stop: the next play's first block is stamped 0 again.
        forgetCalls();
        player->blockLimit = 1;
        ASSERT_EQ(Play(path.c_str()), 0);
        ASSERT_TRUE(player->waitFor([] { return player->writeBytes.size() == 1 && player->refusalsSinceWrite > 0; }));
        Stop();
        std::lock_guard<std::mutex> lock(player->mutex);
        EXPECT_EQ(player->saTimes, std::vector<int>{0});
        EXPECT_EQ(player->writeBytes.size(), 1u);
    }
}

// The threads of this process.
size_t threadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Waits (generously) until the process has fewer threads than before; false if it never has.
bool threadsDropBelow(size_t before) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (threadCount() >= before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return threadCount() < before;
}

// A thread stuck in the output (here in Write, where cancellation never takes effect) cannot be
// ended: Stop reports it and comes back, but leaves the tape and the output open for it. Once it
// has ended, the next Stop releases them.
TEST_F(PlayerTest, ThreadThatWillNotEndIsReportedAndLeftBehind) {
    playback.stopWaitMs = 200;
    player->holdWrites = true;
    ASSERT_EQ(Play(write("long.uef", longCarrierTape()).c_str()), 0);
    ASSERT_TRUE(player->waitFor([] { return bool(player->insideWrite); }));
    const size_t threadsWhilePlaying = threadCount();

    Stop();  // must come back although the thread is stuck in the output
    ASSERT_EQ(player->boxes.size(), 1u);
    EXPECT_EQ(player->boxes[0].first, "error asking thread to die!\n");
    EXPECT_EQ(player->boxes[0].second, "error killing decode thread");
    EXPECT_EQ(playback.decodeThread, platform::kNoThread);
    EXPECT_EQ(player->count("Close"), 0) << "the output is closed under the thread";
    EXPECT_EQ(player->count("SAVSADeInit"), 0);
    EXPECT_TRUE(tapeIsOpen()) << "the tape is freed under the thread";
    Stop();
    EXPECT_EQ(player->count("Close"), 0);
    EXPECT_TRUE(tapeIsOpen());

    // Released, the thread sees its stop request and ends without writing again.
    player->holdWrites = false;
    ASSERT_TRUE(player->waitFor([] { return !player->insideWrite; }));
    EXPECT_TRUE(threadsDropBelow(threadsWhilePlaying)) << "the thread has ended";
    EXPECT_EQ(threadCount(), threadsWhilePlaying - 1);
    EXPECT_EQ(player->writes(), 1u);
    Stop();
    EXPECT_EQ(player->count("Close"), 1);
    EXPECT_EQ(player->count("SAVSADeInit"), 1);
    EXPECT_FALSE(tapeIsOpen());
    EXPECT_EQ(player->writes(), 1u);
    EXPECT_EQ(player->boxes.size(), 1u);
    playback.stopWaitMs = kDefaultStopWaitMs;
}

// A thread held in the output where it can be cancelled (a sleep): Stop reports it, cancels it,
// and releases the tape and the output only once it is gone, at once, not under it.
TEST_F(PlayerTest, CancelledThreadIsGoneBeforeAnythingIsReleased) {
    playback.stopWaitMs = 200;
    player->holdWrites = true;
    player->sleepWhileHeld = true;
    const std::string path = write("long.uef", longCarrierTape());
    ASSERT_EQ(Play(path.c_str()), 0);
    ASSERT_TRUE(player->waitFor([] { return bool(player->insideWrite); }));
    const size_t threadsWhilePlaying = threadCount();

    Stop();
    EXPECT_EQ(player->boxes.size(), 1u);
    EXPECT_EQ(player->count("Close"), 1);
    EXPECT_EQ(player->count("SAVSADeInit"), 1);
    EXPECT_EQ(player->closedWithWriterInside, 0);
    EXPECT_FALSE(tapeIsOpen());
    EXPECT_EQ(player->writersInside, 0);
    EXPECT_EQ(threadCount(), threadsWhilePlaying - 1) << "the thread is gone when Stop returns";
    EXPECT_EQ(player->writes(), 0u) << "the held Write never finished";

    player->holdWrites = false;
    forgetCalls();
    player->blockLimit = 3;
    ASSERT_EQ(Play(path.c_str()), 0);
    ASSERT_TRUE(player->waitFor([] { return player->writeBytes.size() == 3 && player->refusalsSinceWrite > 0; }));
    playback.stopWaitMs = kDefaultStopWaitMs;
}

// The same stuck thread, and the player plays again at once. While the old thread lives, the
// tape signal and the output are its own: Play refuses and touches neither. Once it has ended,
// Play releases what it kept and starts afresh; only the new thread writes from then on, and
// what it writes is the tape from its start.
TEST_F(PlayerTest, PlayAfterAThreadWasLeftBehindWaitsForItsEnd) {
    playback.stopWaitMs = 200;
    const std::string path = write("long.uef", longCarrierTape());
    player->holdWrites = true;
    ASSERT_EQ(Play(path.c_str()), 0);
    ASSERT_TRUE(player->waitFor([] { return bool(player->insideWrite); }));
    const size_t threadsWhilePlaying = threadCount();
    Stop();
    ASSERT_EQ(player->boxes.size(), 1u);

    forgetCalls();
    EXPECT_EQ(Play(path.c_str()), 1) << "the old thread still owns the tape and the output";
    EXPECT_TRUE(player->calls.empty());
    EXPECT_TRUE(tapeIsOpen());
    EXPECT_EQ(playback.decodeThread, platform::kNoThread);

    player->holdWrites = false;
    ASSERT_TRUE(threadsDropBelow(threadsWhilePlaying));
    EXPECT_EQ(player->writes(), 1u) << "the old thread wrote again";

    // What a fresh play of the tape gives from the state the old thread left.
    const std::vector<int16_t> expected = renderTape(path);
    forgetCalls();
    player->blockLimit = 20;
    ASSERT_EQ(Play(path.c_str()), 0);
    ASSERT_TRUE(player->waitFor([] { return player->writeBytes.size() == 20 && player->refusalsSinceWrite > 0; }));
    Stop();
    std::lock_guard<std::mutex> lock(player->mutex);
    ASSERT_GE(player->calls.size(), 3u);
    EXPECT_EQ(player->calls[0], "Close") << "what the old thread kept is released first";
    EXPECT_EQ(player->calls[1], "SAVSADeInit");
    EXPECT_EQ(player->calls[2], openCall());
    ASSERT_EQ(player->writers.size(), 20u);
    for (const std::thread::id& writer : player->writers) EXPECT_EQ(writer, player->writers[0]) << "one thread writes";
    EXPECT_TRUE(std::equal(player->written.begin(), player->written.end(), expected.begin()));
    EXPECT_EQ(player->written.size(), size_t(20 * kBlockSamples));
    EXPECT_EQ(player->boxes.size(), 1u);
    playback.stopWaitMs = kDefaultStopWaitMs;
}

// A chunk that declares a gigabyte and whose compressed stream really holds it: passing over it
// takes seconds of inflating. Play leaves the search for the first tape chunk to the decode
// thread, and a stop request ends a skip between two slices, so Stop comes back within its wait
// (no message box) and nothing after the chunk was played: the tape ends where the skip gave up.
TEST_F(PlayerTest, StopDuringALongSkipEndsTheThreadInTime) {
    constexpr uint32_t kHuge = 1u << 30;
    struct Case {
        const char* what;
        TapeBuilder before;  // ends with the huge chunk's header
    };
    const Case cases[] = {
        {"the first chunk, passed over by the search for the first tape chunk",
         std::move(TapeBuilder().chunkDeclaring(0x0200, kHuge, {}))},
        {"between two tape chunks", std::move(TapeBuilder().origin().carrier(3).chunkDeclaring(0x0200, kHuge, {}))},
    };
    const Bytes after = longCarrierTape().chunkBytes();
    playback.stopWaitMs = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("huge.uef");
        TapeBuilder::writeGzipFileWithZeros(path, c.before.bytes(), kHuge, after);
        forgetCalls();
        ASSERT_EQ(Play(path.c_str()), 0);
        ASSERT_TRUE(player->waitFor([] { return player->canWriteCalls > 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // well inside the skip
        Stop();
        EXPECT_TRUE(player->boxes.empty()) << "the thread did not end within Stop's wait";
        // At most what comes before the chunk, which is less than a block: the tape after it
        // would fill whole blocks.
        EXPECT_LT(player->written.size(), size_t(kBlockSamples)) << "the skip was over before Stop";
        EXPECT_EQ(player->count("Close"), 1);
        EXPECT_EQ(player->count("SAVSADeInit"), 1);
        EXPECT_FALSE(tapeIsOpen());
    }
    playback.stopWaitMs = kDefaultStopWaitMs;
}

// Twenty million chunks that nothing is heard of, each read to its end (so no skip over a payload
// is left to look at the stop flag), between a short tone and a long one: passing over them takes
// seconds without a sample. A stop request ends the pass between two chunks, so Stop comes back
// within its wait (no message box) and the tone after them is never written. Both built modules,
// each playing the tape in its own engine.
TEST_F(PlayerTest, StopAmongManySoundlessChunksEndsTheThreadInTime) {
    constexpr uint64_t kSoundlessChunks = 20000000;
    struct Case {
        const char* module;
        uint8_t minor;     // the tape's version: the design's interpreter plays 0.9, the exact engine 0.10
        Bytes soundless;   // one soundless chunk
    };
    const Case cases[] = {
        {CASSABEL_MODULE_PATH, 9, TapeBuilder().carrier(0).chunkBytes()},                  // a tone of no periods
        {CASSABEL_ARCHIVE_MODULE_PATH, 10, TapeBuilder().frequency(1200.0f).chunkBytes()},  // a base frequency
    };
    const Bytes after = TapeBuilder().carrier(30000).chunkBytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        const std::string path = dir.file("soundless.uef");
        TapeBuilder::writeGzipFileRepeating(path, TapeBuilder(c.minor).carrier(4).bytes(), c.soundless, kSoundlessChunks,
                                            after);
        void* library = dlopen(c.module, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto getModule = reinterpret_cast<GetInModuleFunction>(dlsym(library, kGetInModuleName));
        ASSERT_NE(getModule, nullptr);
        In_Module& module = *getModule();
        fillHostFields(module);
        forgetCalls();
        ASSERT_EQ(module.Play(path.c_str()), 0);
        ASSERT_TRUE(player->waitFor([] { return player->canWriteCalls > 0; }));  // rendering the first block
        module.Stop();
        EXPECT_TRUE(player->boxes.empty()) << "the thread did not end within Stop's wait";
        {
            std::lock_guard<std::mutex> lock(player->mutex);
            // The short tone alone is less than a block; the tone after the chunks fills blocks.
            EXPECT_LT(player->written.size(), size_t(kBlockSamples)) << "the chunks were passed over before Stop";
        }
        EXPECT_EQ(player->count("Close"), 1);
        EXPECT_EQ(player->count("SAVSADeInit"), 1);
        clearHostFields(module);
        dlclose(library);
        player->boxes.clear();
    }
}

// --- Room in the output -------------------------------------------------------------------

TEST_F(PlayerTest, BlocksAreWrittenOnlyWithRoomForTwo) {
    struct Case {
        int dspActive;
        int room;
        bool writes;
    };
    const Case cases[] = {
        // Room for two blocks (1152 bytes), or four with the player's DSP active.
        {0, 2 * kBlockBytes - 1, false}, {0, 2 * kBlockBytes, true}, {1, 4 * kBlockBytes - 1, false},
        {1, 4 * kBlockBytes, true}, {1, 2 * kBlockBytes, false},
    };
    const std::string path = write("long.uef", longCarrierTape());
    for (const Case& c : cases) {
        SCOPED_TRACE("dsp " + std::to_string(c.dspActive) + ", room " + std::to_string(c.room));
        forgetCalls();
        player->dspActive = c.dspActive;
        player->room = c.room;
        ASSERT_EQ(Play(path.c_str()), 0);
        if (c.writes) {
            EXPECT_TRUE(player->waitFor([] { return player->writeBytes.size() >= 3; }));
        } else {
            ASSERT_TRUE(player->waitFor([] { return player->canWriteCalls >= 3; }));
            EXPECT_EQ(player->writes(), 0u);
        }
        Stop();
        EXPECT_GT(player->dspCalls, 0);
    }
}

// --- Pause, volume, timing ----------------------------------------------------------------

TEST_F(PlayerTest, PauseVolumeAndPanGoToTheOutput) {
    Pause();
    EXPECT_EQ(IsPaused(), 1);
    UnPause();
    EXPECT_EQ(IsPaused(), 0);
    SetVolume(123);
    SetPan(-40);
    const std::vector<std::string> expected = {"Pause 1", "Pause 0", "SetVolume 123", "SetPan -40"};
    EXPECT_EQ(player->calls, expected);

    Pause();
    player->blockLimit = 0;
    ASSERT_EQ(Play(write("short.uef", shortTape()).c_str()), 0);
    EXPECT_EQ(IsPaused(), 0) << "a new play is not paused";
}

TEST_F(PlayerTest, OutputTimeFollowsTheSamplesHandedOver) {
    player->outputTimeMs = 700;
    player->writtenTimeMs = 250;
    player->blockLimit = 0;
    ASSERT_EQ(Play(write("long.uef", longCarrierTape()).c_str()), 0);
    ASSERT_TRUE(player->waitFor([] { return player->canWriteCalls >= 2; }));
    EXPECT_EQ(GetOutputTime(), 700 - 250) << "before the first block";

    // 1000 blocks of 288 samples last 6530.6 ms: rounding per block would drift by whole seconds.
    for (int blocks : {1, 10, 1000}) {
        SCOPED_TRACE(std::to_string(blocks) + " blocks");
        player->blockLimit = blocks;
        ASSERT_TRUE(player->waitFor(
            [&] { return int(player->writeBytes.size()) == blocks && player->refusalsSinceWrite > 0; }));
        EXPECT_EQ(GetOutputTime(), blockTimeMs(blocks) + 700 - 250);
    }
    EXPECT_EQ(blockTimeMs(1000), 6530);
    std::lock_guard<std::mutex> lock(player->mutex);
    EXPECT_EQ(player->saTimes[999], 6524);
}

// The record's times are ints that wrap after 24.8 days of play: the sum wraps with them, as
// the player's own counters do, and is never an overflow (UndefinedBehaviorSanitizer's check).
TEST_F(PlayerTest, OutputTimeWrapsWithTheRecordsInts) {
    struct Case {
        int32_t position, written, output, expected;
    };
    constexpr int32_t kMax = INT32_MAX, kMin = INT32_MIN;
    const Case cases[] = {
        {5000, 250, 700, 5450},
        {kMax - 100, 50, 200, kMin + 49},  // past the top
        {kMin + 10, 100, 0, kMax - 89},    // the position has wrapped, the output not yet
        {kMax, kMin, 0, -1},               // what the output wrote has wrapped
        {200, 100, kMax, kMin + 99},       // the output has played past the top
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.position) + " - " + std::to_string(c.written) + " + " + std::to_string(c.output));
        playback.playPositionMs = c.position;
        player->writtenTimeMs = c.written;
        player->outputTimeMs = c.output;
        EXPECT_EQ(GetOutputTime(), c.expected);
    }
    playback.playPositionMs = 0;
}

}  // namespace
