// The writer thread behind an output (see block_writer.h). Only whole blocks cross threads, under
// lock_: the decode thread owns filling_, the writer thread the block it has taken off waiting_.
#include "host/output/block_writer.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <system_error>
#include <utility>

#include "host/output/outputs.h"

namespace {

// The signals the host waits for on its own thread: the writer thread never takes them, so
// that they never cut one of its writes short.
void blockHostSignals(sigset_t& old) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
        sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
}

// Room at the end of a block below which room() asks the writer thread for the next one.
constexpr size_t kQuietRoom = 16 << 10;
// The first block's size: the blocks grow from it, doubling, to the size asked for, so that the
// first write is made soon after the first samples (a short play waits less for its first
// large block) while a long one is written in large blocks.
constexpr size_t kFirstBlockBytes = 64 << 10;

}  // namespace

void BlockWriter::start(size_t blockBytes, bool littleEndian, bool ownThread, Sink sink) {
    finish(false);
    blockBytes_ = std::max<size_t>(blockBytes, 2) & ~size_t(1);  // a block holds whole samples
    target_ = std::min(blockBytes_, kFirstBlockBytes);
    littleEndian_ = littleEndian;
    sink_ = std::move(sink);
    filling_.clear();
    filling_.reserve(blockBytes_);
    waiting_.clear();
    writing_ = quit_ = dropRest_ = false;
    running_ = true;
    threaded_ = false;
    if (!ownThread) return;
    sigset_t old;
    blockHostSignals(old);
    try {
        thread_ = std::thread(&BlockWriter::run, this);
        threaded_ = true;
    } catch (const std::system_error&) {
        // No thread to be had: the sink is called in place.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void BlockWriter::run() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        changed_.wait(lock, [this] { return !waiting_.empty() || quit_; });
        if (waiting_.empty() || dropRest_) return;  // quit_, with nothing (more) to write
        std::vector<char> block = std::move(waiting_.front());
        waiting_.pop_front();
        writing_ = true;
        lock.unlock();
        sink_(block.data(), block.size());
        block.clear();
        lock.lock();
        writing_ = false;
        spare_.push_back(std::move(block));
        changed_.notify_all();
    }
}

// Puts filling_ in the queue once there is a place for it, waiting up to waitMs for one (for
// ever when negative), and takes a spare block to gather into. False when none came free.
bool BlockWriter::handOff(std::unique_lock<std::mutex>& lock, int waitMs) {
    const auto place = [this] { return !queueFull(); };
    if (waitMs < 0)
        changed_.wait(lock, place);
    else if (!changed_.wait_for(lock, std::chrono::milliseconds(waitMs), place))
        return false;
    waiting_.push_back(std::move(filling_));
    filling_.clear();
    target_ = std::min(blockBytes_, 2 * target_);
    if (!spare_.empty()) {
        filling_ = std::move(spare_.back());
        spare_.pop_back();
    }
    changed_.notify_all();
    lock.unlock();
    filling_.reserve(blockBytes_);  // a new block's memory is taken outside the lock
    lock.lock();
    return true;
}

void BlockWriter::writeInPlace() {
    if (!filling_.empty()) sink_(filling_.data(), filling_.size());
    filling_.clear();
    target_ = std::min(blockBytes_, 2 * target_);
}

void BlockWriter::copyIn(const char* data, size_t bytes, bool swapToLittleEndian) {
    if (swapToLittleEndian)
        appendLittleEndian(filling_, data, bytes);
    else
        filling_.insert(filling_.end(), data, data + bytes);
}

void BlockWriter::gather(const char* data, size_t bytes, bool swapToLittleEndian) {
    if (!running_) return;
    while (bytes > 0) {
        // Up to the end of the block, so that the sink gets whole blocks.
        size_t take = bytes;
        if (filling_.size() < target_) take = std::min(bytes, target_ - filling_.size());
        copyIn(data, take, swapToLittleEndian);
        data += take;
        bytes -= take;
        if (filling_.size() < target_) continue;
        if (!threaded_) {
            writeInPlace();
            continue;
        }
        std::unique_lock<std::mutex> lock(lock_);
        if (!handOff(lock, 0)) {
            // Every block waits for the writer: this one takes the rest, and room() waits.
            lock.unlock();
            copyIn(data, bytes, swapToLittleEndian);
            return;
        }
    }
}

size_t BlockWriter::room(int waitMs) {
    if (!running_) return 0;
    const size_t used = std::min(filling_.size(), target_);
    // Written in place, a block never waits: append takes a block and the rest of this one.
    if (!threaded_) return 2 * target_ - used;
    // While the block has room enough (several of the module's writes), the decode thread
    // needs no word from the writer: the lock is taken only near the end of each block.
    if (target_ - used >= std::min(target_ / 8, kQuietRoom)) return target_ - used;
    std::unique_lock<std::mutex> lock(lock_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !queueFull(); }))
        return target_ - used;
    if (filling_.size() >= target_) handOff(lock, 0);
    return 2 * target_ - std::min(filling_.size(), target_);
}

bool BlockWriter::drained(int waitMs) {
    if (!running_) return true;
    if (!threaded_) {
        writeInPlace();
        return true;
    }
    std::unique_lock<std::mutex> lock(lock_);
    if (!filling_.empty() && !handOff(lock, waitMs)) return false;
    return changed_.wait_for(lock, std::chrono::milliseconds(waitMs),
                             [this] { return waiting_.empty() && !writing_; });
}

void BlockWriter::finish(bool writeRest) {
    if (!running_) return;
    running_ = false;
    if (threaded_) {
        {
            std::unique_lock<std::mutex> lock(lock_);
            if (writeRest && !filling_.empty()) handOff(lock, -1);
            if (writeRest) changed_.wait(lock, [this] { return waiting_.empty() && !writing_; });
            dropRest_ = true;
            quit_ = true;
            changed_.notify_all();
        }
        thread_.join();
        threaded_ = false;
    } else if (writeRest) {
        writeInPlace();
    }
    filling_.clear();
    waiting_.clear();
    spare_.clear();
    sink_ = nullptr;
}
