// The raw output: the samples as they come (signed 16-bit, little-endian on this machine, mono
// at 44100 Hz), to a file descriptor, for pipes. Buffered so that a pipe sees large writes.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "host/outputs.h"

namespace {

constexpr size_t kBufferBytes = 1 << 16;
constexpr int kAlwaysRoom = 1 << 24;  // the descriptor takes what comes (a full pipe blocks the write)

int fd = -1;
AudioClock clock;
std::atomic<uint64_t> written{0};
std::vector<char> buffer;

// Hands the buffer to the descriptor. On failure the output is marked failed and the
// buffer dropped.
void flush() {
    size_t done = 0;
    while (done < buffer.size() && !outputFailed()) {
        const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            reportOutputFailure(errno == EPIPE ? std::string("standard output was closed before the end")
                                               : std::string("cannot write to standard output: ") +
                                                     std::strerror(errno));
            break;
        }
        done += size_t(n);
    }
    buffer.clear();
}

int open(int rate, int channels, int bits, int, int) {
    clock.open(rate, channels, bits);
    written = 0;
    buffer.reserve(kBufferBytes);
    buffer.clear();
    return 0;
}
int write(char* data, int bytes) {
    if (bytes <= 0) return 0;
    if (buffer.size() + size_t(bytes) > kBufferBytes) flush();
    buffer.insert(buffer.end(), data, data + bytes);
    written += uint64_t(bytes);
    return 0;
}
int isPlaying() {
    flush();  // what is written has been delivered once it is with the descriptor
    return 0;
}
int writtenTime() { return clock.ms(written); }

Out_Module record = {
    0x10, const_cast<char*>("Cassabel raw output"), 0, nullptr, nullptr,
    [](HWND) {}, [](HWND) {}, [] {}, [] {},
    open, [] { flush(); }, write,
    [] { return kAlwaysRoom; },
    isPlaying,
    [](int) { return 0; }, [](int) {}, [](int) {}, [](int) {},
    writtenTime, writtenTime,
};

}  // namespace

Out_Module* rawOutput(int descriptor) {
    fd = descriptor;
    return &record;
}

uint64_t rawOutputBytes() { return written; }
