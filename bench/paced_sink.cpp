// paced_sink FILE [BYTES_PER_SECOND]: reads FILE (a FIFO) no faster than a sound card takes
// 16-bit mono samples at 44100 Hz (88200 bytes a second), until its writer closes it; prints
// the bytes read and the seconds taken. A writer into the FIFO is thereby held to real time.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "signal/audio_format.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: paced_sink FILE [BYTES_PER_SECOND]\n");
        return 2;
    }
    const double rate = argc > 2 ? std::atof(argv[2]) : double(kSampleRate * kChannels * kBitsPerSample / 8);
    const int fd = ::open(argv[1], O_RDONLY);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<char> buffer(1 << 16);
    const auto start = std::chrono::steady_clock::now();
    long long taken = 0;
    for (;;) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        long long due = (long long)(elapsed * rate) - taken;
        if (due > (long long)buffer.size()) due = (long long)buffer.size();
        if (due > 0) {
            const ssize_t got = ::read(fd, buffer.data(), size_t(due));
            if (got <= 0) break;
            taken += got;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("paced_sink: %lld bytes in %.2f s\n", taken, seconds);
    return 0;
}
