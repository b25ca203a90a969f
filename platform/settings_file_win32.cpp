/*
 * Finds the .ini path from the address of a function in this module, then leaves the reading and
 * writing to the Win32 private-profile functions.
 */
#include "platform/settings_file.h"

#include <windows.h>

#include <vector>

namespace platform {

namespace {

// An address inside this module, to find the module by.
void inThisModule() {}

}  // namespace

std::string settingsPath() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&inThisModule), &module))
        return "";
    std::vector<char> name(MAX_PATH + 1);
    // A length equal to the buffer's size means the path was cut, so the buffer doubles from 261
    // to 522 and on; a path still cut at 33408 gives up.
    for (;;) {
        const DWORD length = GetModuleFileNameA(module, name.data(), DWORD(name.size()));
        if (length == 0) return "";
        if (length < name.size()) {
            std::string path(name.data(), length);
            const size_t separator = path.find_last_of("\\/");
            const size_t dot = path.rfind('.');
            // A dot before the last separator belongs to a folder: "C:\a.b\player" becomes
            // "C:\a.b\player.ini".
            if (dot != std::string::npos && (separator == std::string::npos || dot > separator)) path.erase(dot);
            return path + ".ini";
        }
        if (name.size() >= 32768) return "";
        name.resize(name.size() * 2);
    }
}

std::string readSetting(const std::string& path, const char* section, const char* key) {
    // A value longer than 255 bytes is cut to fit.
    char value[256] = "";
    GetPrivateProfileStringA(section, key, "", value, sizeof value, path.c_str());
    return value;
}

bool writeSetting(const std::string& path, const char* section, const char* key, const std::string& value) {
    return WritePrivateProfileStringA(section, key, value.c_str(), path.c_str()) == 0;
}

}  // namespace platform
