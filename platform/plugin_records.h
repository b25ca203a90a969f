// The player's plug-in records: the input module record that the plug-in hands the player,
// and the output module record through which the player takes the audio.
//
// Declared here from the player's documented layout; the layout must stay binary-compatible
// with the 32-bit player: fields in this order, default (cdecl) calling convention for every
// function pointer. On Windows HWND and HINSTANCE are the toolchain's types; elsewhere HWND
// points to a HostWindow (platform/host_window.h) and HINSTANCE is an opaque pointer.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include "host_window.h"
typedef HostWindow* HWND;
typedef struct HINSTANCE__* HINSTANCE;
#endif

// Message the input plug-in posts to the main window when its stream has played out.
constexpr unsigned kEndOfStreamMessage = 0x402;  // WM_USER + 2

struct Out_Module {
    int version;
    char* description;
    intptr_t id;
    HWND hMainWindow;
    HINSTANCE hDllInstance;
    void (*Config)(HWND parent);
    void (*About)(HWND parent);
    void (*Init)();
    void (*Quit)();
    int (*Open)(int rate, int channels, int bits, int bufferLenMs, int prebufferMs);  // latency in ms, <0 on failure
    void (*Close)();
    int (*Write)(char* buffer, int bytes);
    int (*CanWrite)();  // bytes that can be written now
    int (*IsPlaying)();  // non-zero while written audio is still to be played
    int (*Pause)(int pause);
    void (*SetVolume)(int volume);
    void (*SetPan)(int pan);
    void (*Flush)(int timeMs);
    int (*GetOutputTime)();   // ms played
    int (*GetWrittenTime)();  // ms written
};

struct In_Module {
    int version;
    char* description;
    HWND hMainWindow;        // filled in by the player
    HINSTANCE hDllInstance;  // filled in by the player
    char* FileExtensions;    // "EXT\0Description\0" pairs, ended by one more zero byte
    int is_seekable;
    int UsesOutputPlug;
    void (*Config)(HWND parent);
    void (*About)(HWND parent);
    void (*Init)();
    void (*Quit)();
    void (*GetFileInfo)(const char* file, char* title, int* lengthMs);
    int (*InfoBox)(const char* file, HWND parent);
    int (*IsOurFile)(const char* file);
    int (*Play)(const char* file);  // 0 on success, 1 on failure
    void (*Pause)();
    void (*UnPause)();
    int (*IsPaused)();
    void (*Stop)();
    int (*GetLength)();
    int (*GetOutputTime)();
    void (*SetOutputTime)(int timeMs);
    void (*SetVolume)(int volume);
    void (*SetPan)(int pan);

    // Visualisation, DSP and information callbacks: filled in by the player.
    void (*SAVSAInit)(int maxLatencyMs, int rate);
    void (*SAVSADeInit)();
    void (*SAAddPCMData)(void* pcm, int channels, int bits, int timeMs);
    int (*SAGetMode)();
    int (*SAAdd)(void* data, int timeMs, int type);
    void (*VSAAddPCMData)(void* pcm, int channels, int bits, int timeMs);
    int (*VSAGetMode)(int* specChannels, int* waveChannels);
    int (*VSAAdd)(void* data, int timeMs);
    void (*VSASetInfo)(int rate, int channels);
    int (*dsp_isactive)();
    int (*dsp_dosamples)(short* samples, int count, int bits, int channels, int rate);
    void (*EQSet)(int on, char data[10], int preamp);
    void (*SetInfo)(int bitrate, int rateKHz, int channels, int synched);
    Out_Module* outMod;  // filled in by the player
};

// The 32-bit player's layout.
#if UINTPTR_MAX == 0xFFFFFFFFu
#include <cstddef>
static_assert(sizeof(Out_Module) == 80, "Out_Module layout");
static_assert(offsetof(Out_Module, Open) == 36, "Out_Module layout");
static_assert(offsetof(Out_Module, GetWrittenTime) == 76, "Out_Module layout");
static_assert(sizeof(In_Module) == 152, "In_Module layout");
static_assert(offsetof(In_Module, FileExtensions) == 16, "In_Module layout");
static_assert(offsetof(In_Module, Play) == 56, "In_Module layout");
static_assert(offsetof(In_Module, SAVSAInit) == 96, "In_Module layout");
static_assert(offsetof(In_Module, SetInfo) == 144, "In_Module layout");
static_assert(offsetof(In_Module, outMod) == 148, "In_Module layout");
#endif

// The module's only export; the name is looked up undecorated.
typedef In_Module* (*GetInModuleFunction)();
constexpr const char* kGetInModuleName = "winampGetInModule2";
