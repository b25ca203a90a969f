// What the loading aids change against the tape as written, chunk by chunk, and the words both
// faces say it in: each tone they lengthen and each 0x0104 block whose parity letters they play
// otherwise. The two measuring passes are compared as they go, the written tape's chunks pulled
// from a source the caller gives (a pass on a thread of its own keeps nothing per chunk); where
// no thread can be had, aidedChanges runs the passes one after the other, a window of chunks at
// a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "deck/catalogue.h"
#include "deck/loading_aids.h"
#include "signal/tape_measure.h"

// A chunk whose sound the aids change: its length (samples as written and as aided), or, for a
// 0x0104 block, the parity its letters play with.
struct AidedChunk {
    unsigned index = 0;
    uint16_t id = 0;
    uint64_t written = 0, aided = 0;
    bool parity = false;  // plays with the other parity
};

struct AidedChanges {
    std::vector<AidedChunk> listed;  // the first kListedAidedChunks of them
    uint64_t count = 0;              // all of them
    uint64_t parities = 0;           // of them, the blocks whose parity the aids change
};
constexpr size_t kListedAidedChunks = 200;
// The comparisons read what each chunk plays, nothing else of its words.
constexpr ChunkTexts kSoundsOnly{true, 0, false};
// The comparison of lengths and parities reads the words of 0x0104 blocks only.
constexpr ChunkTexts kParitySounds{true, 0, false, 0x0104};

// Compares the copy's chunks, handed to copied in order with the number of the tape's chunk each
// is (or is a piece of), with the tape's as written, pulled from written (false after the last)
// as far as the copy has come.
class AidedComparison {
public:
    using WrittenChunks = std::function<bool(MeasuredChunk&)>;
    explicit AidedComparison(WrittenChunks written);
    void copied(unsigned index, const MeasuredChunk& chunk);
    // The changes, once the copy's last chunk has been handed on.
    AidedChanges finish();

private:
    void note();
    void reach(unsigned index);

    WrittenChunks written_;
    AidedChanges changes_;
    MeasuredChunk current_;
    uint64_t aided_ = 0;
    bool pieceSeen_ = false;  // the copy has had a chunk of current_
    std::string aidedSound_;  // what the copy's first chunk of current_ plays, without its length
    bool have_ = false;       // current_ stands on a chunk of the tape as written
};

// The changes of the aided copy at copyPath (its chunks numbered as the tape's by number) against
// the tape as written, on the calling thread: a pass over the tape keeps the lengths of window
// chunks at a time (14 bytes each), a pass over the copy is compared with them; a tape of more
// chunks takes two passes more for each window, each from the start of its tape to the end of
// the window. Nothing when a pass cannot be made.
AidedChanges aidedChanges(const std::string& tape, const std::string& copyPath, const ChunkNumbering& number,
                          bool archive, size_t window = size_t(1) << 20);

// "loading aids: GIVEN; they change 3 chunks (the parity of 1 block), +1.250 s in all", or "...;
// they change nothing, +0.000 s in all": what the aids given change against the tape as
// written, with the seconds they add, rounded as clockText rounds. No "\n".
std::string aidsLine(const std::string& given, const AidedChanges& changes, uint64_t writtenSamples,
                     uint64_t aidedSamples);
// A listed chunk: "chunk    12  0x0110  0.500 s -> 1.000 s", or its parity letter played
// otherwise than the rule would have it (rule is the parity aid in force). No "\n".
std::string aidedChunkLine(const AidedChunk& chunk, ParityRule rule);
