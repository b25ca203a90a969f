// The module's settings file: an .ini file beside the module, read and written through the
// system's own functions for such files.
#pragma once

#include <string>

namespace platform {

// The settings file of the module this code is in: the module's own path with the extension
// .ini (in_cassabel_archive.ini beside in_cassabel_archive.dll). Empty on POSIX systems: there
// the module's host (the command-line player) gives every setting through its own options, and
// no file changes what the module plays.
std::string settingsPath();
// The text of key in section of the settings file at path, spaces around it dropped; empty when
// there is none or the file cannot be read.
std::string readSetting(const std::string& path, const char* section, const char* key);
// Sets key in section of the file at path to value, making the file when it is missing. True on
// failure.
bool writeSetting(const std::string& path, const char* section, const char* key, const std::string& value);

}  // namespace platform
