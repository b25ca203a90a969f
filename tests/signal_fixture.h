// The fixture of the signal tests: tapes written into a folder of the test's own, the tape closed
// after each test, and every sample of an open tape rendered as the player asks for them.
//
// Usage:
//   class MyTest : public SignalFixture {};
//   TEST_F(MyTest, ...) { ASSERT_FALSE(openTape(write(tape).c_str())); auto samples = renderAll(kBlockSamples); }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "signal/tape_signal.h"
#include "tape_builder.h"

class SignalFixture : public ::testing::Test {
protected:
    void TearDown() override { closeTape(); }

    // The tape written under a new name in the test's folder, plain or gzip-compressed.
    std::string write(const TapeBuilder& tape, bool gzip = false) {
        const std::string path = dir_.file("t" + std::to_string(files_++) + ".uef");
        gzip ? tape.writeGzip(path) : tape.writePlain(path);
        return path;
    }

    // Every sample of the open tape to its end, rendered in blocks of blockSamples. Render must
    // write nothing past the block, and once it has ended it stays ended.
    static std::vector<int16_t> renderAll(int blockSamples) {
        std::vector<int16_t> samples;
        std::vector<int16_t> block(size_t(blockSamples) + 1);
        block[size_t(blockSamples)] = 0x5A5A;  // a guard that render must not touch
        while (int n = render(block.data(), blockSamples)) {
            samples.insert(samples.end(), block.begin(), block.begin() + n);
            if (n < blockSamples) {
                EXPECT_EQ(render(block.data(), blockSamples), 0);  // ended for good
                break;
            }
        }
        EXPECT_EQ(block[size_t(blockSamples)], 0x5A5A) << "render wrote past the block";
        return samples;
    }

    TempDir dir_;
    int files_ = 0;
};
