// What a tape file holds and what the player will make of it, found out before playing: the
// reasons a tape cannot be played (the plug-in only says that it could not), the chunk table
// that `cassabel info` prints, and the sample count that playing it produces.
//
// Usage:
//   TapeReport report = examineTape("game.uef");
//   if (!report.failure.empty()) { /* not a tape: report.failure says why */ }
//   else if (!report.refusal.empty()) { /* a tape the player will not play */ }
//   else { ... report.chunks, report.totalSamples, report.warnings ... }
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class Verdict { Plays, PassesOver, Refused };

struct ChunkEntry {
    unsigned index = 0;       // position in the file, from 0
    uint64_t offset = 0;      // of the chunk header in the decompressed stream
    uint16_t id = 0;
    uint32_t length = 0;      // payload length the header declares
    uint32_t available = 0;   // payload bytes the file actually holds
    std::string kind;         // in words
    Verdict verdict = Verdict::PassesOver;
    uint64_t bits = 0;        // bit periods it plays
    int32_t rate = 0;         // bit periods per second in force while it plays
    uint64_t samples = 0;     // samples it plays at 44100 Hz
};

struct TapeReport {
    std::string failure;   // why the file is no tape at all (missing, a folder, wrong header...)
    std::string refusal;   // why the player will not play this tape (version, no tape chunks)
    uint8_t minor = 0, major = 0;
    bool compressed = false;
    std::vector<ChunkEntry> chunks;
    uint64_t totalSamples = 0;          // what playing the whole tape produces
    std::vector<std::string> warnings;  // damage: the sound ends early
    std::string title;                  // the short-title chunk's text (the first one), if any
    std::string origin;                 // the origin chunk's text (the first one), if any
};

// Examines path. Never fails as a call: every problem lands in the report, worded for a
// message that names the file first ("game.uef: no such file").
TapeReport examineTape(const std::string& path);

std::string versionText(uint8_t major, uint8_t minor);  // "0.10"
const char* verdictText(Verdict verdict);               // "plays", "passes over", "refused"

constexpr uint8_t kHighestMinor = 9;  // the player accepts versions 0.0 to 0.9
constexpr uint8_t kHighestMajor = 0;
