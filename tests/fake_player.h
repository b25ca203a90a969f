// The player as the plug-in tests play it: an output plug-in that records every call and whose
// room and playing state the test controls, visualisation callbacks and a main window, all
// recording; and the fixture that fills them into the module record.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/module_edition.h"
#include "plugin/module_record.h"
#include "plugin/playback.h"
#include "plugin_tapes.h"
#include "signal/signal_state.h"
#include "signal/tape_signal.h"
#include "tape/uef_file.h"

namespace {

constexpr int kLatencyMs = 50;

// The player: its output plug-in, visualisation callbacks and main window, all recording.
struct FakePlayer {
    std::mutex mutex;
    std::condition_variable changed;

    // Recorded under mutex
    std::vector<std::string> calls;  // control calls in order, e.g. "Open 44100 1 16 -1 -1"
    std::vector<int16_t> written;    // samples written to the output
    std::vector<int> writeBytes;     // size of each write
    std::vector<std::thread::id> writers;  // the thread of each write, as it starts
    std::vector<int> saTimes;        // timeMs of each SAAddPCMData
    std::vector<int> vsaTimes;       // timeMs of each VSAAddPCMData
    int canWriteCalls = 0;
    int refusalsSinceWrite = 0;      // CanWrite answers below one block since the last write
    int isPlayingCalls = 0;
    int dspCalls = 0;
    int endOfStreamPosts = 0;
    int otherPosts = 0;
    std::vector<std::pair<std::string, std::string>> boxes;  // text, caption
    std::vector<std::pair<int, size_t>> flushes;  // each Flush's time, and the samples written before it

    // Set by the test
    int openResult = kLatencyMs;
    std::atomic<int> room{1 << 20};      // what CanWrite reports
    std::atomic<int> blockLimit{-1};     // CanWrite reports 0 once this many writes were made
    std::atomic<int> playing{1};         // what IsPlaying reports
    std::atomic<int> dspActive{0};
    std::atomic<bool> holdWrites{false};  // Write does not return while set
    std::atomic<bool> sleepWhileHeld{false};  // held in sleeps (where a thread can be cancelled)
    std::atomic<int> writersInside{0};        // threads inside Write, also while it unwinds
    std::atomic<int> closedWithWriterInside{0};  // Close calls made while a thread was in Write
    std::atomic<bool> insideWrite{false};
    int outputTimeMs = 0;
    int writtenTimeMs = 0;

    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
        changed.notify_all();
    }
    int count(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        return int(std::count(calls.begin(), calls.end(), call));
    }
    // Waits (generously) until condition holds; false if it never did.
    template <typename Condition>
    bool waitFor(Condition condition) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), condition);
    }
    size_t writes() {
        std::lock_guard<std::mutex> lock(mutex);
        return writeBytes.size();
    }
};

FakePlayer* player = nullptr;

// A recorded call: its name and arguments, e.g. "Open 44100 1 16 -1 -1".
template <typename... Values>
std::string call(const char* name, Values... values) {
    std::string text = name;
    ((text += " " + std::to_string(values)), ...);
    return text;
}

Out_Module fakeOutput = [] {
    Out_Module out{};
    out.version = 0x10;
    out.Open = [](int rate, int channels, int bits, int bufferMs, int prebufferMs) {
        player->record(call("Open", rate, channels, bits, bufferMs, prebufferMs));
        return player->openResult;
    };
    out.Close = [] {
        if (player->writersInside > 0) ++player->closedWithWriterInside;
        player->record("Close");
    };
    out.Write = [](char* buffer, int bytes) {
        struct Inside {
            Inside() { ++player->writersInside; }
            ~Inside() { --player->writersInside; }
        } inside;
        {
            // Announced under the lock, so that a test waiting for it cannot miss the change.
            std::lock_guard<std::mutex> lock(player->mutex);
            player->writers.push_back(std::this_thread::get_id());
            player->insideWrite = true;
            player->changed.notify_all();
        }
        while (player->holdWrites) {
            if (player->sleepWhileHeld)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            else
                std::this_thread::yield();
        }
        std::lock_guard<std::mutex> lock(player->mutex);
        const int16_t* samples = reinterpret_cast<const int16_t*>(buffer);
        player->written.insert(player->written.end(), samples, samples + bytes / 2);
        player->writeBytes.push_back(bytes);
        player->refusalsSinceWrite = 0;
        player->insideWrite = false;
        player->changed.notify_all();
        return 0;
    };
    out.CanWrite = [] {
        std::lock_guard<std::mutex> lock(player->mutex);
        ++player->canWriteCalls;
        const int limit = player->blockLimit;
        const int room = limit >= 0 && int(player->writeBytes.size()) >= limit ? 0 : int(player->room);
        if (room < kBlockBytes) ++player->refusalsSinceWrite;
        player->changed.notify_all();
        return room;
    };
    out.IsPlaying = [] {
        std::lock_guard<std::mutex> lock(player->mutex);
        ++player->isPlayingCalls;
        player->changed.notify_all();
        return int(player->playing);
    };
    out.Pause = [](int pause) {
        player->record(call("Pause", pause));
        return 0;
    };
    out.SetVolume = [](int volume) { player->record(call("SetVolume", volume)); };
    out.SetPan = [](int pan) { player->record(call("SetPan", pan)); };
    out.Flush = [](int timeMs) {
        {
            std::lock_guard<std::mutex> lock(player->mutex);
            player->flushes.emplace_back(timeMs, player->written.size());
        }
        player->record(call("Flush", timeMs));
    };
    out.GetOutputTime = [] { return player->outputTimeMs; };
    out.GetWrittenTime = [] { return player->writtenTimeMs; };
    return out;
}();

