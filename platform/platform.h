// The platform layer: the few operating-system services the plug-in uses, with one interface on
// Windows (platform_win32.cpp, the Win32 API) and on POSIX systems (platform_posix.cpp).
//
// Usage:
//   ThreadHandle thread = startThread(body);   // kNoThread when it cannot be started
//   requestStop(thread);                       // body sees its flag raised
//   if (!waitForThread(thread, 5000) && !terminateThread(thread, 1000)) { /* still running */ }
//   closeThread(thread);
//
// On POSIX systems a window is a HostWindow (host_window.h): messages and message boxes go to
// the hooks the host put there.
#pragma once

#include <atomic>
#include <cstdint>

#include "plugin_records.h"

// Marks the module's one exported function; everything else stays inside the module.
#ifdef _WIN32
#define CASSABEL_EXPORT extern "C" __declspec(dllexport)
#else
#define CASSABEL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace platform {

// Separator before the name part of a path.
#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

struct Thread;
using ThreadHandle = Thread*;
constexpr ThreadHandle kNoThread = nullptr;
// A thread's body. stopFlag is the thread's own stop request: 0 until requestStop raises it.
// It belongs to the thread's record, which lasts until the thread has ended and its handle is
// closed, so a thread that was given up on still reads its own flag and no later thread's.
using ThreadBody = int (*)(const std::atomic<int32_t>* stopFlag);

// Starts body on a new thread; kNoThread when no thread could be made.
ThreadHandle startThread(ThreadBody body);
// Raises the thread's stop flag.
void requestStop(ThreadHandle thread);
// Waits up to timeoutMs for the thread to end; true when it has ended. A timeout of 0 asks
// whether it has ended without waiting.
bool waitForThread(ThreadHandle thread, int timeoutMs);
// Last resort for a thread that will not end: ends it, then waits up to timeoutMs for it to be
// gone. True when it is gone; false when it may still be running, and then it must be left
// everything it uses. On Windows the thread is terminated. On POSIX systems it is cancelled,
// which takes effect only at its next cancellation point (sleeps and file reads are such
// points; a loop inside the player's code may never reach one).
bool terminateThread(ThreadHandle thread, int timeoutMs);
// Releases the handle. A thread still running goes on, detached; its record (and its stop
// flag) stays until it ends.
void closeThread(ThreadHandle thread);

void sleepMs(int ms);

// Posts message to window (Win32 PostMessageA); nothing happens for a null window.
void postMessage(HWND window, unsigned message, uintptr_t wParam, intptr_t lParam);
// Shows a message box with an OK button, owned by window (which may be null).
void messageBox(HWND window, const char* text, const char* caption);

// The size of the file at path, low 32 bits. True (failure) when it cannot be opened for
// reading or is not a file.
bool fileSize(const char* path, uint32_t& size);

}  // namespace platform
