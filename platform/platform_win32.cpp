// The platform layer on Windows: the Win32 API.
#include <windows.h>

#include <new>

#include "platform.h"

namespace platform {

struct Thread {
    HANDLE handle;
    ThreadBody body;
    void* argument;
};

namespace {

DWORD WINAPI threadEntry(LPVOID record) {
    Thread& thread = *static_cast<Thread*>(record);
    return DWORD(thread.body(thread.argument));
}

}  // namespace

ThreadHandle startThread(ThreadBody body, void* argument) {
    Thread* thread = new (std::nothrow) Thread{nullptr, body, argument};
    if (thread == nullptr) return kNoThread;
    thread->handle = CreateThread(nullptr, 0, threadEntry, thread, 0, nullptr);
    if (thread->handle == nullptr) {
        delete thread;
        return kNoThread;
    }
    return thread;
}

bool waitForThread(ThreadHandle thread, int timeoutMs) {
    if (thread == kNoThread) return true;
    return WaitForSingleObject(thread->handle, DWORD(timeoutMs)) == WAIT_OBJECT_0;
}

void terminateThread(ThreadHandle thread) {
    if (thread != kNoThread) TerminateThread(thread->handle, 0);
}

// Only a thread that has ended (or was terminated) gives up its record: a thread that is still
// running may be reading it.
void closeThread(ThreadHandle thread) {
    if (thread == kNoThread) return;
    const bool ended = WaitForSingleObject(thread->handle, 0) == WAIT_OBJECT_0;
    CloseHandle(thread->handle);
    if (ended) delete thread;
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
