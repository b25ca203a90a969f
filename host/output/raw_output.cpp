// The raw output: the samples as they come (signed 16-bit little-endian, mono at 44100 Hz), to
// a file descriptor, for pipes. Buffered so that a pipe sees large writes.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "host/output/outputs.h"

namespace {

constexpr size_t kBufferBytes = 1 << 16;
constexpr int kAlwaysRoom = 1 << 24;  // the descriptor takes what comes (a full pipe blocks the write)

int fd = -1;
bool isPipe = false;  // waited for in slices, so that an interrupt is never stuck on it
AudioClock clock;
std::atomic<uint64_t> written{0};
std::vector<char> buffer;

// Hands the buffer to the descriptor. On failure the output is marked failed; the buffer is
// dropped either way.
void flush() {
    if (!buffer.empty() && !outputFailed()) {
        const int error = writeDescriptor(fd, buffer.data(), buffer.size(), isPipe);
        if (error == EPIPE)
            reportReaderGone();
        else if (error != 0 && error != ECANCELED)
            reportOutputFailure(std::string("cannot write to standard output: ") + std::strerror(error));
    }
    buffer.clear();
}

int openOutput(int rate, int channels, int bits, int, int) {
    clock.open(rate, channels, bits);
    written = 0;
    struct stat info {};
    isPipe = fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
    buffer.reserve(kBufferBytes);
    buffer.clear();
    return 0;
}

int writeOutput(char* data, int bytes) {
    if (bytes <= 0) return 0;
    if (buffer.size() + size_t(bytes) > kBufferBytes) flush();
    appendLittleEndian(buffer, data, size_t(bytes));
    written += uint64_t(bytes);
    return 0;
}

int isPlaying() {
    flush();  // what is written has been delivered once it is with the descriptor
    return 0;
}

void closeOutput() {
    flush();
    commitOutput();  // every sample is with the descriptor
}

int writtenTime() { return clock.ms(written); }

Out_Module record = {
    0x10, const_cast<char*>("Cassabel raw output"), 0, nullptr, nullptr,
    [](HWND) {}, [](HWND) {}, [] {}, [] {},
    openOutput, closeOutput, writeOutput,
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
