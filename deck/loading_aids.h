// Loading aids for a machine fed from a computer's sound output without a motor relay. The
// module plays tapes as they are written; each aid that changes the sound is made by playing a
// rewritten temporary copy of the tape (written through UefFile), so the module stays untouched:
//   carrier stretch K   every carrier tone (0x0110, and both tones of 0x0111) is written K
//                       times as long, in several chunks where 16 bits do not hold it;
//   carrier minimum s   a carrier tone (0x0110 or 0x0111) right before a data block that plays
//                       less than s seconds
//                       is lengthened until it plays at least s, as the measuring pass counts;
//   parity keep/swap    0x0104 parity letters are rewritten so that the module plays the
//                       letters as written (keep) or with E and O exchanged (swap), whatever rule
//                       the module itself applies.
// Pausing between files needs no copy: the deck does it (host/live/deck.h).
//
// Usage:
//   AidedTape copy;
//   if (aids.rewritesTape() && copy.make(tape, written, aids, archive, error)) fail(error);
//   play(aids.rewritesTape() ? copy.path() : tape);
#pragma once

#include <atomic>
#include <string>

#include "deck/catalogue.h"
#include "deck/spill_list.h"
#include "platform/temp_file.h"

enum class ParityRule { Auto, Keep, Swap };

// Why aids that rewrite the tape are refused for a CSW recording, in every face's words.
constexpr const char* kAidsRefusedForRecordings =
    "a CSW recording plays as it was recorded; the loading aids change UEF tapes only";

struct LoadingAids {
    unsigned carrierStretch = 1;  // 1 to 8
    double carrierMin = 0;        // seconds; 0 for none
    ParityRule parity = ParityRule::Auto;
    bool pauseBetweenFiles = false;

    bool rewritesTape() const { return carrierStretch > 1 || carrierMin > 0 || parity != ParityRule::Auto; }
    // The aids in force, for the status line and info ("carrier x2, carrier at least 0.3 s");
    // empty when none.
    std::string summary() const;
};

// The parity rule in force for 0x0104 blocks, and why: times are those of the tape as written.
std::string parityText(ParityRule rule, const TapeTimes& times);

// A tone the carrier minimum lengthens: its new lengths, in cycles (0x0111: before and after
// its marker).
struct Lengthened {
    unsigned index = 0;  // the chunk
    uint64_t first = 0, second = 0;
};

// A chunk of the tape that the copy holds as count chunks (0 or more than one) from copy on; the
// other chunks are copied one for one.
struct ChunkSpan {
    uint32_t copy = 0;
    uint32_t tape = 0;
    uint32_t count = 0;
};
// The tape's chunk that chunk copy of the copy comes from, the spans of mapping in the copy's
// order. Each lookup reads on from the last; one for a chunk before the last reads again from
// the front. A copy starts from the front.
class CopyNumbering {
public:
    explicit CopyNumbering(const SpillList<ChunkSpan>& mapping) : spans_(mapping) {}
    CopyNumbering(const CopyNumbering& other) : spans_(other.spans_) {}
    CopyNumbering& operator=(const CopyNumbering& other) {
        spans_ = other.spans_;
        have_ = false;
        return *this;
    }
    unsigned operator()(unsigned copy);

private:
    SpillList<ChunkSpan>::Reader spans_;
    ChunkSpan last_;  // the last span that starts at or before the chunk asked last
    bool have_ = false;
};

// The rewritten copy of a tape: a temporary file (platform/temp_file.h), given back by the
// destructor.
class AidedTape {
public:
    AidedTape() = default;
    AidedTape(const AidedTape&) = delete;
    AidedTape& operator=(const AidedTape&) = delete;

    // Writes the copy of tape with aids applied, measured as the given edition plays it; written
    // is the tape as written, measured as that edition plays it. True on failure, with error
    // saying why; also when stop (looked at on every chunk step, and between the pieces of a
    // long payload) was raised, and the copy was given up.
    bool make(const std::string& tape, const TapeTimes& written, const LoadingAids& aids, bool archive,
              std::string& error, const std::atomic<int32_t>* stop = nullptr);
    const std::string& path() const { return path_; }
    // What the copy plays.
    const TapeTimes& times() const { return times_; }
    // The tape's own number of each chunk of the copy, so that the catalogue keeps them; fastest
    // asked in the copy's order. Valid while this copy lives.
    ChunkNumbering numbering() const;

private:
    platform::TemporaryFile file_;
    std::string path_;
    TapeTimes times_;
    SpillList<ChunkSpan> mapping_;
};
