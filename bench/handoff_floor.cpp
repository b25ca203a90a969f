// handoff_floor OUT BYTES [BLOCK_KIB [WAITING]]: the floor for a conversion that renders on one
// thread and writes on another, as cassabel's file output does. One thread fills blocks of
// BLOCK_KIB (default 256) with fresh 16-bit samples, a sawtooth worked out sample by sample,
// the cheapest stand-in for rendering; another writes each full block to OUT, at most WAITING
// (default 8) waiting for it, until BYTES bytes are written. What it pays over dd writing as
// many zeros from one buffer is the price of writing bytes that another core has just made.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: handoff_floor OUT BYTES [BLOCK_KIB [WAITING]]\n");
        return 2;
    }
    const unsigned long long total = std::strtoull(argv[2], nullptr, 10);
    const size_t block = size_t(argc > 3 ? std::atol(argv[3]) : 256) << 10;
    const size_t waiting = argc > 4 ? size_t(std::atol(argv[4])) : 8;
    if (block == 0 || block > (size_t(64) << 20) || waiting == 0 || waiting > 64) {
        std::fprintf(stderr, "handoff_floor: blocks of 1 KiB to 64 MiB, 1 to 64 waiting\n");
        return 2;
    }
    const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::vector<char>> full;  // blocks for the writer, in order
    std::vector<std::vector<char>> spare;
    bool ended = false, failed = false;
    std::thread writer([&] {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            changed.wait(held, [&] { return !full.empty() || ended; });
            if (full.empty()) return;
            std::vector<char> next = std::move(full.front());
            full.pop_front();
            held.unlock();
            for (size_t done = 0; done < next.size() && !failed;) {
                const ssize_t n = write(fd, next.data() + done, next.size() - done);
                if (n <= 0) failed = true;
                else done += size_t(n);
            }
            held.lock();
            spare.push_back(std::move(next));
            changed.notify_all();
        }
    });

    uint16_t phase = 0;
    for (unsigned long long left = total; left > 0;) {
        const size_t bytes = size_t(left < block ? left : block);
        std::vector<char> filling;
        {
            std::unique_lock<std::mutex> held(lock);
            changed.wait(held, [&] { return full.size() < waiting; });
            if (!spare.empty()) {
                filling = std::move(spare.back());
                spare.pop_back();
            }
        }
        filling.resize(bytes);
        auto* samples = reinterpret_cast<int16_t*>(filling.data());
        for (size_t i = 0; i < bytes / 2; ++i, phase = uint16_t(phase + 1229)) samples[i] = int16_t(phase);
        left -= bytes;
        std::lock_guard<std::mutex> held(lock);
        full.push_back(std::move(filling));
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> held(lock);
        ended = true;
        changed.notify_all();
    }
    writer.join();
    if (close(fd) != 0) failed = true;
    if (failed) std::fprintf(stderr, "handoff_floor: cannot write %s\n", argv[1]);
    return failed ? 1 : 0;
}
