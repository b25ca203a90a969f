// The failure and abandon flags shared by the outputs.
#include "host/outputs.h"

#include <atomic>
#include <mutex>

namespace {

// Holds the state of the output in use in process-wide variables that stay set until
// clearOutputFailure resets them together; the mutex guards the message text, while the atomic
// flags can be polled without it.
std::mutex failureLock;
std::string failureText;
std::atomic<bool> failed{false};
std::atomic<bool> abandoned{false};
std::atomic<bool> readerGone{false};

}  // namespace

void reportOutputFailure(const std::string& message) {
    std::lock_guard<std::mutex> guard(failureLock);
    if (failed.load()) return;  // the first failure is the cause; later ones follow from it
    failureText = message;
    // Raised only after the text is stored, so a thread that sees the flag finds the message
    // ready.
    failed.store(true);
}

bool outputFailed() { return failed.load(); }

void reportReaderGone() {
    reportOutputFailure("the reader of standard output went away before the end");
    // Set even if an earlier failure kept its message.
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
}

void abandonOutput() { abandoned.store(true); }
bool outputAbandoned() { return abandoned.load(); }
