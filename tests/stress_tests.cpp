// Start/stop stress: a thousand plays of good, damaged and missing tapes, each stopped at a
// random moment (before the first block, mid-tape, while draining, after the end), with the
// output now and then reporting no room. Every Stop must end the decode thread within its wait,
// leave no tape open and let nothing call the output afterwards; the end-of-stream message
// comes at most once per play; and the cycles leave no thread or file descriptor behind (the
// sanitizer build checks for leaked memory).
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plugin/module_edition.h"
#include "plugin/module_record.h"
#include "plugin/playback.h"
#include "signal/signal_state.h"
#include "tape/uef_file.h"
#include "tape_builder.h"

namespace {

// The player's side, shared with the decode thread: everything is atomic.
struct StressHost {
    std::atomic<uint32_t> noRoomEvery{0};  // CanWrite reports no room on every n-th call (0: never)
    std::atomic<int> drainPolls{0};        // IsPlaying reports 1 this many more times, then 0
    std::atomic<int> openResult{20};
    std::atomic<uint32_t> canWriteCalls{0};
    std::atomic<uint32_t> writes{0};
    std::atomic<uint32_t> isPlayingCalls{0};
    std::atomic<int> endOfStreamPosts{0};
    std::atomic<int> messageBoxes{0};
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<bool> stopped{true};          // between Stop's return and the next Play
    std::atomic<int> callsWhileStopped{0};    // output calls from a thread that should be gone
};

StressHost host;

void outputCall() {
    if (host.stopped) ++host.callsWhileStopped;
}

Out_Module stressOutput = [] {
    Out_Module out{};
    out.Open = [](int, int, int, int, int) {
        ++host.opens;
        return int(host.openResult);
    };
    out.Close = [] { ++host.closes; };
    out.Write = [](char*, int) {
        outputCall();
        ++host.writes;
        return 0;
    };
    out.CanWrite = [] {
        outputCall();
        const uint32_t call = ++host.canWriteCalls;
        const uint32_t every = host.noRoomEvery;
        return every != 0 && call % every == 0 ? 0 : 1 << 16;
    };
    out.IsPlaying = [] {
        outputCall();
        ++host.isPlayingCalls;
        return host.drainPolls-- > 0 ? 1 : 0;
    };
    out.Pause = [](int) { return 0; };
    out.SetVolume = [](int) {};
    out.SetPan = [](int) {};
    out.Flush = [](int) {};
    out.GetOutputTime = [] { return 0; };
    out.GetWrittenTime = [] { return 0; };
    return out;
}();

HostWindow stressWindow = {
    nullptr,
    [](void*, unsigned message, uintptr_t, intptr_t) {
        if (message == kEndOfStreamMessage) ++host.endOfStreamPosts;
    },
    [](void*, const char*, const char*) { ++host.messageBoxes; },
};

void fillHostFields() {
    winampGetInModule2();  // as the player does: the record is taken through the export first
    inModule.hMainWindow = &stressWindow;
    inModule.outMod = &stressOutput;
    inModule.SAVSAInit = [](int, int) {};
    inModule.SAVSADeInit = [] {};
    inModule.SAAddPCMData = [](void*, int, int, int) {};
    inModule.VSAAddPCMData = [](void*, int, int, int) {};
    inModule.VSASetInfo = [](int, int) {};
    inModule.dsp_isactive = [] { return 0; };
    inModule.SetInfo = [](int, int, int, int) {};
}

size_t entriesIn(const char* folder) {
    size_t count = 0;
    if (DIR* dir = opendir(folder)) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

// Waits, generously, until condition holds; false if it never did.
template <typename Condition>
bool waitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

enum class StopAt { Immediately, AfterRandomTime, AfterSomeBlocks, WhileDraining, AfterTheEnd, PlayAgain };

TEST(StartStopStress, ThousandPlaysStoppedAtRandomMoments) {
    TempDir dir;
    const bool archive = kModuleEdition == Edition::Archive;
    struct Tape {
        std::string path;
        bool opens;  // Play can start it
        bool ends;   // plays out within a few blocks
    };
    auto write = [&](const char* name, const TapeBuilder& tape, bool gzip = false) {
        const std::string path = dir.file(name);
        gzip ? tape.writeGzip(path) : tape.writePlain(path);
        return path;
    };
    const Tape tapes[] = {
        {write("short.uef", TapeBuilder().origin().carrier(20).data({0x2A, 1, 2, 3})), true, true},
        {write("short.uef.gz", TapeBuilder().origin().carrier(20).data({0x2A, 1, 2, 3}), true), true, true},
        {write("long.uef", TapeBuilder().origin().carrier(0xFFFF).data(Bytes(2000, 0x55))), true, false},
        {write("cut.uef", TapeBuilder().origin().chunkDeclaring(uef::kDataChunk, 0xFFFFFFFF, {1, 2, 3})), true, true},
        {write("silent.uef", TapeBuilder().origin().chunk(0x0200, {1})), true, true},
        {write("empty.uef", TapeBuilder()), false, false},
        {dir.file("missing.uef"), false, false},
        // UEF 0.10: played by the archive edition only
        {write("new.uef", TapeBuilder(10).origin("MakeUEF V1.9.").frequency(1230.07f).security(1, 'P', 'P', {0x80})
                              .carrier(20).definedFormat(8, 'E', -1, {0x2A, 1, 2}).floatGap(0.01f), true),
         archive, true},
        {write("new-long.uef", TapeBuilder(10).origin().encoding(300).carrier(0xFFFF).data(Bytes(2000, 0x55))), archive,
         false},
        {write("new-hostile.uef", TapeBuilder(0x7F).origin().frequencyBits(0x7FC00000).encoding(1234)
                                      .chunkDeclaring(0x0114, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 'P', 'P', 1, 2})),
         archive, true},
        {write("major-1.uef", TapeBuilder(10, 1).origin().carrier(20)), false, false},
    };

    fillHostFields();
    Stop();  // nothing playing: only closes
    // One play first: some run-times (ThreadSanitizer's) start a thread of their own with the
    // first thread the process makes.
    host.stopped = false;
    ASSERT_EQ(Play(tapes[0].path.c_str()), 0);
    Stop();
    host.stopped = true;
    const size_t threadsBefore = entriesIn("/proc/self/task");
    const size_t fdsBefore = entriesIn("/proc/self/fd");

    std::mt19937 random(20240601);
    const StopAt phases[] = {StopAt::Immediately,   StopAt::AfterRandomTime, StopAt::AfterSomeBlocks,
                             StopAt::WhileDraining, StopAt::AfterTheEnd,     StopAt::PlayAgain};
    int played = 0, playedOut = 0;
    for (int cycle = 0; cycle < 1000; ++cycle) {
        const Tape& tape = tapes[random() % (sizeof tapes / sizeof tapes[0])];
        StopAt phase = phases[random() % (sizeof phases / sizeof phases[0])];
        const bool openFails = random() % 16 == 0;
        SCOPED_TRACE("cycle " + std::to_string(cycle) + ": " + tape.path);
        host.noRoomEvery = random() % 3 == 0 ? 2 + random() % 5 : 0;
        host.drainPolls = int(random() % 3);
        host.openResult = openFails ? -1 : 20;
        host.endOfStreamPosts = 0;
        const uint32_t writesBefore = host.writes;
        const uint32_t isPlayingBefore = host.isPlayingCalls;

        host.stopped = false;
        const int result = Play(tape.path.c_str());
        ASSERT_EQ(result, tape.opens && !openFails ? 0 : 1);
        if (result == 0) {
            ++played;
            if (!tape.ends && (phase == StopAt::WhileDraining || phase == StopAt::AfterTheEnd))
                phase = StopAt::AfterSomeBlocks;
            switch (phase) {
            case StopAt::Immediately:
                break;
            case StopAt::AfterRandomTime:
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                break;
            case StopAt::AfterSomeBlocks: {
                const uint32_t blocks = 1 + random() % 4;
                ASSERT_TRUE(waitUntil([&] { return host.writes - writesBefore >= blocks || host.isPlayingCalls != isPlayingBefore; }));
                break;
            }
            case StopAt::WhileDraining:
                host.drainPolls = 1 << 30;
                ASSERT_TRUE(waitUntil([&] { return host.isPlayingCalls != isPlayingBefore; }));
                break;
            case StopAt::AfterTheEnd:
                ASSERT_TRUE(waitUntil([&] { return host.endOfStreamPosts > 0; }));
                ++playedOut;
                break;
            case StopAt::PlayAgain:
                // Play while playing stops the first play itself; its thread has ended when
                // Play returns, so what is counted from here on is the second play's.
                ASSERT_EQ(Play(tape.path.c_str()), 0);
                host.endOfStreamPosts = 0;
                break;
            }
        }
        Stop();
        host.stopped = true;
        EXPECT_LE(host.endOfStreamPosts, 1);
        if (phase == StopAt::AfterTheEnd && result == 0) {
            EXPECT_EQ(host.endOfStreamPosts, 1);
        }
        EXPECT_EQ(playback.decodeThread, platform::kNoThread);
        EXPECT_EQ(tapeSignal.tapeFile, nullptr);
        if (HasFailure()) break;
    }
    EXPECT_EQ(host.messageBoxes, 0) << "a decode thread did not end within Stop's wait";
    EXPECT_EQ(host.callsWhileStopped, 0) << "the output was called after Stop returned";
    size_t opening = 0;
    for (const Tape& tape : tapes) opening += tape.opens;
    EXPECT_GT(played, int(1000 * opening / (sizeof tapes / sizeof tapes[0])) * 3 / 4);
    EXPECT_GT(playedOut, 50);
    EXPECT_EQ(entriesIn("/proc/self/task"), threadsBefore) << "threads left behind";
    EXPECT_EQ(entriesIn("/proc/self/fd"), fdsBefore) << "file descriptors left behind";
}

}  // namespace
