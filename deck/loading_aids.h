// Loading aids for a machine fed from a computer's sound output without a motor relay. The
// module plays tapes as they are written; each aid that changes the sound is made by playing a
// rewritten temporary copy of the tape (written through UefFile), so the module stays untouched:
//   carrier stretch K   every carrier tone (0x0110) is written K times over, 0x0111's tones
//                       K times as long;
//   carrier minimum s   a carrier tone right before a data block that plays less than s seconds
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

#include <string>

#include "deck/catalogue.h"

enum class ParityRule { Auto, Keep, Swap };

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

// The rewritten copy of a tape: a file in the temporary folder that has no name (reached as
// /proc/self/fd/N), so that nothing is left behind however the run ends; closed by the
// destructor.
class AidedTape {
public:
    AidedTape() = default;
    ~AidedTape();
    AidedTape(const AidedTape&) = delete;
    AidedTape& operator=(const AidedTape&) = delete;

    // Writes the copy of tape with aids applied, measured as the given edition plays it; written
    // is the tape as written, measured as that edition plays it. True on failure, with error
    // saying why.
    bool make(const std::string& tape, const TapeTimes& written, const LoadingAids& aids, bool archive,
              std::string& error);
    const std::string& path() const { return path_; }
    // What each chunk of the tape as written plays in the copy (the copy's chunks it became,
    // together), so that the catalogue keeps the tape's own chunk numbers.
    const TapeTimes& times() const { return times_; }

private:
    int fd_ = -1;
    std::string path_;
    TapeTimes times_;
};
