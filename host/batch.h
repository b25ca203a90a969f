// Several tapes in one run. Each tape is played by a cassabel process of its own (the plug-in
// serves one play per process, and its signal carries over from one play to the next), run
// with the same command line and told by kBatchItemVariable which tape is its one. Sound files
// are made side by side, N at a time; live play and standard output take the tapes one after
// the other.
//
// Usage:
//   std::vector<BatchItem> items;
//   if (!planBatch(tapes, out, "wav", items, error)) ...;
//   if (const char* item = getenv(kBatchItemVariable)) play items[atoi(item)] alone
//   else if (items.size() > 1) return runBatch(items, argv, jobs, parallel);
#pragma once

#include <string>
#include <vector>

struct BatchItem {
    std::string tape;    // as given
    std::string out;     // the output for it: a file, "-" or "" (live)
    std::string member;  // the member of a zip archive to play; empty: as --member says, or the only tape
};

constexpr const char* kBatchItemVariable = "CASSABEL_BATCH_ITEM";
// The exit code of a child whose play was quit (q on the deck): the run ends there, with 0.
constexpr int kExitQuitRun = 3;

// Which output each tape gets. With -o FOLDER/ (or a folder that exists) each tape gets
// FOLDER/NAME.EXTENSION, NAME from the tape's file name; a zip archive of several tapes gives
// one item per tape in it (or per member, the members of the one tape), NAME from the member's.
// Otherwise they share out. False with error set when that cannot be: several tapes into one
// file, standard input among several, two tapes of the same name (usage errors); a zip that
// cannot be read or has no such member (inputFault set). Whether the folder exists is the
// caller's to check.
bool planBatch(const std::vector<std::string>& tapes, const std::vector<std::string>& members, const std::string& out,
               const std::string& extension, std::vector<BatchItem>& items, std::string& error, bool& inputFault);

// Whether out asks for a file per tape in a folder: it ends in a slash, or is a folder.
bool intoFolder(const std::string& out);

// Plays the items by running argv once per item, at most jobs at a time when parallel (else one
// after the other, with standard input, output and error shared). A parallel batch draws one
// progress line on a terminal, unless quiet (the children, run with the same argv, are quiet
// then too). A child that ends with kExitQuitRun ends the run. Returns the exit code: 0 when
// every tape was played (or the run was quit), 1 when any failed, 128 + the signal after an
// interrupt.
int runBatch(const std::vector<BatchItem>& items, char** argv, int jobs, bool parallel, bool quiet);

// The number of processors online, for the default of -j.
int processorCount();