HostWindow fakeWindow = {
    nullptr,
    [](void*, unsigned message, uintptr_t wParam, intptr_t lParam) {
        std::lock_guard<std::mutex> lock(player->mutex);
        if (message == kEndOfStreamMessage && wParam == 0 && lParam == 0)
            ++player->endOfStreamPosts;
        else
            ++player->otherPosts;
        player->changed.notify_all();
    },
    [](void*, const char* text, const char* caption) {
        std::lock_guard<std::mutex> lock(player->mutex);
        player->boxes.emplace_back(text, caption);
    },
};

void recordPcm(std::vector<int>& times, int channels, int bits, int timeMs) {
    std::lock_guard<std::mutex> lock(player->mutex);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(bits, 16);
    times.push_back(timeMs);
}

// What the player does after loading the module: fill in its own fields of the record.
void fillHostFields(In_Module& module) {
    module.hMainWindow = &fakeWindow;
    module.outMod = &fakeOutput;
    module.SAVSAInit = [](int latency, int rate) { player->record(call("SAVSAInit", latency, rate)); };
    module.SAVSADeInit = [] { player->record("SAVSADeInit"); };
    module.SAAddPCMData = [](void*, int channels, int bits, int timeMs) {
        recordPcm(player->saTimes, channels, bits, timeMs);
    };
    module.VSAAddPCMData = [](void*, int channels, int bits, int timeMs) {
        recordPcm(player->vsaTimes, channels, bits, timeMs);
    };
    module.VSASetInfo = [](int rate, int channels) { player->record(call("VSASetInfo", rate, channels)); };
    module.dsp_isactive = [] {
        std::lock_guard<std::mutex> lock(player->mutex);
        ++player->dspCalls;
        return int(player->dspActive);
    };
    module.dsp_dosamples = [](short*, int count, int, int, int) {
        player->record("dsp_dosamples");
        return count;
    };
    module.SetInfo = [](int bitrate, int rateKHz, int channels, int synched) {
        player->record(call("SetInfo", bitrate, rateKHz, channels, synched));
    };
}

void clearHostFields(In_Module& module) {
    module.hMainWindow = nullptr;
    module.outMod = nullptr;
    module.SAVSAInit = nullptr;
    module.SAVSADeInit = nullptr;
    module.SAAddPCMData = nullptr;
    module.VSAAddPCMData = nullptr;
    module.VSASetInfo = nullptr;
    module.dsp_isactive = nullptr;
    module.dsp_dosamples = nullptr;
    module.SetInfo = nullptr;
}

// The samples render gives for the tape in blocks, as the decode thread of the edition linked
// in asks for them. The phase carries over from tape to tape, so it is put back afterwards: the play that follows
// starts where this rendering started. No play's stop flag ends it (one left behind by a thread
// that could not be stopped is raised).
std::vector<int16_t> renderTape(const std::string& path) {
    const int32_t phase = tapeSignal.phase;
    const int16_t* waveTable = tapeSignal.waveTable;
    const std::atomic<int32_t>* const stopFlag = tapeSignal.stopFlag;
    setTapeStopFlag(nullptr);
    std::vector<int16_t> samples;
    EXPECT_FALSE(openTape(path.c_str(), kModuleEdition));
    int16_t block[kBlockSamples];
    while (int n = render(block, kBlockSamples)) samples.insert(samples.end(), block, block + n);
    closeTape();
    setTapeStopFlag(stopFlag);
    tapeSignal.phase = phase;
    tapeSignal.waveTable = waveTable;
    return samples;
}

// The output opened as the plug-in opens it: 16-bit mono samples, the output's own buffering.
inline std::string openCall() { return call("Open", kSampleRate, kChannels, kBitsPerSample, -1, -1); }

inline int blockTimeMs(int block) { return int(int64_t(block) * kBlockSamples * 1000 / kSampleRate); }

inline bool tapeIsOpen() { return tapeSignal.tapeFile != nullptr && tapeSignal.tapeFile->isOpen(); }

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        player = new FakePlayer;
        // As the player does: the record is taken through the export, then filled in.
        fillHostFields(*winampGetInModule2());
    }
    void TearDown() override {
        Stop();
        EXPECT_EQ(player->closedWithWriterInside, 0) << "the output was closed under a thread in Write";
        clearHostFields(inModule);
        delete player;
        player = nullptr;
    }
    // Writes the tape into the test's folder; returns its path.
    std::string write(const std::string& name, const TapeBuilder& tape, bool gzip = false) {
        const std::string path = dir.file(name);
        gzip ? tape.writeGzip(path) : tape.writePlain(path);
        return path;
    }
    // Starts a fresh record of the player's calls, keeping what the test set.
    void forgetCalls() {
        std::lock_guard<std::mutex> lock(player->mutex);
        player->calls.clear();
        player->written.clear();
        player->writeBytes.clear();
        player->writers.clear();
        player->saTimes.clear();
        player->vsaTimes.clear();
        player->flushes.clear();
        player->canWriteCalls = player->isPlayingCalls = player->endOfStreamPosts = 0;
    }

    TempDir dir;
};

}  // namespace
