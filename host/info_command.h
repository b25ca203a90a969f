// `cassabel info`: what a tape holds, as text for people or as JSON for scripts. The text is one
// line saying what the tape is, how long it plays and how many warnings it has; then its
// metadata and its files, its chunks when asked, what the loading aids change, and the warnings.
// On a terminal every line fits its width: the rows of the metadata and chunk tables are cut,
// other lines fold at spaces; into a file or a pipe lines are whole.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "deck/tape_report.h"

// Prints a part of the text (lines, each ending "\n"), or more fields of the tape's JSON object
// (each starting with ",\n  ").
using MorePrinter = std::function<void(std::FILE*)>;

// Hands each row of the chunk table, in file order, to each; true when the pass fails.
using ChunkRows = std::function<bool(const TapeReport& report, const std::function<void(const ChunkEntry&)>& each)>;

// The parts of the text that come from the catalogue and the loading aids. The text tells one
// timeline: with aids, the tape as the module plays it rewritten.
struct TableParts {
    MorePrinter metadata;  // after the header line: a row for each text (cut on a terminal)
    MorePrinter files;     // the files
    MorePrinter aids;      // after the chunks: what the aids change, the parity rule
    // With aids: what the rewritten tape plays, and the chunk rows timed as it plays them.
    std::optional<uint64_t> aidedSamples;
    ChunkRows chunks;
};

struct InfoLayout {
    bool chunks = false;  // the chunk table too
    unsigned width = 0;   // the columns lines are fitted into; 0 leaves them whole
};

void printTapeTable(std::FILE* out, const std::string& path, const TapeReport& report, const TableParts& parts = {},
                    const InfoLayout& layout = {});
struct JsonLayout {
    bool oneLine = false;  // the object on one line (JSON Lines), else indented over many
};

void printTapeJson(std::FILE* out, const std::string& path, const TapeReport& report, const MorePrinter& more = {},
                   const JsonLayout& layout = {});

// The columns of the terminal that fd is: its window's width, else $COLUMNS, else 80. 0 when fd
// is no terminal.
unsigned terminalWidth(int fd);
