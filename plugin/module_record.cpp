// The module record and the host callbacks that are not about playback: file information and
// the configuration and about boxes.
#include "module_record.h"

#include <algorithm>
#include <cstring>

#include "module_edition.h"
#include "playback.h"

namespace {

constexpr int kModuleVersion = 0x100;
constexpr int kTitleChars = 259;  // title buffer: a file name and its terminator
constexpr int kUnknownLengthMs = -1000;
// The file's size read as 16-bit mono samples at 44100 Hz: 88.2 bytes a millisecond.
constexpr uint32_t kBytesPerTenMs = kSampleRate * kChannels * (kBitsPerSample / 8) / 100;
static_assert(kBytesPerTenMs * 100 == kSampleRate * kChannels * (kBitsPerSample / 8), "whole bytes per 10 ms");

// Extension and file-type text pairs, each ended by a zero byte; the list by one more.
char fileExtensions[] = "UEF\0UEF Tape Image (*.UEF)\0";

// The text after the last path separator, or the whole path when it has none.
const char* namePart(const char* path) {
    const char* separator = std::strrchr(path, platform::kPathSeparator);
    return separator != nullptr ? separator + 1 : path;
}

// Copies at most kTitleChars characters and a terminator.
void copyTitle(char* title, const char* name) {
    const size_t length = std::min(std::strlen(name), size_t(kTitleChars));
    std::memcpy(title, name, length);
    title[length] = '\0';
}

}  // namespace

In_Module inModule = {
    kModuleVersion,
    moduleDescription,
    nullptr,  // hMainWindow
    nullptr,  // hDllInstance
    fileExtensions,
    0,  // is_seekable
    1,  // UsesOutputPlug
    Config,
    About,
    Init,
    Quit,
    GetFileInfo,
    InfoBox,
    IsOurFile,
    Play,
    Pause,
    UnPause,
    IsPaused,
    Stop,
    GetLength,
    GetOutputTime,
    SetOutputTime,
    SetVolume,
    SetPan,
    // The player fills in the rest after loading.
    nullptr, nullptr, nullptr, nullptr, nullptr,  // SAVSAInit, SAVSADeInit, SAAddPCMData, SAGetMode, SAAdd
    nullptr, nullptr, nullptr, nullptr,           // VSAAddPCMData, VSAGetMode, VSAAdd, VSASetInfo
    nullptr, nullptr, nullptr,                    // dsp_isactive, dsp_dosamples, EQSet
    nullptr,                                      // SetInfo
    nullptr,                                      // outMod
};

In_Module* winampGetInModule2() { return &inModule; }

void Config(HWND parent) { platform::messageBox(parent, "No configuration", "Configuration"); }

// Two lines: the product and its credits, then its web address.
void About(HWND parent) {
    platform::messageBox(parent,
                         "Cassabel v0.9 - UEF cassette tapes of Acorn computers played as sound, "
                         "by the Cassabel developers\n"
                         "https://cassabel.example.org/",
                         "About Cassabel");
}

void Init() {}

void Quit() {}

// With no file (null or empty) the question is about the tape being played: length 0, title
// from the current path. Otherwise the length is the file's size read as 16-bit mono samples,
// or -1000 when the file cannot be opened; the title is filled in either way.
void GetFileInfo(const char* file, char* title, int* lengthMs) {
    if (file == nullptr || *file == '\0') {
        if (lengthMs != nullptr) *lengthMs = 0;
        if (title != nullptr) copyTitle(title, namePart(playback.currentPath));
        return;
    }
    if (lengthMs != nullptr) {
        *lengthMs = kUnknownLengthMs;
        uint32_t size = 0;
        // Unsigned 32-bit arithmetic: the product wraps for files above 429 MB.
        if (!platform::fileSize(file, size)) *lengthMs = int(size * 10u / kBytesPerTenMs);
    }
    if (title != nullptr) copyTitle(title, namePart(file));
}

int InfoBox(const char*, HWND) { return 0; }

// Files are claimed by their extension alone.
int IsOurFile(const char*) { return 0; }
