// The platform layer on POSIX systems: pthreads, and the host's window hooks in place of
// window messages and message boxes.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>

#include "platform.h"

namespace platform {

// Owned by both the handle and the running thread: whichever lets go last frees it, so a
// thread abandoned by closeThread still finds its record and its stop flag, and nothing is
// lost once it ends.
//
// The wait for the end runs on the monotonic clock, which a change of the system time leaves
// alone: the thread announces its end under a lock, on a condition variable that measures its
// deadlines on that clock, and the waiter then joins it (which takes no longer than the
// thread's own exit). pthread_clockjoin_np would do the same in one call, but thread checkers
// (ThreadSanitizer) do not know it and would take every joined thread for a live one.
struct Thread {
    pthread_t id;
    ThreadBody body;
    std::atomic<int32_t> stopFlag{0};  // the thread's own stop request
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t endChanged;         // signalled when ended is set; monotonic deadlines
    // The body has returned or was cancelled. Set under lock, and atomic too: a thread that is
    // cancelled inside a call that ThreadSanitizer watches goes on unwatched by it, locks
    // included, and the atomic keeps the order of its end visible to it all the same.
    std::atomic<bool> ended{false};
    bool joined = false;               // the handle's side only: the thread has been joined
    std::atomic<int> owners{2};        // the handle and the thread

    Thread() {
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&endChanged, &attributes);
        pthread_condattr_destroy(&attributes);
    }
    ~Thread() {
        pthread_cond_destroy(&endChanged);
        pthread_mutex_destroy(&lock);
    }

    void release() {
        if (--owners == 0) delete this;
    }
};

namespace {

// Announces the end and lets go of the record when the thread ends, also when it is cancelled
// (cancellation unwinds the thread's stack, running this destructor).
struct ThreadEnd {
    Thread& thread;
    ~ThreadEnd() {
        pthread_mutex_lock(&thread.lock);
        thread.ended = true;
        pthread_cond_broadcast(&thread.endChanged);
        pthread_mutex_unlock(&thread.lock);
        thread.release();
    }
};

void* threadEntry(void* record) {
    Thread& thread = *static_cast<Thread*>(record);
    ThreadEnd end{thread};
    thread.body(&thread.stopFlag);
    return nullptr;
}

}  // namespace

ThreadHandle startThread(ThreadBody body) {
    Thread* thread = new (std::nothrow) Thread;
    if (thread == nullptr) return kNoThread;
    thread->body = body;
    if (pthread_create(&thread->id, nullptr, threadEntry, thread) != 0) {
        delete thread;
        return kNoThread;
    }
    return thread;
}

void requestStop(ThreadHandle thread) {
    if (thread != kNoThread) thread->stopFlag = 1;
}

bool waitForThread(ThreadHandle thread, int timeoutMs) {
    if (thread == kNoThread) return true;
    if (thread->joined) return true;
    if (timeoutMs < 0) timeoutMs = 0;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += long(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&thread->lock);
    while (!thread->ended && pthread_cond_timedwait(&thread->endChanged, &thread->lock, &deadline) != ETIMEDOUT) {
    }
    const bool ended = thread->ended;
    pthread_mutex_unlock(&thread->lock);
    if (!ended) return false;
    pthread_join(thread->id, nullptr);
    thread->joined = true;
    return true;
}

bool terminateThread(ThreadHandle thread, int timeoutMs) {
    if (thread == kNoThread || thread->joined) return true;
    pthread_cancel(thread->id);
    return waitForThread(thread, timeoutMs);
}

// A thread that has not been joined is detached and goes on; its record stays until it ends.
void closeThread(ThreadHandle thread) {
    if (thread == kNoThread) return;
    if (!thread->joined) pthread_detach(thread->id);
    thread->release();
}

void sleepMs(int ms) {
    timespec rest{ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

void postMessage(HWND window, unsigned message, uintptr_t wParam, intptr_t lParam) {
    if (window != nullptr && window->postMessage != nullptr)
        window->postMessage(window->context, message, wParam, lParam);
}

void messageBox(HWND window, const char* text, const char* caption) {
    if (window != nullptr && window->messageBox != nullptr) {
        window->messageBox(window->context, text, caption);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", caption, text);
}

bool fileSize(const char* path, uint32_t& size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    struct stat info;
    const bool failed = fstat(fd, &info) != 0 || !S_ISREG(info.st_mode);
    close(fd);
    if (failed) return true;
    size = uint32_t(info.st_size);
    return false;
}

}  // namespace platform
