// The sample filter as the command-line player drives it: the module's decode thread writes
// into it, while the host's thread asks IsPlaying and the times whenever it likes (the live
// deck does at every tick, and at a halt between files). Also built with ThreadSanitizer by
// test.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host/filter/sample_filter.h"
#include "host/output/outputs.h"

namespace {

constexpr int kRate = 44100;
constexpr int kBlock = 288;
constexpr int kBlocks = 400;

// The real output under the filter: keeps what it is handed (from the writing thread only).
std::vector<short> handedOn;
Out_Module fakeOutput = [] {
    Out_Module out{};
    out.version = 0x10;
    out.Open = [](int, int, int, int, int) { return 0; };
    out.Close = [] {};
    out.Write = [](char* data, int bytes) {
        const short* samples = reinterpret_cast<const short*>(data);
        handedOn.insert(handedOn.end(), samples, samples + bytes / 2);
        return 0;
    };
    out.CanWrite = [] { return 1 << 20; };
    out.IsPlaying = [] { return 1; };
    out.Pause = [](int) { return 0; };
    out.SetVolume = [](int) {};
    out.SetPan = [](int) {};
    out.Flush = [](int) {};
    out.GetOutputTime = [] { return 0; };
    out.GetWrittenTime = [] { return 0; };
    return out;
}();

// A tone with a level that changes from block to block, so that any change of the stream shows.
std::vector<short> block(int index) {
    std::vector<short> samples(kBlock);
    for (int i = 0; i < kBlock; ++i) {
        const double t = double(index * kBlock + i) / kRate;
        samples[size_t(i)] = short(std::lround((8000 + 40 * (index % 50)) * std::sin(2 * M_PI * 1200 * t)));
    }
    return samples;
}

// One play through the filter as the module makes it: Open on this thread, then a thread that
// writes every block and, the tape over, asks IsPlaying; Close once it has ended. With
// hostAsks, this thread meanwhile asks IsPlaying and the written time over and over, and at
// least once when half the blocks are written (the writer waits for that one).
std::vector<short> play(Out_Module& filter, bool hostAsks) {
    handedOn.clear();
    clearOutputFailure();
    EXPECT_GE(filter.Open(kRate, 1, 16, -1, -1), 0);
    std::mutex lock;
    std::condition_variable changed;
    bool halfWritten = false, askedAtHalf = false;
    std::atomic<bool> over{false};
    std::thread writer([&] {
        for (int b = 0; b < kBlocks; ++b) {
            if (b == kBlocks / 2 && hostAsks) {
                std::unique_lock<std::mutex> guard(lock);
                halfWritten = true;
                changed.notify_all();
                changed.wait_for(guard, std::chrono::seconds(60), [&] { return askedAtHalf; });
            }
            std::vector<short> samples = block(b);
            filter.Write(reinterpret_cast<char*>(samples.data()), kBlock * 2);
        }
        filter.IsPlaying();
        over = true;
    });
    if (hostAsks) {
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait_for(guard, std::chrono::seconds(60), [&] { return halfWritten; });
        }
        filter.IsPlaying();
        filter.GetWrittenTime();
        {
            std::lock_guard<std::mutex> guard(lock);
            askedAtHalf = true;
            changed.notify_all();
        }
        while (!over) {
            filter.IsPlaying();
            filter.GetWrittenTime();
            filter.GetOutputTime();
            std::this_thread::yield();
        }
    }
    writer.join();
    filter.Close();
    EXPECT_FALSE(outputFailed()) << outputFailure();
    return handedOn;
}

// The host's questions change nothing: the resampler gives up what it holds at the end of the
// tape only, on the writer's side, and the stream is that of a play nobody asked about.
TEST(SampleFilter, QuestionsFromTheHostLeaveTheStreamAlone) {
    struct Case {
        const char* what;
        SampleFilter filter;
    };
    auto filter = [](double gainDb, bool invert, bool square, int rate) {
        SampleFilter f;
        f.gainDb = gainDb, f.invert = invert, f.square = square, f.rate = rate;
        return f;
    };
    const Case cases[] = {
        {"--rate 48000", filter(0, false, false, 48000)},
        {"--rate 22050 --gain -6 --invert", filter(-6, true, false, 22050)},
        {"--rate 96000 --square", filter(0, false, true, 96000)},
        {"--gain -3", filter(-3, false, false, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Out_Module& filter = *filteredOutput(&fakeOutput, c.filter);
        const std::vector<short> alone = play(filter, false);
        const size_t expected = size_t(kBlocks) * kBlock * size_t(c.filter.rate != 0 ? c.filter.rate : kRate) / kRate;
        // The whole tape comes out, the resampler's last few milliseconds included.
        EXPECT_NEAR(double(alone.size()), double(expected), 2.0);
        const std::vector<short> asked = play(filter, true);
        EXPECT_EQ(asked.size(), alone.size());
        EXPECT_TRUE(asked == alone) << "the stream changed";
    }
}

}  // namespace
