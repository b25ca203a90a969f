// The raw output: the samples as they come (signed 16-bit, little-endian on this machine, mono
// at 44100 Hz), to a file descriptor, for pipes. Buffered so that a pipe sees large writes.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstring>
#include <vector>

#include "host/outputs.h"

namespace {

constexpr size_t kBufferBytes = 1 << 16;
constexpr int kWaitMs = 100;  // how long a full pipe is waited for before the abandon flag is checked
constexpr int kAlwaysRoom = 1 << 24;  // the descriptor takes what comes (a full pipe blocks the write)

int fd = -1;
bool isPipe = false;  // a pipe takes PIPE_BUF bytes without blocking once it polls writable
AudioClock clock;
std::atomic<uint64_t> written{0};
std::vector<char> buffer;

// Hands the buffer to the descriptor. A full pipe is waited for, but given up when the play is
// abandoned, so that an interrupt never hangs on a reader that went away. On failure the
// output is marked failed and the buffer dropped.
void flush() {
    size_t done = 0;
    while (done < buffer.size() && !outputFailed() && !outputAbandoned()) {
        size_t piece = buffer.size() - done;
        if (isPipe) {
            pollfd ready{fd, POLLOUT, 0};
            if (poll(&ready, 1, kWaitMs) <= 0) continue;  // not yet writable, or a signal came
            piece = std::min<size_t>(piece, PIPE_BUF);
        }
        const ssize_t n = ::write(fd, buffer.data() + done, piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (errno == EPIPE)
                reportReaderGone();
            else
                reportOutputFailure(std::string("cannot write to standard output: ") + std::strerror(errno));
            break;
        }
        done += size_t(n);
    }
    buffer.clear();
}

int open(int rate, int channels, int bits, int, int) {
    clock.open(rate, channels, bits);
    written = 0;
    struct stat info {};
    isPipe = fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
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
