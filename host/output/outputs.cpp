// The failure, abandon and complete flags shared by the outputs, and their descriptor writer.
#include "host/output/outputs.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>

namespace {

constexpr int kWaitMs = 100;  // how long a full pipe is waited for before the abandon flag is checked

std::mutex failureLock;
std::string failureText;
std::atomic<bool> failed{false};
std::atomic<bool> abandoned{false};
std::atomic<bool> readerGone{false};
std::atomic<bool> completed{false};
std::atomic<bool> committed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "abandonOutput is called from a signal handler");

}  // namespace

void reportOutputFailure(const std::string& message) {
    std::lock_guard<std::mutex> guard(failureLock);
    if (failed.load()) return;  // the first failure is the cause; later ones follow from it
    failureText = message;
    failed.store(true);
}

bool outputFailed() { return failed.load(); }

void reportReaderGone() {
    reportOutputFailure("the reader of standard output went away before the end");
    readerGone.store(true);
}

bool outputReaderGone() { return readerGone.load(); }

std::string outputFailure() {
    std::lock_guard<std::mutex> guard(failureLock);
    return failureText;
}

void clearOutputFailure() {
    std::lock_guard<std::mutex> guard(failureLock);
    failureText.clear();
    failed.store(false);
    abandoned.store(false);
    readerGone.store(false);
    completed.store(false);
    committed.store(false);
}

void abandonOutput() { abandoned.store(true); }
bool outputAbandoned() { return abandoned.load(); }

void completeOutput() { completed.store(true); }
bool outputCompleted() { return completed.load(); }

// An interrupt between the look at the flags and the store finds the play committed all the
// same: the file is put in place, and the play is reported finished.
bool commitOutput() {
    if (!completed.load() || failed.load() || abandoned.load()) return false;
    committed.store(true);
    return true;
}
bool outputCommitted() { return committed.load(); }

// A pipe polls writable once it has room for PIPE_BUF bytes, which it then takes without
// blocking; so a pipe is written in pieces of that size, each after a poll.
int writeDescriptor(int fd, const char* data, size_t size, bool pipe) {
    size_t done = 0;
    while (done < size) {
        if (abandoned.load()) return ECANCELED;
        size_t piece = size - done;
        if (pipe) {
            pollfd ready{fd, POLLOUT, 0};
            if (poll(&ready, 1, kWaitMs) <= 0) continue;  // not yet writable, or a signal came
            piece = std::min<size_t>(piece, PIPE_BUF);
        }
        const ssize_t n = ::write(fd, data + done, piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += size_t(n);
    }
    return 0;
}

void blockHostSignals(sigset_t& old) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
        sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
}

void appendLittleEndian(std::vector<char>& out, const char* samples, size_t bytes) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (size_t i = 0; i + 1 < bytes; i += 2) {
        out.push_back(samples[i + 1]);
        out.push_back(samples[i]);
    }
#else
    out.insert(out.end(), samples, samples + bytes);
#endif
}
