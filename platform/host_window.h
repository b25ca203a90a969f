// The stand-in for a window on systems without Win32: the host that loads the plug-in supplies
// one of these as the module record's main window. The plug-in never looks inside; it reaches
// the host only through the platform layer, which calls these hooks.
#pragma once

#include <cstdint>

struct HostWindow {
    void* context;  // passed back to the hooks unchanged
    // Receives a message posted to the window; may be called from any thread.
    void (*postMessage)(void* context, unsigned message, uintptr_t wParam, intptr_t lParam);
    // Shows a message box; null means the platform layer writes the text to standard error.
    void (*messageBox)(void* context, const char* text, const char* caption);
};
