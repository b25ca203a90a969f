// The host's stages driven directly, without the module: the start-point output's clock after
// weeks of sound, and the live deck's key decoder on bytes as a terminal delivers them.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "host/live/keys.h"
#include "host/output/outputs.h"
#include "host/play/start_output.h"

namespace {

// --- Clocks past 2^31 milliseconds (24.8 days) -------------------------------------------

// An output whose slots say what a real one says after `sent` bytes with `queuedMs` still to
// play: 64-bit milliseconds in int slots, wrapped as the record's int slots wrap.
uint64_t sentBytes = 0;
int64_t queuedMs = 0;
int64_t sentMs() { return int64_t(sentBytes * 1000 / (44100 * 2)); }
Out_Module fakeOutput() {
    Out_Module out{};
    out.Open = [](int, int, int, int, int) { return 0; };
    out.Close = [] {};
    out.Write = [](char*, int bytes) { return sentBytes += uint64_t(bytes), 0; };
    out.CanWrite = [] { return 1 << 20; };
    out.IsPlaying = [] { return 1; };
    out.Pause = [](int) { return 0; };
    out.GetWrittenTime = [] { return recordMs(uint64_t(sentMs())); };
    out.GetOutputTime = [] { return recordMs(uint64_t(sentMs() - queuedMs)); };
    return out;
}

// The deck's position and its drained test from the output's clock, on both sides of the
// slots' wrap: 24.8 days in, and 30 days in, with sound queued and without.
TEST(StartPointClock, PositionAndDrainHoldPastTheWrapOfTheSlots) {
    static Out_Module inner = fakeOutput();
    Out_Module* out = startPointOutput(&inner);
    struct Case {
        const char* what;
        uint64_t ms;      // of sound written
        int64_t queued;   // ms of it still to play
    };
    const Case cases[] = {
        {"an hour", 3600000, 300},
        {"just before the wrap", uint64_t(INT32_MAX) - 100, 300},
        {"across the wrap", uint64_t(INT32_MAX) + 100, 300},
        {"30 days", 30ull * 86400 * 1000, 300},
        {"30 days, drained", 30ull * 86400 * 1000, 0},
    };
    static char block[2];  // the fake output never reads what it is given
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setStartPoint(0);
        setGate(kNoGate);
        sentBytes = 0;
        ASSERT_EQ(out->Open(44100, 1, 16, 0, 0), 0);
        // Written in pieces of up to 1 GiB without a buffer that size: only counted.
        for (uint64_t left = c.ms * 88200 / 1000; left > 0;) {
            const int piece = int(std::min<uint64_t>(left, uint64_t(1) << 30));
            out->Write(block, piece);
            left -= uint64_t(piece);
        }
        queuedMs = c.queued;
        const uint64_t heardMs = uint64_t(sentMs() - c.queued);
        EXPECT_EQ(tapePositionHeard(), heardMs * 44100 / 1000);
        EXPECT_EQ(outputDrained(), c.queued == 0);
        out->Close();
    }
}

// --- Keys --------------------------------------------------------------------------------

// Bytes as reads deliver them, split anywhere, even inside an arrow's escape sequence.
TEST(KeyDecoder, ArrowsSplitAcrossReadsAreKept) {
    using Key = KeyDecoder::Key;
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        std::vector<Key> keys;
    };
    const Case cases[] = {
        {"whole", {"\x1b[C \x1b[Dq"}, {Key::Next, Key::Space, Key::Previous, Key::Quit}},
        {"split after ESC", {"\x1b", "[C"}, {Key::Next}},
        {"split after ESC [", {" \x1b[", "D"}, {Key::Space, Key::Previous}},
        {"one byte per read", {"\x1b", "O", "C", "r"}, {Key::Next, Key::Restart}},
        {"other sequences are skipped", {"\x1b[A\x1b", "[B", "R"}, {Key::Restart}},
        {"ESC then a key", {"\x1b", "q"}, {Key::Quit}},
        {"ESC ESC then an arrow", {"\x1b\x1b", "[C"}, {Key::Next}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeyDecoder decoder;
        std::vector<Key> keys;
        for (const std::string& read : c.reads) decoder.decode(read.data(), read.size(), keys);
        EXPECT_EQ(keys, c.keys);
    }
}

}  // namespace
