// Writes an output's bytes on a thread of its own, a block at a time, so that the module renders
// the next blocks while the last ones are written: the decode thread gathers samples into one
// block while the writer thread hands full ones to the sink, in order. A few blocks may wait
// for the writer; once they all do, the decode thread waits too, but only for a bounded time in
// room(), so that a stop request still reaches it.
//
// The sink reports its own failures (reportOutputFailure) and is called on the writer thread
// only, with whole blocks in order. A writer without a thread (asked for, or where no thread can
// be made) calls the sink in place, as each block fills.
//
// Usage:
//   BlockWriter writer;
//   writer.start(1 << 20, false, true, [](const char* data, size_t size) { ... write them ... });
//   if (writer.room(kWaitMs) >= needed) writer.append(samples, bytes);   // decode thread
//   if (writer.drained(kWaitMs)) ...                                     // all written
//   writer.finish(true);   // host thread, once the decode thread is done: writes the rest, joins
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class BlockWriter {
public:
    using Sink = std::function<void(const char* data, size_t size)>;

    // Full blocks that may wait for the writer thread before the decode thread waits for it.
    static constexpr size_t kWaitingBlocks = 8;

    BlockWriter() = default;
    ~BlockWriter() { finish(false); }
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // Starts a writer for blocks of blockBytes (the first few smaller, growing to it); littleEndian: 16-bit samples are stored as
    // little-endian bytes whatever this machine's order (else as they come); ownThread: on a
    // thread of its own. A writer still running is finished first, without writing what it
    // holds.
    void start(size_t blockBytes, bool littleEndian, bool ownThread, Sink sink);

    // Decode thread: takes the samples whatever the room (when every block waits for the
    // writer, the one being gathered grows); each full block goes to the writer.
    void append(const char* samples, size_t bytes) { gather(samples, bytes, littleEndian_); }
    // Bytes as they are (a header), ahead of the samples.
    void appendBytes(const char* data, size_t bytes) { gather(data, bytes, false); }

    // Decode thread: the bytes append takes without a block growing past its size. When every
    // block waits for the writer and the one being gathered is nearly full, waits up to waitMs
    // for the writer to take one.
    size_t room(int waitMs);

    // Decode thread: hands over what is gathered and waits up to waitMs for the writer; true
    // once every byte appended has been through the sink.
    bool drained(int waitMs);

    // Once the decode thread is done: with writeRest, hands over what is gathered and waits for
    // every byte to go through the sink; without, drops what the sink has not had. Then ends
    // the writer thread. Nothing happens when no writer is running.
    void finish(bool writeRest);

private:
    void run();
    void gather(const char* data, size_t bytes, bool swapToLittleEndian);
    void copyIn(const char* data, size_t bytes, bool swapToLittleEndian);
    bool handOff(std::unique_lock<std::mutex>& lock, int waitMs);
    bool queueFull() const { return waiting_.size() + (writing_ ? 1 : 0) >= kWaitingBlocks; }
    void writeInPlace();

    size_t blockBytes_ = 0;
    size_t target_ = 0;  // decode thread: the size of the block being gathered, growing to blockBytes_
    bool littleEndian_ = false;
    Sink sink_;
    bool running_ = false;   // start was called and finish not yet
    bool threaded_ = false;  // a writer thread runs; else the sink is called in place

    std::vector<char> filling_;  // decode thread: the block being gathered
    // Under lock_:
    std::mutex lock_;
    std::condition_variable changed_;          // a block was handed over or written, or quit_ set
    std::deque<std::vector<char>> waiting_;    // full blocks, in order, for the writer thread
    std::vector<std::vector<char>> spare_;     // written blocks, kept for their memory
    bool writing_ = false;   // the writer thread has a block in the sink
    bool quit_ = false;      // the thread ends once nothing waits (or at once with dropRest_)
    bool dropRest_ = false;  // blocks still waiting are not written
    std::thread thread_;
};
