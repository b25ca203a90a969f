// The host's stages driven directly, without the module: the start-point output's clock after
// weeks of sound, the block writer behind the file output as the decode thread drives it, the
// relay between libsndfile and a pipe, the loading aids' lists that spill into a file, the
// passes over a tape that a stop flag ends, the live
// deck's key decoder on bytes as a terminal delivers them, and the times the deck shows and
// reads.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "deck/catalogue.h"
#include "deck/loading_aids.h"
#include "deck/spill_list.h"
#include "deck/start_point.h"
#include "deck/tape_report.h"
#include "deck/text.h"
#include "examples/acorn_cassette.h"
#include "host/input/inputs.h"
#include "host/libraries/lazy_library.h"
#include "host/live/deck_commands.h"
#include "host/live/keys.h"
#include "host/output/block_writer.h"
#include "host/output/outputs.h"
#include "host/output/pipe_relay.h"
#include "host/play/start_output.h"
#include "host/usage.h"
#include "signal/exact_engine.h"
#include "signal/tape_measure.h"
#include "tape/uef_file.h"
#include "tape_builder.h"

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

// --- The block writer ----------------------------------------------------------------------

// What a sink was given, call by call, and on which thread.
struct SinkLog {
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<std::thread::id> threads;
    int delayMs = 0;  // each call takes this long, as a slow disk or reader would
    BlockWriter::Sink sink() {
        return [this](const char* data, size_t size) {
            if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            std::lock_guard<std::mutex> guard(lock);
            calls.emplace_back(data, size);
            threads.push_back(std::this_thread::get_id());
        };
    }
    std::string all() {
        std::lock_guard<std::mutex> guard(lock);
        std::string bytes;
        for (const std::string& call : calls) bytes += call;
        return bytes;
    }
};

// Bytes that differ from place to place, so that a lost, doubled or reordered piece shows.
std::string pattern(size_t size, int seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 7 + i / 251 + size_t(seed)) & 0xFF);
    return bytes;
}

