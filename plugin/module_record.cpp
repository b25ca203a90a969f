// The module record and the host callbacks that both editions answer alike. What differs (file
// information, the boxes, lengths and seeking) comes from the edition's own files.
#include "module_record.h"

#include <algorithm>
#include <cstring>

#include "module_edition.h"
#include "playback.h"

namespace {

constexpr int kModuleVersion = 0x100;

}  // namespace

const char* namePart(const char* path) {
    const char* separator = std::strrchr(path, platform::kPathSeparator);
    return separator != nullptr ? separator + 1 : path;
}

void copyTitle(char* title, const char* name) {
    const size_t length = std::min(std::strlen(name), size_t(kTitleChars));
    std::memcpy(title, name, length);
    title[length] = '\0';
}

In_Module inModule = {
    kModuleVersion,
    moduleDescription,
    nullptr,  // hMainWindow
    nullptr,  // hDllInstance
    fileExtensions,
    kSeekable,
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

In_Module* winampGetInModule2() {
    servePlayer(&inModule);
    return &inModule;
}

// Two lines: the product and its credits, then its web address.
void About(HWND parent) {
    platform::messageBox(parent,
                         "Cassabel v0.9 - UEF cassette tapes of Acorn computers played as sound, "
                         "by the Cassabel developers\n"
                         "https://cassabel.example.org/",
                         "About Cassabel");
}

void Quit() {}

// Files are claimed by their extension alone.
int IsOurFile(const char*) { return 0; }
