// The relay's thread (see pipe_relay.h): reads its own pipe a piece at a time and writes each
// piece to the destination, until the writer closes the pipe.
#include "host/output/pipe_relay.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "host/output/outputs.h"

namespace {

constexpr size_t kPieceBytes = 1 << 16;  // a pipe's usual capacity

}  // namespace

bool PipeRelay::start(int destination, Failure failure) {
    finish();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    destination_ = destination;
    output_ = ends[0];
    input_ = ends[1];
    failure_ = std::move(failure);
    sigset_t old;
    blockHostSignals(old);
    try {
        thread_ = std::thread(&PipeRelay::run, this);
    } catch (const std::system_error&) {
        ::close(ends[0]);
        ::close(ends[1]);
        output_ = input_ = -1;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread_.joinable();
}

int PipeRelay::takeInput() { return std::exchange(input_, -1); }

void PipeRelay::run() {
    std::vector<char> piece(kPieceBytes);
    bool dropping = false;  // the destination failed: what comes is read and dropped
    for (;;) {
        const ssize_t n = ::read(output_, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the writer closed its end (a read of a pipe fails no other way)
        if (dropping || outputFailed() || outputAbandoned()) {
            dropping = true;
            continue;
        }
        const int error = writeDescriptor(destination_, piece.data(), size_t(n), true);
        if (error != 0) {
            dropping = true;
            if (error != ECANCELED) failure_(error);
        }
    }
}

void PipeRelay::finish() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (thread_.joinable()) thread_.join();
    if (output_ >= 0) ::close(output_);
    output_ = -1;
    destination_ = -1;
    failure_ = nullptr;
}
