// The tape deck's parts of `cassabel play` and `cassabel info`: their options (start point,
// loading aids, quiet), the tape the module will play (the tape itself or its aided copy) with
// its catalogue, and what info prints about them.
//
// Usage:
//   DeckOptions deck;
//   addDeckPlayOptions(playCommand, outOption, deck);   addAidOptions(infoCommand, infoAids);
//   TapeReport report = examineTape(tape, archive ? Edition::Archive : Edition::Design, aids.parity);
//   PreparedTape prepared;
//   if (!prepareTape(tape, report, deck.aids, archive, prepared, error)) ...
//   printTapeTable(stdout, tape, report, catalogueTable(prepared, aids));
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "deck/catalogue.h"
#include "deck/loading_aids.h"
#include "deck/start_point.h"
#include "deck/tape_report.h"
#include "host/info_command.h"

struct DeckOptions {
    bool quiet = false;
    StartRequest start;
    std::string only;  // --only: a file's name or number; empty for the whole tape
    LoadingAids aids;
};

// --start, --file, --block, --only, -q, the loading aids and --pause-between-files (live only: it
// excludes out).
void addDeckPlayOptions(CLI::App* play, CLI::Option* out, DeckOptions& options);
// --carrier-stretch, --carrier-min, --parity.
void addAidOptions(CLI::App* command, LoadingAids& aids);

// What the module will play: the tape, or its copy rewritten for the loading aids; and the
// catalogue, with the tape's own chunk numbers, timed as that plays.
struct PreparedTape {
    AidedTape copy;
    std::string tape;   // the tape as written
    std::string path;   // what the module plays: the tape, or its aided copy
    bool archive = true;
    TapeTimes written;  // the tape as written plays
    TapeTimes times;    // what the module will play
    Catalogue catalogue;
    const std::atomic<int32_t>* stop = nullptr;  // gives up the passes made for it (info's too)
};

// False, with error saying why, when the copy cannot be made or the tape measured. The tape as
// written is timed from report when report examined this tape for the same edition (so it is
// not measured again), else measured here. Without withCatalogue the catalogue is left empty but
// for its total, saving a pass over the tape for a play that needs no file of it. stop, when
// given, gives up every pass over the tape (here and in what info prints of it) once raised;
// prepareTape then fails.
bool prepareTape(const std::string& tape, const TapeReport& report, const LoadingAids& aids, bool archive,
                 PreparedTape& prepared, std::string& error, bool withCatalogue = true,
                 const std::atomic<int32_t>* stop = nullptr);

// What info adds to the tape's JSON object: the catalogue, the parity rule, the aids given and
// what they change.
MorePrinter catalogueJson(const PreparedTape& prepared, const LoadingAids& aids);
// Info's text of the same: the metadata, the files, then what the aids change and the rule.
TableParts catalogueTable(const PreparedTape& prepared, const LoadingAids& aids);
