/*
 * Turns the loading aids and the wave choice into settings text and back, and holds the pair that
 * the next play will use. Reading goes from the file through a key lookup and a parser for each
 * value into two variables, which preparePlay copies when a play starts, so a later change leaves
 * a running play alone. Writing takes its values as arguments and does not touch those variables,
 * so a caller that wants both must also call the setters, as Config does.
 */
#include "plugin/archive_settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/settings_file.h"

namespace {

LoadingAids nextPlayAids;
bool nextPlaySquare = false;

constexpr const char* kParityKey = "parity";
constexpr const char* kCarrierMinKey = "carrier_min";
constexpr const char* kCarrierStretchKey = "carrier_stretch";
constexpr const char* kWaveKey = "wave";

// Takes exactly one digit from 1 to kMostCarrierStretch: "8" gives 8, while "0", "9" and "08" are
// refused and leave stretch as it was. The one-character test holds only while that limit is below
// 10.
bool parseStretch(const std::string& text, unsigned& stretch) {
    if (text.size() != 1 || text[0] < '1' || text[0] > char('0' + kMostCarrierStretch)) return false;
    stretch = unsigned(text[0] - '0');
    return true;
}

}  // namespace

const char* parityWord(ParityRule rule) {
    switch (rule) {
    case ParityRule::Keep: return "keep";
    case ParityRule::Swap: return "swap";
    case ParityRule::Auto: break;
    }
    return "auto";
}

bool parseCarrierMin(const std::string& text, double& seconds) {
    // Digits with at most one point: no signs, exponents, spaces, "inf" or "nan".
    if (text.empty() || text.size() > 40 || text.find_first_not_of("0123456789.") != std::string::npos ||
        text.find('.') != text.rfind('.') || text == ".")
        return false;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == nullptr || *end != '\0' || !std::isfinite(value) || value < 0 || value > kMostCarrierMin) return false;
    seconds = value;
    return true;
}

// The shortest text without an exponent that reads back as the same number.
std::string carrierMinText(double seconds) {
    char text[64];
    // For 0.3, no decimals give "0", which reads back as 0, and one decimal gives "0.3", which
    // matches and ends the loop. Values up to kMostCarrierMin need at most 33 characters, within
    // both this buffer and the 40 that parseCarrierMin accepts.
    for (int digits = 0; digits <= 30; ++digits) {
        std::snprintf(text, sizeof text, "%.*f", digits, seconds);
        if (std::strtod(text, nullptr) == seconds) break;
    }
    return text;
}

LoadingAids aidsFromSettings(const std::function<std::string(const char* key)>& value) {
    LoadingAids aids;
    const std::string parity = value(kParityKey);
    // The match is exact, case included; "auto", empty or unknown text leaves the default.
    if (parity == "keep") aids.parity = ParityRule::Keep;
    if (parity == "swap") aids.parity = ParityRule::Swap;
    double seconds = 0;
    if (parseCarrierMin(value(kCarrierMinKey), seconds)) aids.carrierMin = seconds;
    unsigned stretch = 1;
    if (parseStretch(value(kCarrierStretchKey), stretch)) aids.carrierStretch = stretch;
    return aids;
}

std::vector<std::pair<const char*, std::string>> settingsOf(const LoadingAids& aids) {
    return {{kParityKey, parityWord(aids.parity)},
            {kCarrierMinKey, carrierMinText(aids.carrierMin)},
            {kCarrierStretchKey, std::to_string(aids.carrierStretch)}};
}

bool squareFromSettings(const std::function<std::string(const char* key)>& value) { return value(kWaveKey) == "square"; }

const LoadingAids& playAids() { return nextPlayAids; }

bool playSquareWave() { return nextPlaySquare; }

void setPlaySquareWave(bool square) { nextPlaySquare = square; }

void setPlayAids(const LoadingAids& aids) { nextPlayAids = aids; }

void readSettings(const std::string& path) {
    // Resetting first keeps values of an earlier read from surviving when path is empty.
    nextPlayAids = LoadingAids();
    nextPlaySquare = false;
    if (path.empty()) return;
    const auto value = [&path](const char* key) { return platform::readSetting(path, kSettingsSection, key); };
    nextPlayAids = aidsFromSettings(value);
    nextPlaySquare = squareFromSettings(value);
}

bool writeSettings(const std::string& path, const LoadingAids& aids, bool square) {
    // Having nowhere to write counts as failure, whereas readSettings takes an empty path as plain
    // defaults.
    if (path.empty()) return true;
    bool failed = platform::writeSetting(path, kSettingsSection, kWaveKey, square ? "square" : "sine");
    // The |= still writes the remaining keys after one has failed.
    for (const auto& [key, text] : settingsOf(aids)) failed |= platform::writeSetting(path, kSettingsSection, key, text);
    return failed;
}
