// The platform layer on Windows: the Win32 API.
#include <windows.h>

#include <atomic>
#include <new>

#include "platform.h"

namespace platform {

// Owned by both the handle and the running thread: whichever lets go last frees it. A thread
// ended by TerminateThread never lets go; its few bytes are the price of that last resort.
struct Thread {
    HANDLE handle = nullptr;
    ThreadBody body = nullptr;
    std::atomic<int32_t> stopFlag{0};  // the thread's own stop request
    std::atomic<int> owners{2};        // the handle and the thread

    void release() {
        if (--owners == 0) delete this;
    }
};

namespace {

DWORD WINAPI threadEntry(LPVOID record) {
    Thread& thread = *static_cast<Thread*>(record);
    const DWORD result = DWORD(thread.body(&thread.stopFlag));
    thread.release();
    return result;
}

}  // namespace

ThreadHandle startThread(ThreadBody body) {
    Thread* thread = new (std::nothrow) Thread;
    if (thread == nullptr) return kNoThread;
    thread->body = body;
    thread->handle = CreateThread(nullptr, 0, threadEntry, thread, 0, nullptr);
    if (thread->handle == nullptr) {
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
    return WaitForSingleObject(thread->handle, DWORD(timeoutMs < 0 ? 0 : timeoutMs)) == WAIT_OBJECT_0;
}

// TerminateThread only asks for the end; the handle is signalled once the thread is gone.
bool terminateThread(ThreadHandle thread, int timeoutMs) {
    if (thread == kNoThread) return true;
    TerminateThread(thread->handle, 0);
    return waitForThread(thread, timeoutMs);
}

void closeThread(ThreadHandle thread) {
    if (thread == kNoThread) return;
    CloseHandle(thread->handle);
    thread->release();
}

void sleepMs(int ms) { Sleep(DWORD(ms)); }

void postMessage(HWND window, unsigned message, uintptr_t wParam, intptr_t lParam) {
    if (window != nullptr) PostMessageA(window, message, WPARAM(wParam), LPARAM(lParam));
}

void messageBox(HWND window, const char* text, const char* caption) {
    MessageBoxA(window, text, caption, MB_OK);
}

bool fileSize(const char* path, uint32_t& size) {
    const HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return true;
    size = GetFileSize(file, nullptr);
    CloseHandle(file);
    return false;
}

}  // namespace platform

// The DLL's entry point: nothing to set up or tear down.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
