// The archive edition's settings: the loading aids its plays get (deck/loading_aids.h), kept in
// a settings file beside the module (platform/settings_file.h), read at Init, set by the
// configuration box, applied from the next play on.
//
// A value that is missing or does not read as one of its own (a word it does not know, a number
// out of its range, bytes that are no number) is its default; a missing or unreadable file is
// all defaults. The defaults are no aids: the tape plays as written.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "deck/loading_aids.h"

constexpr const char* kSettingsSection = "loading aids";
constexpr unsigned kMostCarrierStretch = 8;
constexpr double kMostCarrierMin = 60;  // seconds, as the command line's --carrier-min

// The aids that the file's values give: value(key) is the text of that key, empty for none.
LoadingAids aidsFromSettings(const std::function<std::string(const char* key)>& value);
// The keys and texts that aidsFromSettings reads back as aids.
std::vector<std::pair<const char*, std::string>> settingsOf(const LoadingAids& aids);

// "auto", "keep", "swap"
const char* parityWord(ParityRule rule);
// A number of seconds from 0 to kMostCarrierMin, as the box and the file write it ("0.3");
// false for any other text.
bool parseCarrierMin(const std::string& text, double& seconds);
std::string carrierMinText(double seconds);

// "wave": "square" draws the play as a square wave (as the command line's --wave square), any
// other text as the sine waves the engines draw.
bool squareFromSettings(const std::function<std::string(const char* key)>& value);

// What the next play gets: what Init read, or the configuration box set.
const LoadingAids& playAids();
void setPlayAids(const LoadingAids& aids);
bool playSquareWave();
void setPlaySquareWave(bool square);
// Reads the settings file at path (empty: no file) into the settings of the next play.
void readSettings(const std::string& path);
// Writes the settings into the file at path. True on failure.
bool writeSettings(const std::string& path, const LoadingAids& aids, bool square);
