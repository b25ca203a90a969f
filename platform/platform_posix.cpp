// The platform layer on POSIX systems: pthreads, and the host's window hooks in place of
// window messages and message boxes.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>

#include "platform.h"

namespace platform {

struct Thread {
    pthread_t id;
    ThreadBody body;
    void* argument;
    bool joined;     // the thread has ended and been joined
    bool cancelled;  // terminateThread was called and the thread may still be running
};

namespace {

// The record of the last thread abandoned by closeThread, kept reachable (see closeThread).
Thread* abandonedThread = nullptr;

void* threadEntry(void* record) {
    Thread& thread = *static_cast<Thread*>(record);
    thread.body(thread.argument);
    return nullptr;
}

}  // namespace

ThreadHandle startThread(ThreadBody body, void* argument) {
    Thread* thread = new (std::nothrow) Thread{pthread_t(), body, argument, false, false};
    if (thread == nullptr) return kNoThread;
    if (pthread_create(&thread->id, nullptr, threadEntry, thread) != 0) {
        delete thread;
        return kNoThread;
    }
    return thread;
}

bool waitForThread(ThreadHandle thread, int timeoutMs) {
    if (thread == kNoThread) return true;
    if (thread->joined) return true;
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += long(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    if (pthread_timedjoin_np(thread->id, nullptr, &deadline) != 0) return false;
    thread->joined = true;
    return true;
}

void terminateThread(ThreadHandle thread) {
    if (thread == kNoThread || thread->joined) return;
    pthread_cancel(thread->id);
    thread->cancelled = true;
}

// A thread that has not been joined is detached. Its record is then not freed: the thread may
// still be inside threadEntry, and a few bytes kept on this last-resort path are better than a
// thread reading freed memory.
void closeThread(ThreadHandle thread) {
    if (thread == kNoThread) return;
    if (thread->joined) {
        delete thread;
        return;
    }
    pthread_detach(thread->id);
    abandonedThread = thread;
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
