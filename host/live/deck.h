// Live play as a tape deck: the status line on standard error (time, percent, the file and
// block being sent, a bar and the level, redrawn in place and cut to the terminal's width), the
// keys from the terminal (standard input, or the controlling terminal when standard input is
// none: space pause/resume, left/right previous/next file, r restart the file, q quit), halting
// at the end of each file when asked, and the line that says where playback stopped.
//
// The module cannot seek. Moving to another point stops the play and plays the same tape again
// from its start, with the start-point output (host/play/start_output.h) dropping every sample
// before the point: the module renders them faster than real time, and the sound from the
// point on is exactly that of a full play.
//
// Usage:
//   DeckSetup setup{...};
//   PlayResult result = playDeck(plugin, startPointOutput(alsaOutput(device)), setup);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "deck/catalogue.h"
#include "deck/loading_aids.h"
#include "host/play/player.h"

struct DeckSetup {
    std::string tape;               // what the module plays (the tape, or its aided copy)
    std::string name;               // the tape as the user named it, for the stop line
    const Catalogue* catalogue = nullptr;
    uint64_t totalSamples = 0;
    uint64_t startSample = 0;       // where the first play starts
    uint64_t endSample = UINT64_MAX;  // --only: where the play ends (the end of onlyFile)
    int onlyFile = -1;              // --only: the file played alone, an index into catalogue->files
    LoadingAids aids;               // shown on the status line; pauseBetweenFiles halts the deck
    bool quiet = false;             // draw nothing, print no stop line
    std::string runTape;            // in a run of several tapes: which this is ("b.uef 2/3")
    // For the command the stop line gives to go on: the tape as given on the command line, the
    // options in force (words, start point and --only left out) and --only as given.
    std::string tapeArgument;
    std::vector<std::string> options;
    std::string only;
};

// Plays until the tape ends, q is pressed (PlayResult::Stopped), an interrupt comes or the
// output fails. The terminal is left as it was found on every way out; the stop line, naming
// the tape, is printed (unless quiet) when the play ended before the end of the tape, with the
// command that goes on from the start of the block it stopped in.
PlayResult playDeck(Plugin& plugin, Out_Module* out, const DeckSetup& setup);