// The decode thread's loop, as the module runs it: a 576-byte block whenever room() says there
// is room for two, else a short sleep and the question again. A header first, as the file
// output writes one. Every byte reaches the sink once, in order, in whole blocks but the last
// (from 64 KiB, or the block size if smaller, doubling up to the block size); on the writer
// thread where it has one. A writer whose room stays too small for a block would
// stop the play for good: that is a failure here, not a hang.
TEST(BlockWriter, TheDecodeLoopGetsEveryByteThroughInOrder) {
    constexpr size_t kPluginBlock = 576;
    struct Case {
        const char* what;
        bool ownThread;
        size_t blockBytes;
        size_t header;
        size_t samples;  // bytes of samples after the header
        int sinkDelayMs;
    };
    const Case cases[] = {
        {"in place, blocks not a multiple of the plug-in's", false, 1 << 16, 44, 40 * 65536 + 1000, 0},
        {"in place, header only", false, 1 << 16, 80, 0, 0},
        {"own thread, fast sink", true, 1 << 16, 44, 40 * 65536 + 1000, 0},
        {"own thread, slow sink: the decode thread waits", true, 1 << 14, 44, 30 * 16384 + 300, 3},
        {"own thread, less than a block", true, 1 << 20, 44, 5000, 0},
        {"own thread, blocks growing to 1 MiB", true, 1 << 20, 44, 5 * (1 << 20) + 1000, 0},
        {"in place, blocks growing to 256 KiB", false, 1 << 18, 44, 3 * (1 << 18) + 1000, 0},
        {"own thread, nothing at all", true, 1 << 20, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SinkLog log;
        log.delayMs = c.sinkDelayMs;
        BlockWriter writer;
        writer.start(c.blockBytes, false, c.ownThread, log.sink());
        const std::string header = pattern(c.header, 1), samples = pattern(c.samples, 2);
        writer.appendBytes(header.data(), header.size());
        int refusals = 0;  // answers in a row too small for a block
        for (size_t at = 0; at < samples.size();) {
            if (writer.room(20) < 2 * kPluginBlock) {
                ASSERT_LT(++refusals, 500) << "room stays too small for a block at byte " << at;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            refusals = 0;
            const size_t piece = std::min(kPluginBlock, samples.size() - at);
            writer.append(samples.data() + at, piece);
            at += piece;
        }
        for (int tries = 0; !writer.drained(20); ++tries) ASSERT_LT(tries, 1000) << "never drained";
        EXPECT_EQ(log.all(), header + samples) << "drained means written";
        writer.finish(true);
        EXPECT_TRUE(log.all() == header + samples);
        size_t block = std::min<size_t>(c.blockBytes, 1 << 16);
        for (size_t i = 0; i + 1 < log.calls.size(); ++i, block = std::min(c.blockBytes, 2 * block))
            EXPECT_EQ(log.calls[i].size(), block) << "call " << i;
        for (const std::thread::id& id : log.threads)
            EXPECT_EQ(id == std::this_thread::get_id(), !c.ownThread) << "the sink ran on the wrong thread";
    }
}

// Finishing without the rest (an abandoned or failed play) ends the writer thread at once: the
// sink gets no more calls than the one under way, and what it got is the start of the bytes.
// Finishing with the rest writes everything, however far the writer is behind.
TEST(BlockWriter, FinishWritesTheRestOrDropsIt) {
    for (bool writeRest : {true, false}) {
        SCOPED_TRACE(writeRest ? "with the rest" : "without");
        SinkLog log;
        log.delayMs = 30;
        BlockWriter writer;
        writer.start(4096, false, true, log.sink());
        const std::string bytes = pattern(4096 * BlockWriter::kWaitingBlocks + 100, 3);
        writer.append(bytes.data(), bytes.size());  // every block waits for the slow sink
        writer.finish(writeRest);
        const std::string got = log.all();
        if (writeRest) {
            EXPECT_TRUE(got == bytes);
        } else {
            EXPECT_LE(got.size(), 4096u) << "only the block under way";
            EXPECT_EQ(got, bytes.substr(0, got.size()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(log.all().size(), got.size()) << "no call after finish";
    }
}

// --- The relay between libsndfile and a pipe -------------------------------------------------

// What libsndfile writes reaches the pipe whole and in order; a reader that stops reading holds
// the writer only until the play is abandoned, and one that goes away is reported (EPIPE), with
// the writer's writes taken all the same. finish() ends in each case.
TEST(PipeRelay, CarriesEveryByteAndNeverHoldsTheWriterOnceAbandoned) {
    std::signal(SIGPIPE, SIG_IGN);  // as cassabel has it: a reader gone is EPIPE
    enum class Reader { ReadsAll, Stalls, GoesAway };
    struct Case {
        const char* what;
        Reader reader;
    };
    const Case cases[] = {
        {"a reader that reads everything", Reader::ReadsAll},
        {"a reader that stops reading, then the play is abandoned", Reader::Stalls},
        {"a reader that goes away", Reader::GoesAway},
    };
    const std::string sent = pattern(1 << 20, 5);  // far more than two pipes hold
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearOutputFailure();
        int destination[2];
        ASSERT_EQ(pipe(destination), 0);
        if (c.reader == Reader::GoesAway) ::close(destination[0]);
        std::vector<int> failures;
        PipeRelay relay;
        ASSERT_TRUE(relay.start(destination[1], [&](int error) { failures.push_back(error); }));
        const int input = relay.takeInput();
        // The writer, as libsndfile writes: every byte, retrying until each write is taken.
        auto writer = std::async(std::launch::async, [&] {
            for (size_t at = 0; at < sent.size();) {
                const ssize_t n = ::write(input, sent.data() + at, sent.size() - at);
                if (n <= 0) return false;
                at += size_t(n);
            }
            ::close(input);
            return true;
        });
        std::string received;
        if (c.reader == Reader::ReadsAll) {
            char piece[4096];
            while (received.size() < sent.size()) {
                const ssize_t n = ::read(destination[0], piece, sizeof piece);
                if (n <= 0) break;
                received.append(piece, size_t(n));
            }
        }
        if (c.reader == Reader::Stalls) {
            // The destination full, the writer waiting: the play is abandoned.
            int pending = 0;
            while (ioctl(destination[0], FIONREAD, &pending) == 0 && pending < 4096)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            abandonOutput();
        }
        ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the writer was held";
        EXPECT_TRUE(writer.get());
        relay.finish();
        if (c.reader != Reader::GoesAway) ::close(destination[0]);
        ::close(destination[1]);
        EXPECT_TRUE(c.reader != Reader::ReadsAll || received == sent) << received.size() << " bytes received";
        EXPECT_EQ(failures, c.reader == Reader::GoesAway ? std::vector<int>{EPIPE} : std::vector<int>{});
    }
    clearOutputFailure();
}

// --- Passes over a tape that give up on a stop flag ----------------------------------------

// How a pass over a tape ended: it went through the whole tape and found what is at its end, or
// it said it gave up (and found nothing of the end).
enum class Outcome { Whole, GaveUp, Other };

// A tape of many chunks that play nothing between two tones, then what only a pass that reaches
// the end finds: a cassette file, and (the first and only) origin, one that swaps 0x0104 parity.
// minor 10 plays by the exact engine (changes of base frequency), 9 by the design's interpreter
// (changes of base rate).
constexpr uint64_t kSilentChunks = 50000;
constexpr uint64_t kTapeChunks = kSilentChunks + 6;
std::string manyChunkTape(const TempDir& dir, uint8_t minor) {
    const std::string path = dir.file("many-" + std::to_string(minor) + ".uef");
    const uint8_t data[] = {1, 2, 3, 4, 5};
    TapeBuilder tail(minor);
    tail.carrier(600).data(acorn::cassetteBlock("LAST", 0x1900, 0x8023, 0, data, sizeof data, true)).carrier(600);
    tail.origin("MakeUEF V1.9").carrier(100);
    const TapeBuilder unit = minor >= 10 ? TapeBuilder(minor).frequency(1200) : TapeBuilder(minor).baseRate(1200);
    TapeBuilder::writeGzipFileRepeating(path, TapeBuilder(minor).carrier(2000).bytes(), unit.chunkBytes(), kSilentChunks,
                                        tail.chunkBytes());
    return path;
}

// Every pass made before a play or a description, with a stop flag raised before it starts:
// it gives up and says so. The same pass without the flag goes through the whole tape, so that
// giving up is the flag's doing.
// A list longer than memory holds: the items past the first ones go to a file (a push fails
// once no file can be made), and come back in order to readers that each go their own way.
TEST(SpillList, ItemsPastTheHeldOnesGoToAFileAndComeBackInOrder) {
    struct Pair {
        uint64_t at;
        uint32_t length;
    };
    constexpr size_t kItems = 3 * SpillList<Pair>::kHeld + 2 * SpillList<Pair>::kBlock + 7;
    const char* before = std::getenv("TMPDIR");
    const std::string kept = before != nullptr ? before : "";
    setenv("TMPDIR", "/nonexistent/folder", 1);
    {
        SpillList<Pair> nowhere;
        bool failed = false;
        for (size_t i = 0; i < SpillList<Pair>::kHeld; ++i) failed |= nowhere.push(Pair{i, 1});
        EXPECT_FALSE(failed) << "the first items are held in memory";
        EXPECT_TRUE(nowhere.push(Pair{0, 0})) << "the next one needs the file";
    }
    if (before != nullptr) setenv("TMPDIR", kept.c_str(), 1);
    else unsetenv("TMPDIR");

    SpillList<Pair> list;
    bool failed = false;
    for (size_t i = 0; i < kItems; ++i) failed |= list.push(Pair{i * 7, uint32_t(i)});
    ASSERT_FALSE(failed || list.finish());
    EXPECT_EQ(list.size(), kItems);
    // One reader goes through, another stops half way and a copy of it starts again; a peek
    // leaves its item to be read.
    SpillList<Pair>::Reader whole(list), half(list);
    Pair item{}, peeked{};
    for (size_t i = 0; i < kItems / 2; ++i) ASSERT_TRUE(half.next(item));
    for (size_t i = 0; i < kItems; ++i) {
        ASSERT_TRUE(whole.peek(peeked)) << i;
        ASSERT_TRUE(whole.next(item)) << i;
        ASSERT_EQ(item.at, i * 7) << i;
        ASSERT_EQ(item.length, uint32_t(i)) << i;
        ASSERT_EQ(peeked.at, item.at) << i;
    }
    EXPECT_FALSE(whole.next(item)) << "nothing after the last";
    ASSERT_TRUE(half.next(item));
    EXPECT_EQ(item.length, uint32_t(kItems / 2));
    SpillList<Pair>::Reader again(half);
    ASSERT_TRUE(again.next(item));
    EXPECT_EQ(item.length, 0u);
    // Rewound after the end, a reader goes through the file again from its start.
    whole.rewind();
    for (size_t i = 0; i < kItems; ++i) {
        ASSERT_TRUE(whole.next(item)) << i;
        ASSERT_EQ(item.length, uint32_t(i)) << "read again: " << i;
    }
}

TEST(StopFlag, EveryPassOverATapeGivesUpOnIt) {
    TempDir dir;
    for (const uint8_t minor : {uint8_t(10), uint8_t(9)}) {
        const std::string tape = manyChunkTape(dir, minor);
        const bool archive = minor >= 10;
        const Edition edition = archive ? Edition::Archive : Edition::Design;
        using Stop = const std::atomic<int32_t>*;
        struct Pass {
            const char* name;
            std::function<Outcome(Stop)> run;
        };
        const auto aided = [&](LoadingAids aids) {
            return [&, aids](Stop stop) {
                TapeTimes written;
                if (measureTimes(tape, archive, written)) return Outcome::Other;
                AidedTape copy;
                std::string error;
                if (copy.make(tape, written, aids, archive, error, stop)) return Outcome::GaveUp;
                const Catalogue catalogue = readCatalogue(copy.path(), edition, copy.numbering());
                return copy.times().totalSamples > 0 && catalogue.files.size() == 1 ? Outcome::Whole : Outcome::Other;
            };
        };
        LoadingAids stretch, minimum, swap;
        stretch.carrierStretch = 2;
        minimum.carrierMin = 1;
        swap.parity = ParityRule::Swap;
        const Pass passes[] = {
            {"the measuring pass",
             [&](Stop stop) {
                 TapeMeasure measure;
                 uint64_t chunks = 0;
                 const bool failed = measureTape(tape.c_str(), edition, measure, [&](const MeasuredChunk&) { ++chunks; },
                                                 ParityPlay::Origin, kNoTexts, stop);
                 if (!failed && chunks == kTapeChunks) return Outcome::Whole;
                 return failed && chunks < 10 ? Outcome::GaveUp : Outcome::Other;
             }},
            {"the parity scan",
             [&](Stop stop) {
                 std::string reason;
                 return exact::parityIsSwapped(tape.c_str(), reason, stop) ? Outcome::Whole : Outcome::GaveUp;
             }},
            {"the examination",
             [&](Stop stop) {
                 const TapeReport report = examineTape(tape, edition, ParityRule::Auto, stop);
                 if (report.failure.empty() && report.origin == "MakeUEF V1.9") return Outcome::Whole;
                 return report.failure == kExaminationStopped ? Outcome::GaveUp : Outcome::Other;
             }},
            {"the chunk rows of a report",
             [&](Stop stop) {
                 std::atomic<int32_t> later{0};
                 const TapeReport report = examineTape(tape, edition, ParityRule::Auto, &later);
                 if (!report.failure.empty()) return Outcome::Other;
                 later = stopRaised(stop) ? 1 : 0;
                 uint64_t rows = 0;
                 const bool failed = forEachChunk(report, [&](const ChunkEntry&) { ++rows; });
                 if (!failed && rows == kTapeChunks) return Outcome::Whole;
                 return failed && rows < 10 ? Outcome::GaveUp : Outcome::Other;
             }},
            {"the times",
             [&](Stop stop) {
                 TapeTimes times;
                 if (measureTimes(tape, archive, times, stop)) return Outcome::GaveUp;
                 return times.totalSamples > 0 ? Outcome::Whole : Outcome::Other;
             }},
            {"the catalogue",
             [&](Stop stop) {
                 const Catalogue catalogue = readCatalogue(tape, edition, {}, stop);
                 if (catalogue.files.size() == 1) return Outcome::Whole;
                 return catalogue.files.empty() && catalogue.totalSamples == 0 ? Outcome::GaveUp : Outcome::Other;
             }},
            {"the copy for a carrier stretch", aided(stretch)},
            {"the copy for a carrier minimum", aided(minimum)},
            {"the copy for a parity rule", aided(swap)},
            {"the preparing of a play",
             [&](Stop stop) {
                 const TapeReport report = examineTape(tape, edition, ParityRule::Auto);
                 PreparedTape prepared;
                 std::string error;
                 if (!prepareTape(tape, report, stretch, archive, prepared, error, true, stop)) return Outcome::GaveUp;
                 return prepared.catalogue.files.size() == 1 ? Outcome::Whole : Outcome::Other;
             }},
        };
        const std::atomic<int32_t> raised{SIGINT};
        for (const Pass& pass : passes) {
            if (!archive && std::string(pass.name) == "the parity scan") continue;  // the exact engine's only
            SCOPED_TRACE(std::string(pass.name) + ", UEF 0." + std::to_string(minor));
            EXPECT_EQ(pass.run(nullptr), Outcome::Whole);
            EXPECT_EQ(pass.run(&raised), Outcome::GaveUp);
        }
    }
}

// The flag raised part way, by the pass's own receiver of chunks: the pass ends at once, for
// both engines.
TEST(StopFlag, TheMeasuringPassEndsWhereTheFlagIsRaised) {
    TempDir dir;
    for (const uint8_t minor : {uint8_t(10), uint8_t(9)}) {
        SCOPED_TRACE("UEF 0." + std::to_string(minor));
        const std::string tape = manyChunkTape(dir, minor);
        std::atomic<int32_t> stop{0};
        uint64_t chunks = 0;
        TapeMeasure measure;
        const bool failed = measureTape(tape.c_str(), minor >= 10 ? Edition::Archive : Edition::Design, measure,
                                        [&](const MeasuredChunk&) {
                                            if (++chunks == 1000) stop = SIGTERM;
                                        },
                                        ParityPlay::Origin, kNoTexts, &stop);
        EXPECT_TRUE(failed);
        EXPECT_GE(chunks, 1000u);
        EXPECT_LT(chunks, 1010u);
    }
}

// A tape from a pipe (standard input, `<(...)`) is copied before it is played; a stream that
// stays open and sends nothing is given up once the flag is raised, and one that ends is
// copied whole.
TEST(StopFlag, TheCopyOfAStreamGivesUpOnIt) {
    TempDir dir;
    const std::string tape = manyChunkTape(dir, 10);
    const std::string bytes = [&] {
        std::ifstream in(tape, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    for (const bool raise : {false, true}) {
        SCOPED_TRACE(raise ? "raised, the stream open" : "the stream ended");
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        // The pipe's far end: it writes the tape and closes, or holds the pipe and sends nothing.
        std::thread sender([&] {
            if (!raise) {
                for (size_t at = 0; at < bytes.size();) {
                    const ssize_t n = ::write(ends[1], bytes.data() + at, bytes.size() - at);
                    if (n <= 0) break;
                    at += size_t(n);
                }
                ::close(ends[1]);
            }
        });
        const std::atomic<int32_t> stop{raise ? SIGINT : 0};
        TapeInput input;
        std::string error;
        const bool opened = openTapeInput("/proc/self/fd/" + std::to_string(ends[0]), "", input, error, &stop);
        sender.join();
        if (raise) ::close(ends[1]);
        ::close(ends[0]);
        EXPECT_EQ(opened, !raise) << error;
        if (!raise) {
            const TapeReport report = examineTape(input.path(), Edition::Archive);
            EXPECT_EQ(report.failure, "");
            EXPECT_EQ(report.origin, "MakeUEF V1.9");
        }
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

// --- Libraries opened when first called ---------------------------------------------------

// A library that is there gives its functions and names what it lacks; one that is not gives
// nothing, and its reason names it, so that every message built on it says what is missing.
TEST(LazyLibrary, GivesTheFunctionsOrSaysWhyNot) {
    struct Case {
        const char* soname;
        const char* function;
        bool found;
        const char* why;  // part of the reason afterwards
    };
    const Case cases[] = {
        {"libz.so.1", "zlibVersion", true, ""},
        {"libz.so.1", "noSuchFunction", false, "no noSuchFunction in libz.so.1"},
        {"libcassabel-not-there.so.9", "anything", false, "cannot load libcassabel-not-there.so.9: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.soname) + " " + c.function);
        LazyLibrary library(c.soname);
        EXPECT_STREQ(library.why(), "") << "nothing is opened before the first call";
        EXPECT_EQ(library.symbol(c.function) != nullptr, c.found);
        EXPECT_NE(std::string(library.why()).find(c.why), std::string::npos) << library.why();
        EXPECT_EQ(library.symbol(c.function) != nullptr, c.found) << "asked again";
    }
}

// --- Times shown and read --------------------------------------------------------------

constexpr uint64_t kRate = 44100;

// Shown positions are rounded; shown starts are cut down, so that --start with them never
// starts later than the point they show.
TEST(Times, PositionsRoundAndStartsCutDown) {
    struct Case {
        uint64_t samples;
        unsigned decimals;
        const char* rounded;
        const char* start;
    };
    const Case cases[] = {
        {0, 1, "0:00.0", "0:00.0"},
        {713 * kRate + 21830, 1, "11:53.5", "11:53.4"},  // 11:53.495
        {713 * kRate + 21830, 3, "11:53.495", "11:53.495"},
        {713 * kRate + 21830, 0, "11:53", "11:53"},
        {59 * kRate + 42336, 1, "1:00.0", "0:59.9"},  // 59.96 s: the carry reaches the minutes
        {59 * kRate + 42336, 0, "1:00", "0:59"},
        {3599 * kRate + 42336, 1, "1:00:00.0", "59:59.9"},
        {1, 3, "0:00.000", "0:00.000"},
        {23, 3, "0:00.001", "0:00.000"},  // 0.52 ms
        {(26 * 3600 + 7 * 60 + 5) * kRate, 0, "26:07:05", "26:07:05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        EXPECT_EQ(clockText(c.samples, c.decimals), c.rounded);
        EXPECT_EQ(startText(c.samples, c.decimals), c.start);
    }
    EXPECT_EQ(clockText(713 * kRate + 21830), "11:53.495") << "milliseconds by default";
}

// --start takes the sample a time falls in (the floor), as the module's seek does, computed
// exactly from the digits (no binary fraction rounds 0.01 s down to 440.99... samples).
TEST(Times, StartTimesTakeTheSampleTheyFallIn) {
    struct Case {
        const char* text;
        bool valid;
        uint64_t sample;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"0.0000136", true, 0},     // 0.6 of a sample
        {"0.0000227", true, 1},     // 1.001 samples
        {"0.007", true, 308},       // 308.7
        {"0.01", true, 441},
        {"2.3", true, 101430},
        {".5", true, 22050},
        {"75.", true, 75 * kRate},
        {"1:30", true, 90 * kRate},
        {"1:02:03.5", true, 164206350},
        {"0.99999999999999999999999", true, kRate - 1},
        {"1:59.5", true, 119 * kRate + kRate / 2},
        {"", false, 0},
        {":", false, 0},
        {"1:", false, 0},
        {"1:60", false, 0},
        {"1:00:60", false, 0},
        {"1.5:00", false, 0},
        {"1:2:3:4", false, 0},
        {"1.2.3", false, 0},
        {"-1", false, 0},
        {"1e3", false, 0},
        {" 5", false, 0},
        {"99999999", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t sample = 12345;
        EXPECT_EQ(parseStartTime(c.text, sample), c.valid);
        if (c.valid) {
            EXPECT_EQ(sample, c.sample);
        }
    }
    // A start shown, read back: at the point or before it, by less than the last digit's unit.
    for (uint64_t samples = 0; samples < 3 * kRate; samples += 997) {
        for (unsigned decimals : {0u, 1u, 3u}) {
            uint64_t unit = kRate;
            for (unsigned i = 0; i < decimals; ++i) unit /= 10;
            uint64_t back = 0;
            ASSERT_TRUE(parseStartTime(startText(samples, decimals), back)) << startText(samples, decimals);
            EXPECT_LE(back, samples) << startText(samples, decimals);
            EXPECT_LT(samples - back, unit + 1) << startText(samples, decimals);
        }
    }
}

// --- Where a stopped play goes on -------------------------------------------------------

// A catalogue made by hand: files of cassette blocks, and data that is no cassette block.
struct HandBlock {
    int file;  // -1: no cassette block, of no file
    unsigned number;
    double lead, start, end;  // seconds
};
Catalogue handCatalogue(const std::vector<std::string>& names, const std::vector<HandBlock>& blocks, double seconds) {
    const auto at = [](double s) { return uint64_t(s * double(kRate) + 0.5); };
    Catalogue catalogue;
    catalogue.totalSamples = at(seconds);
    for (size_t f = 0; f < names.size(); ++f) {
        CatalogueFile file;
        file.number = unsigned(f + 1);
        file.name = names[f];
        catalogue.files.push_back(file);
    }
    for (const HandBlock& hand : blocks) {
        CatalogueBlock block;
        block.cfs = hand.file >= 0;
        block.file = hand.file;
        block.number = hand.number;
        block.leadSample = at(hand.lead);
        block.startSample = at(hand.start);
        block.endSample = at(hand.end);
        if (hand.file >= 0) {
            CatalogueFile& file = catalogue.files[size_t(hand.file)];
            if (file.blocks.empty()) file.startSample = block.leadSample;
            file.blocks.push_back(catalogue.blocks.size());
            file.endSample = block.endSample;
        }
        catalogue.blocks.push_back(block);
    }
    return catalogue;
}

// The command the stop line gives starts at the carrier tone of the block being played (or of
// the next block, between blocks), never inside a block: by --file and --block where they lead
// exactly there, by name when the name can be typed and is the file's own, else by number, else
// by a time cut down to where it starts.
TEST(Resume, GoesOnFromTheStartOfTheBlockBeingPlayed) {
    const Catalogue catalogue = handCatalogue({"KEYBOARD", "JANET", "JANET", "\x01X", "PROT"},
                                              {
                                                  {0, 0x00, 2.0, 7.0, 8.0},
                                                  {0, 0x05, 88.1, 88.7, 93.02},
                                                  {-1, 0, 93.04, 93.04, 95.0},  // right after block 05
                                                  {1, 0x00, 100, 105, 106},
                                                  {2, 0x00, 110, 115, 116},
                                                  {3, 0x00, 120, 121, 122},
                                                  {3, 0x01, 122.5, 123, 124},
                                                  {4, 0x00, 130, 131, 132},
                                                  {4, 0x00, 132.3, 132.5, 133},  // the same number again
                                              },
                                              140);
    struct Case {
        const char* what;
        double stopped;
        std::string only;
        StartRequest resume;  // time, file, block
    };
    const Case cases[] = {
        {"before the first block: the tape's start", 1.0, "", {}},
        {"in the first block's carrier tone", 3.0, "", {}},
        {"in a block's data", 90.9, "", {"", "KEYBOARD", "05"}},
        {"between blocks: the next one", 50.0, "", {"", "KEYBOARD", "05"}},
        {"in data of no file, close behind a block", 94.0, "", {"1:33.040", "", ""}},
        {"a name another file has first", 112, "", {"", "3", ""}},
        {"a name that cannot be typed", 123.5, "", {"", "4", "01"}},
        {"a block number the file has twice", 132.6, "", {"2:12.3", "", ""}},
        {"after the last block", 138, "", {"2:18.0", "", ""}},
        {"one file alone, in a block", 90.9, "KEYBOARD", {"", "", "05"}},
        {"one file alone, in its first block", 3.0, "KEYBOARD", {}},
        {"one file alone, a block number it has twice", 132.6, "PROT", {"2:12.3", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const StartRequest resume = resumeRequest(catalogue, uint64_t(c.stopped * double(kRate)), c.only);
        EXPECT_EQ(resume.time, c.resume.time);
        EXPECT_EQ(resume.file, c.resume.file);
        EXPECT_EQ(resume.block, c.resume.block);
    }
}

// A block number the file lacks: the numbers it has, and that they are hex.
TEST(Resume, BlockNumbersTheFileLacksAreExplained) {
    std::vector<HandBlock> blocks;
    for (unsigned n = 0; n <= 0x22; ++n) blocks.push_back({0, n, 2.0 + n, 2.5 + n, 2.9 + n});
    const Catalogue catalogue = handCatalogue({"LONG"}, blocks, 60);
    struct Case {
        const char* block;
        bool found;
        std::string said;
    };
    const Case cases[] = {
        {"22", true, ""},
        {"&1F", true, ""},
        {"23", false, "file LONG has no block 23: its blocks are 00 to 22, numbered in hex as the machine shows them"},
        {"30", false, "(30 in decimal is block 1E)"},
        {"0x30", false, "its blocks are 00 to 22, numbered in hex"},
        {"1G", false, "--block 1G is not a block number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        uint64_t sample = 0;
        std::string error;
        EXPECT_EQ(resolveStart({"", "LONG", c.block}, catalogue, sample, error), c.found) << error;
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        if (std::string(c.block) == "0x30") {
            EXPECT_EQ(error.find("decimal"), std::string::npos) << error;
        }
    }
}

// --- Command lines to paste back ------------------------------------------------------------

// What bash makes of a quoted word: printed by printf from a script holding it.
std::string bashReads(const std::string& quoted) {
    char name[] = "/tmp/cassabel-word-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return "(no script)";
    const std::string script = "printf '%s' " + quoted + "\n";
    (void)!::write(fd, script.data(), script.size());
    ::close(fd);
    std::string read;
    if (std::FILE* run = popen(("bash " + std::string(name)).c_str(), "r")) {
        char buffer[256];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, run)) > 0;) read.append(buffer, n);
        pclose(run);
    }
    std::remove(name);
    return read;
}

// Every word comes back from the shell as it was, and no byte of it that a terminal could take
// for a control is printed as it is.
TEST(CommandLine, WordsComeBackFromTheShellAndSendTheTerminalNoControls) {
    const std::string words[] = {
        "plain.uef", "", "with space", "it's", "$HOME", "a\\b", "`date`", "*.uef", "~root", "!x", "a=b", "=b", "-dash",
        "\x1b[2J\x1b]0;X\x07", "line\nbreak", "tab\there", "'", "\\'", "\x9b", "caf\xc3\xa9", "\xc2\x9b",
        "\xff\xfe", "\x7f", "quote ' and \x1b",
    };
    for (const std::string& word : words) {
        SCOPED_TRACE(::testing::PrintToString(word));
        const std::string quoted = shellWord(word);
        EXPECT_EQ(bashReads(quoted), word) << quoted;
        for (size_t i = 0; i < quoted.size(); ++i) {
            const uint8_t byte = uint8_t(quoted[i]);
            EXPECT_FALSE(byte < 0x20 || byte == 0x7F || byte == 0x9B || byte == 0xFF) << quoted;
            if (i + 1 < quoted.size()) {
                EXPECT_FALSE(byte == 0xC2 && uint8_t(quoted[i + 1]) < 0xA0) << quoted;
            }
        }
    }
    EXPECT_EQ(shellWord("plain.uef"), "plain.uef") << "nothing to quote";
    EXPECT_EQ(shellWord("=b"), "'=b'") << "zsh expands a leading =";
    EXPECT_EQ(commandLine({"cassabel", "play", "my tape.uef", "--file", "ALPHA"}), "cassabel play 'my tape.uef' --file ALPHA");
}

// Messages fold at spaces, a column per character, continuations indented; a word longer than
// the line stays whole; a message that fits, or a width of 0, is left as it is.
TEST(CommandLine, MessagesFoldAtSpacesToTheWidth) {
    struct Case {
        const char* text;
        unsigned width;
        const char* folded;
    };
    const Case cases[] = {
        {"short enough", 20, "short enough"},
        {"no width leaves it whole", 0, "no width leaves it whole"},
        {"cassabel: warning: a.uef: the tape ends inside a chunk", 24,
         "cassabel: warning:\n  a.uef: the tape ends\n  inside a chunk"},
        {"a /very/long/path/that/is/one/word here", 16, "a\n  /very/long/path/that/is/one/word\n  here"},
        {"\xc2\xa3\xc2\xa3\xc2\xa3 \xc2\xa3\xc2\xa3\xc2\xa3 \xc2\xa3", 7,  // a column per character, not per byte
         "\xc2\xa3\xc2\xa3\xc2\xa3 \xc2\xa3\xc2\xa3\xc2\xa3\n  \xc2\xa3"},
        {"two lines\nthe second one is too long", 12, "two lines\nthe second\n  one is too\n  long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(foldText(c.text, c.width), c.folded);
    }
}

}  // namespace
