// The measuring pass: what a tape plays, chunk by chunk, measured by the very engine that plays
// it, without drawing samples. The command-line player's `info`, its checks before playing, the
// catalogue start times and `--start` all come from it.
//
// Usage:
//   TapeMeasure measure;
//   if (measureTape("game.uef", Edition::Archive, measure)) { /* not a UEF file at all */ }
//   else if (!measure.refusal.empty()) { /* this edition will not play it */ }
//   else { ... measure.chunks, measure.totalSamples, measure.warnings ... }
// or, for a tape of any size, with a sink that is handed each chunk and keeps what it needs.
//
// totalSamples equals the number of samples openTape(path, edition) and render until 0 produce
// for the tape, sample for sample: the pass runs the engine's own code for bits, cycles and
// durations and only skips writing samples. Each chunk's startSample is where its sound starts
// in that output.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "signal/tape_edition.h"
#include "tape/csw_file.h"

struct MeasuredChunk {
    unsigned index = 0;        // position in the file, from 0
    uint64_t offset = 0;       // of the chunk header in the decompressed stream
    uint16_t id = 0;
    uint32_t length = 0;       // payload length the header declares
    bool plays = false;        // the engine acts on it (sound, silence or a change of state)
    uint64_t startSample = 0;  // first output sample that this chunk's sound occupies
    uint64_t samples = 0;      // samples it plays (0 for a state change)
    uint64_t bits = 0;         // design engine: bit periods it plays (the exact engine counts none)
    int32_t rate = 0;          // design engine: bit periods per second while it plays; 0 otherwise
    std::string sound;         // what it plays, in the engine's own terms, e.g. "2149 cycles at 2f,
                               // 0.874 s", "300 baud", "f = 1230.07 Hz"; empty when it does not play
    std::vector<std::string> warnings;  // bad values ignored in this chunk ("0x0117 value 1234 ignored")
    uint64_t warningCount = 0;          // its warnings, also those whose words were not made
    std::string text;          // what a text chunk says (origin, 0x0120 marker, 0x0130/0x0131), printable
};

struct TapeMeasure {
    Edition edition = Edition::Design;
    bool exactEngine = false;           // the tape plays with the exact (UEF 0.10) engine
    uint8_t minor = 0, major = 0;
    std::string refusal;                // non-empty: this edition will not play the tape (version...)
    std::vector<std::string> warnings;  // tape-wide: minor above 10, MakeUEF parity swap in force, ...
    bool parityswapped = false;         // MakeUEF < 2.4 origin: 0x0104 E/O swapped
    std::string parityReason;           // e.g. "MakeUEF V1.9 origin: E and O swapped"
    std::vector<MeasuredChunk> chunks;  // every chunk of the file, played or not, with all its words
                                        // (not with a sink)
    uint64_t chunkCount = 0;            // chunks of the file
    uint64_t totalSamples = 0;          // exactly what render() yields for the whole tape
    // A CSW recording (the archive edition plays them): no chunks, its header and pulses.
    bool recording = false;
    csw::Header cswHeader;
    uint64_t cswPulses = 0;        // pulses the file holds (read up to any damage)
    uint64_t cswPulseSamples = 0;  // their length, in samples at the recording's rate
};

// Measures the tape at path as `edition` plays it. A CSW recording is measured too: the design's
// edition refuses it, the archive edition plays it (csw_signal.h). True on failure (cannot be opened as a UEF
// file at all); a tape the edition refuses is not a failure: measure.refusal says why and the
// chunks are still listed. Measures from the state a freshly loaded module starts a play in,
// on a signal state of its own: it may run on any thread, also while a tape plays.
bool measureTape(const char* path, Edition edition, TapeMeasure& measure);

// Receives each chunk as soon as its measurement is final, in file order.
using ChunkSink = std::function<void(const MeasuredChunk&)>;
// The words a pass with a sink makes for the chunks: words cost more than measuring a small
// chunk, so that a pass that is not asked for them makes none.
struct ChunkTexts {
    bool sounds = false;      // MeasuredChunk::sound
    uint64_t warnings = 0;    // the first this many warnings of the tape's chunks get their words
                              // (MeasuredChunk::warnings); the rest are only counted
    bool textChunks = false;  // MeasuredChunk::text
    uint16_t soundsOf = 0;    // with sounds: only chunks of this id get them (0: every chunk)
};
constexpr ChunkTexts kNoTexts{};
constexpr ChunkTexts kAllTexts{true, UINT64_MAX, true};
// How the pass plays the parity letters of 0x0104 chunks: by the tape's origin (as the module
// does), as written, or with E and O exchanged. The last two describe the tape as a copy with
// its letters rewritten plays (the loading aids' parity rule): the chunks' sounds say what is
// heard, and the origin's swap is no warning. parityswapped and parityReason always tell the
// origin's rule.
enum class ParityPlay { Origin, AsWritten, Exchanged };
// The same pass, handing each chunk to sink instead of keeping it: measure.chunks stays empty,
// and nothing is kept per chunk, so that the memory it takes does not grow with the tape. The
// words it makes are those of texts. stop, when given, is looked at on every step from one
// chunk to the next (and between the slices of a long skip): once it is raised the pass gives
// up there, and returns true as on failure.
bool measureTape(const char* path, Edition edition, TapeMeasure& measure, const ChunkSink& sink,
                 ParityPlay parity = ParityPlay::Origin, const ChunkTexts& texts = kAllTexts,
                 const std::atomic<int32_t>* stop = nullptr);
