// What a tape file holds and what the player will make of it, found out before playing: the
// reasons a tape cannot be played (the plug-in only says that it could not), the chunk table
// that `cassabel info` prints, and the sample count that playing it produces. What each chunk
// plays comes from the signal layer's measuring pass for the module edition that will play it;
// this file adds what belongs to the file (missing, a folder, damaged compression, a file that
// ends inside a chunk, stray bytes).
//
// Usage:
//   TapeReport report = examineTape("game.uef", Edition::Archive);
//   if (!report.failure.empty()) { /* not a tape: report.failure says why */ }
//   else if (!report.refusal.empty()) { /* a tape this edition will not play */ }
//   else { ... report.totalSamples, report.warnings; forEachChunk(report, row) ... }
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "deck/catalogue.h"
#include "deck/loading_aids.h"
#include "signal/tape_edition.h"
#include "tape/csw_file.h"

enum class Verdict { Plays, PassesOver, Refused };

struct ChunkEntry {
    unsigned index = 0;        // position in the file, from 0
    uint64_t offset = 0;       // of the chunk header in the decompressed stream
    uint16_t id = 0;
    uint32_t length = 0;       // payload length the header declares
    uint32_t available = 0;    // payload bytes the file actually holds
    std::string kind;          // in words
    Verdict verdict = Verdict::PassesOver;
    uint64_t startSample = 0;  // where its sound starts in the output
    uint64_t samples = 0;      // samples it plays at 44100 Hz
    uint64_t bits = 0;         // bit periods it plays, and their rate: design engine only (0: none)
    int32_t rate = 0;
    std::string sound;         // what it plays, in the engine's terms; empty when it plays nothing
    std::string text;          // what a text chunk says (origin, position marker, tape set)
    std::vector<std::string> warnings;  // bad values the engine ignores in it
};

struct TapeReport {
    std::string path;      // the file examined
    std::string failure;   // why the file is no tape at all (missing, a folder, wrong header...)
    std::string refusal;   // why the player will not play this tape (version, no tape chunks)
    Edition edition = Edition::Archive;
    bool exactEngine = false;  // plays with the UEF 0.10 engine
    ParityRule parity = ParityRule::Auto;  // the rule the rows, warnings and parity fields follow
    bool paritySwapped = false;  // 0x0104 chunks play with E and O swapped, under that rule
    std::string parityReason;    // why they do (the origin, or the rule); empty when they do not
    uint8_t minor = 0, major = 0;
    bool compressed = false;
    uint64_t chunkCount = 0;            // chunks listed: up to the one inside which the file ends
    uint64_t streamBytes = 0;           // of the decompressed stream
    uint64_t totalSamples = 0;          // what playing the whole tape produces
    std::vector<std::string> warnings;  // the tape's and its chunks', and damage: the sound ends early
    uint64_t warningsNotKept = 0;       // past kReportWarnings
    std::string title;                  // the short-title chunk's text (the first one), if any
    std::string origin;                 // the origin chunk's text (the first one), if any
    // The same measuring pass's times, for the catalogue and the loading aids, so that a run
    // measures the tape once; their parity is the tape's own (its origin's), whatever the rule.
    // Set when failure is empty and the pass could open the file.
    std::optional<TapeTimes> times;
    // A CSW recording rather than a UEF tape: no chunks; its header, pulses and their length in
    // samples at its own rate.
    bool recording = false;
    csw::Header csw;
    uint64_t cswPulses = 0;
    uint64_t cswPulseSamples = 0;
    // The flag given to examineTape, which forEachChunk's passes look at too (null: none).
    const std::atomic<int32_t>* stop = nullptr;
};

// The failure of a report whose examination was given up because its stop flag was raised.
constexpr const char* kExaminationStopped = "the examination was stopped";

// Examines path as `edition` will play it, with the 0x0104 parity letters played by parity
// (the loading aids' rule: what the module plays when given the aided copy). Never fails as a
// call: every problem lands in the report, worded for a message that names the file first
// ("game.uef: no such file"). stop, when given, is looked at as the file is read and on every
// step from one chunk to the next: once it is raised, the examination gives up and the report's
// failure is kExaminationStopped.
TapeReport examineTape(const std::string& path, Edition edition, ParityRule parity = ParityRule::Auto,
                       const std::atomic<int32_t>* stop = nullptr);

// The warnings a report keeps at most; a tape made to warn of every one of millions of chunks
// has the rest counted.
constexpr size_t kReportWarnings = 200;

// Hands each chunk's row to each, in file order, from a new measuring pass over the tape of
// report (made by examineTape, under its parity rule), so that no row is kept. True when the
// pass fails, or gives up on the report's stop flag.
bool forEachChunk(const TapeReport& report, const std::function<void(const ChunkEntry&)>& each);

// A CSW recording's facts as one JSON object ({"format": "CSW", "rate": ...}), as `info --json`
// and the web page give them.
std::string recordingJson(const TapeReport& report);

std::string versionText(uint8_t major, uint8_t minor);  // "0.10"
const char* verdictText(Verdict verdict);               // "plays", "passes over", "refused"
const char* editionText(Edition edition);               // "archive", "design"
