// The platform layer: the few operating-system services the plug-in uses, with one interface on
// Windows (platform_win32.cpp, the Win32 API) and on POSIX systems (platform_posix.cpp).
//
// Usage:
//   ThreadHandle thread = startThread(body, &flag);   // kNoThread when it cannot be started
//   if (!waitForThread(thread, 5000)) terminateThread(thread);
//   closeThread(thread);
//
// On POSIX systems a window is a HostWindow (host_window.h): messages and message boxes go to
// the hooks the host put there.
#pragma once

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
using ThreadBody = int (*)(void* argument);

// Starts body(argument) on a new thread; kNoThread when no thread could be made.
ThreadHandle startThread(ThreadBody body, void* argument);
// Waits up to timeoutMs for the thread to end; true when it has ended.
bool waitForThread(ThreadHandle thread, int timeoutMs);
// Last resort for a thread that will not end. On POSIX systems the thread is cancelled at its
// next cancellation point (sleeps are such points); it may still be running afterwards.
void terminateThread(ThreadHandle thread);
// Releases the handle. A thread still running goes on, detached.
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
